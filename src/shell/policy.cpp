#include "shell/policy.hpp"

#include <string>

namespace qmv::shell {

bool is_served_page(std::string_view uri) {
  // A prefix ending in "/" pins the whole authority: "qmv://localhost@host/",
  // "qmv://localhost:1/" and "qmv://localhost.host/" all differ at that
  // character.
  return uri.starts_with(kServedPagePrefix);
}

app::CallOrigin page_call_origin(std::string_view window_label, std::string_view page_uri) {
  return app::CallOrigin{std::string(window_label), is_served_page(page_uri)};
}

bool allow_navigation(NavigationKind kind, std::string_view uri) {
  return kind == NavigationKind::navigation && is_served_page(uri);
}

bool allow_permission(PermissionKind kind, std::string_view page_uri) {
  return kind == PermissionKind::clipboard_read && is_served_page(page_uri);
}

std::vector<bool> trim_context_menu(std::span<const MenuEntry> entries) {
  std::vector<bool> keep(entries.size(), false);
  // The separator seen since the last kept entry, if any; it is kept only
  // when another kept entry follows.
  std::size_t pending = entries.size();
  bool any_kept = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    switch (entries[i]) {
      case MenuEntry::separator:
        if (any_kept && pending == entries.size()) pending = i;
        break;
      case MenuEntry::other:
        break;
      default:
        if (pending != entries.size()) keep[pending] = true;
        pending = entries.size();
        keep[i] = true;
        any_kept = true;
        break;
    }
  }
  return keep;
}

}  // namespace qmv::shell
