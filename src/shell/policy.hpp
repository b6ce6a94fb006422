#pragma once

// The window's decisions about what the page may do, as plain functions of
// what WebKit reports, so that each can be checked case by case.

#include <span>
#include <string_view>
#include <vector>

#include "app/permissions.hpp"

namespace qmv::shell {

// Every address of the embedded page starts with this: the shell's own
// scheme, the host "localhost", no user name, no port.
inline constexpr std::string_view kServedPagePrefix = "qmv://localhost/";

// Whether uri is an address of the page the shell serves itself.
bool is_served_page(std::string_view uri);

// Who a call from the page comes from: the window by its label, and a local
// page only while the view shows the served one (page_uri is empty when it
// shows none).
app::CallOrigin page_call_origin(std::string_view window_label, std::string_view page_uri);

enum class NavigationKind {
  navigation,  // the window's own page, or a frame in it, goes somewhere
  new_window,  // the page asks for another window
};

// The window only ever shows the embedded page: it moves to the page's own
// addresses and nowhere else, and it opens no second window (outward links
// go through the opener instead).
bool allow_navigation(NavigationKind kind, std::string_view uri);

enum class PermissionKind {
  clipboard_read,  // the page's Paste button reads the clipboard
  other,           // notifications, location, camera, storage access, …
};

// Reading the clipboard is granted to the served page and nothing else is
// granted to anyone. page_uri is the address the web view shows (empty when
// none).
bool allow_permission(PermissionKind kind, std::string_view page_uri);

// One entry of the web view's own context menu.
enum class MenuEntry {
  copy,
  cut,
  paste,
  select_all,
  copy_link,  // "Copy Link Address"
  separator,
  other,  // reload, back, open or download a link, save an image, …
};

// Which entries stay (true) in the order given: the editing entries WebKit
// offers where they apply, and copying a link's address. Separators stay only
// between two groups of kept entries, never at either end or twice in a row.
std::vector<bool> trim_context_menu(std::span<const MenuEntry> entries);

}  // namespace qmv::shell
