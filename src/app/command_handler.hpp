#pragma once

#include <functional>
#include <string_view>

#include "commands/answer.hpp"

namespace qmv::app {

// The program's own commands as the shell sees them: a name and the JSON
// arguments in, the JSON answer or the error text out. Called on a worker
// thread; it may block.
using CommandHandler =
    std::function<commands::Answer(std::string_view name, const commands::Args& args)>;

}  // namespace qmv::app
