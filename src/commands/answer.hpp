#pragma once

// What a command takes from the page and gives back to it, for the commands
// and for the shell's bridge that carries them.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qmv::commands {

using Args = nlohmann::ordered_json;
// A command's JSON value, or the text the page's call is rejected with.
using Answer = std::expected<nlohmann::ordered_json, std::string>;

// The rejection of a command that ended by something other than a standard
// exception, which carries no text of its own.
inline constexpr std::string_view kCommandFailedText = "the command failed";

}  // namespace qmv::commands
