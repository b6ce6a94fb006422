#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qmv::app {

// The program's own commands as the shell sees them: a name and the JSON
// arguments in, the JSON answer or the error text out. Called on a worker
// thread; it may block.
using CommandHandler = std::function<std::expected<nlohmann::ordered_json, std::string>(
    std::string_view name, const nlohmann::ordered_json& args)>;

}  // namespace qmv::app
