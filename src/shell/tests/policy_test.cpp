/*
 * Table-driven tests of the window's policy functions. They cover which navigations the web view
 * may follow, which permission requests it grants, whether a page call counts as local, and which
 * context-menu entries are kept. Each case pairs an input with the expected answer, and every loop
 * names the failing URI or menu in its message.
 */
#include "shell/policy.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qmv::shell;

TEST(WindowPolicy, OnlyTheServedPageLoadsInTheWindow) {
  struct Case {
    NavigationKind kind;
    const char* uri;
    bool allowed;
  };
  const Case cases[] = {
      {NavigationKind::navigation, "qmv://localhost/index.html", true},
      {NavigationKind::navigation, "qmv://localhost/", true},
      {NavigationKind::navigation, "qmv://localhost/index.html?x=1#top", true},
      {NavigationKind::navigation, "qmv://localhost/assets/../index.html", true},
      // The served page's address, but in another window.
      {NavigationKind::new_window, "qmv://localhost/index.html", false},
      {NavigationKind::new_window, "https://example.com/", false},
      // Other schemes.
      {NavigationKind::navigation, "https://example.com/", false},
      {NavigationKind::navigation, "http://localhost/index.html", false},
      {NavigationKind::navigation, "http://ipc.localhost/", false},
      {NavigationKind::navigation, "about:blank", false},
      {NavigationKind::navigation, "about:srcdoc", false},
      {NavigationKind::navigation, "data:text/html,<script>alert(1)</script>", false},
      {NavigationKind::navigation, "file:///etc/passwd", false},
      {NavigationKind::navigation, "javascript:alert(1)", false},
      {NavigationKind::navigation, "blob:qmv://localhost/0b7c", false},
      {NavigationKind::navigation, "QMV://localhost/index.html", false},
      // Other hosts, user names and ports.
      {NavigationKind::navigation, "qmv://localhost@evil.test/index.html", false},
      {NavigationKind::navigation, "qmv://user@localhost/index.html", false},
      {NavigationKind::navigation, "qmv://localhost:80/index.html", false},
      {NavigationKind::navigation, "qmv://localhost.evil.test/index.html", false},
      {NavigationKind::navigation, "qmv://evil.test/qmv://localhost/", false},
      {NavigationKind::navigation, "qmv://localhost", false},
      {NavigationKind::navigation, "qmv:/localhost/index.html", false},
      {NavigationKind::navigation, "qmv:localhost/index.html", false},
      {NavigationKind::navigation, " qmv://localhost/index.html", false},
      {NavigationKind::navigation, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allow_navigation(c.kind, c.uri), c.allowed)
        << c.uri << (c.kind == NavigationKind::new_window ? " (new window)" : "");
  }
}

TEST(WindowPolicy, OnlyTheServedPageMayReadTheClipboard) {
  struct Case {
    PermissionKind kind;
    const char* page;
    bool allowed;
  };
  // clipboard_read is granted only to the served page; any other kind is refused, even from the
  // served page.
  const Case cases[] = {
      {PermissionKind::clipboard_read, "qmv://localhost/index.html", true},
      {PermissionKind::clipboard_read, "qmv://localhost/", true},
      {PermissionKind::clipboard_read, "qmv://localhost@evil.test/", false},
      {PermissionKind::clipboard_read, "https://example.com/", false},
      {PermissionKind::clipboard_read, "about:blank", false},
      {PermissionKind::clipboard_read, "", false},
      {PermissionKind::other, "qmv://localhost/index.html", false},
      {PermissionKind::other, "https://example.com/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allow_permission(c.kind, c.page), c.allowed)
        << c.page << (c.kind == PermissionKind::other ? " (other kind)" : "");
  }
}

TEST(WindowPolicy, PageCallsCountAsLocalOnlyFromTheServedPage) {
  struct Case {
    const char* window;
    const char* page;
    bool local;
  };
  // Whether a call is local depends only on the page, not on the window's name, which comes back
  // in origin.window unchanged.
  const Case cases[] = {
      {"main", "qmv://localhost/index.html", true},
      {"second", "qmv://localhost/index.html", true},  // the grant judges the window
      {"main", "qmv://localhost@evil.test/index.html", false},
      {"main", "https://example.com/", false},
      {"main", "", false},  // the view shows no page
  };
  for (const auto& c : cases) {
    auto origin = page_call_origin(c.window, c.page);
    EXPECT_EQ(origin.window, c.window) << c.page;
    EXPECT_EQ(origin.local, c.local) << c.page;
  }
}

TEST(WindowPolicy, ContextMenuKeepsEditingAndCopyLink) {
  using E = MenuEntry;
  struct Case {
    const char* what;
    std::vector<E> menu;
    std::vector<bool> kept;
  };
  // Cut, copy, paste, select all and copy link are kept, and every other entry is dropped. A
  // separator is kept only with a kept entry before it and another after it, and only the first
  // separator of such a gap. In copy, separator, other, separator, select_all that gives true,
  // true, false, false, true.
  const std::vector<Case> cases = {
      {"page background", {E::other, E::other, E::other, E::other}, {false, false, false, false}},
      {"link: open, open in new window, download, copy address",
       {E::other, E::other, E::other, E::copy_link},
       {false, false, false, true}},
      {"selection in the text field",
       {E::cut, E::copy, E::paste, E::other, E::separator, E::select_all, E::separator, E::other,
        E::other},
       {true, true, true, false, true, true, false, false, false}},
      {"separators at the ends and twice in a row",
       {E::separator, E::copy, E::separator, E::separator, E::other, E::separator, E::paste,
        E::separator},
       {false, true, true, false, false, false, true, false}},
      {"a group with nothing kept between two kept ones",
       {E::copy, E::separator, E::other, E::separator, E::select_all},
       {true, true, false, false, true}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_context_menu(c.menu), c.kept) << c.what;
  }
}

}  // namespace
