/*
 * Connects the view's and the context's signals to the decisions in policy.hpp. Each handler turns
 * WebKit's objects into that file's plain kinds and addresses, asks the matching decision, and
 * carries out the answer on the WebKit object. Downloads the web context starts are cancelled as
 * they begin.
 */
#include "shell/policy_glue.hpp"

#include <vector>

#include "shell/policy.hpp"

namespace qmv::shell {
namespace {

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Other decision types, such as a response, are left to WebKit's default handling.
    return FALSE;
  }
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  auto kind = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? NavigationKind::new_window
                                                                    : NavigationKind::navigation;
  // The bridge is meant for the embedded page alone.
  if (allow_navigation(kind, uri ? uri : "")) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  // TRUE tells WebKit the decision is made here, so its default handler does not decide it again.
  return TRUE;
}

// The Paste button reads the clipboard through this request; nothing else
// is granted.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  // The address checked is the view's current page, not the request's own origin; with no page
  // shown the request is denied.
  const char* page = webkit_web_view_get_uri(view);
  auto kind = WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request) ? PermissionKind::clipboard_read
                                                              : PermissionKind::other;
  if (allow_permission(kind, page ? page : "")) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

MenuEntry menu_entry(WebKitContextMenuItem* item) {
  if (webkit_context_menu_item_is_separator(item)) return MenuEntry::separator;
  // Any stock action not listed here maps to other, which trim_context_menu always drops.
  switch (webkit_context_menu_item_get_stock_action(item)) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      return MenuEntry::copy;
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      return MenuEntry::cut;
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      return MenuEntry::paste;
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      return MenuEntry::select_all;
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
      return MenuEntry::copy_link;
    default:
      return MenuEntry::other;
  }
}

// The web view's own menu would reload the page, open links in the window
// or download them behind the program's back; only editing and copying a
// link's address are left. An empty menu is not shown.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  // The items are gathered before any is removed, since removing changes the menu's own list while
  // it is being walked; keep[i] matches items[i].
  std::vector<WebKitContextMenuItem*> items;
  std::vector<MenuEntry> entries;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    items.push_back(item);
    entries.push_back(menu_entry(item));
  }
  auto keep = trim_context_menu(entries);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!keep[i]) webkit_context_menu_remove(menu, items[i]);
  }
  // Returning TRUE keeps WebKit from showing the menu, so one trimmed to nothing never opens.
  return webkit_context_menu_get_n_items(menu) == 0;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  webkit_download_cancel(download);
}

}  // namespace

void apply_page_policy(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(&on_decide_policy), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(&on_permission_request), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(&on_context_menu), nullptr);
}

void refuse_web_downloads(WebKitWebContext* context) {
  // Connected on the context, so it covers downloads started from any of its views.
  g_signal_connect(context, "download-started", G_CALLBACK(&on_download_started), nullptr);
}

}  // namespace qmv::shell
