#pragma once

// The thirteen commands the page calls. The shell's bridge runs each request
// as its own task and answers it exactly once (app/bridge.hpp).

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/answer.hpp"
#include "commands/desktop_services.hpp"
#include "engine/engine.hpp"

namespace qmv::commands {

// What every command may reach: the managed engine (absent until the setup
// hook registers it) and the desktop services.
struct CommandContext {
  std::shared_ptr<engine::Engine> engine;
  DesktopServices desktop;
};

// The one dispatcher of the page's commands: runs one on the calling thread. An unknown name, a
// missing or ill-typed argument and a missing engine answer the shell's own rejection.
Answer invoke_handler(const CommandContext& context, std::string_view name, const Args& args);

// The file commands' helpers.
std::expected<std::filesystem::path, std::string> item_file_path(engine::Engine& engine,
                                                                 const std::string& id);
std::expected<void, std::string> open_with_shell(const DesktopServices& desktop,
                                                 const std::filesystem::path& path);

Answer open_file(engine::Engine& engine, const DesktopServices& desktop, const std::string& id);
Answer open_folder(engine::Engine& engine, const DesktopServices& desktop,
                   std::optional<std::string> id);
Answer choose_folder(const DesktopServices& desktop);

}  // namespace qmv::commands
