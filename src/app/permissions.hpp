#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qmv::app {

// Where a command call comes from: the calling window, and whether its page
// is the one the shell serves itself.
struct CallOrigin {
  std::string window;
  bool local = false;
};

// The plugin commands the window "main" may call, in name order.
std::span<const std::string_view> granted_commands();

// "*" stands for any run of characters; everything else matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

// Commands without the "plugin:" prefix pass unchecked; a plugin command
// passes only when granted to the calling window of a local page. The error
// is "Command {name} not allowed by ACL".
std::expected<void, std::string> check_command(std::string_view name, const CallOrigin& origin);

// The opener's scope: mailto, tel, http and https addresses only.
bool opener_url_allowed(std::string_view url);

// The address the opener hands to the system's default handler, nullopt when
// it is refused. No address of any scheme holds a blank, a line break or
// another control character. mailto and tel addresses within the scope go as
// they are. An http or https address goes only when the URL parser reads the
// whole text as one, and then as the parser wrote it, with a host that is a
// name or an IP address.
std::optional<std::string> opener_address(std::string_view url);

}  // namespace qmv::app
