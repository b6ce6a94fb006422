#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "commands/desktop.hpp"

namespace qmv::shell {

// Opens a file or folder with the system's default handler. Any thread.
std::expected<void, std::string> open_path(const std::filesystem::path& path);
// Shows the path selected in the file manager (FileManager1.ShowItems), else
// opens the folder that holds it. Any thread.
std::expected<void, std::string> show_in_folder(const std::filesystem::path& path);
// The system's folder picker with its defaults: no title, no starting
// folder, no filters and no owner window, so the main window stays usable
// while it is open. Blocks the calling worker thread (never the main thread)
// until the user answers. nullopt when cancelled, and at once once the event
// loop has ended.
std::optional<std::filesystem::path> pick_folder();

// The three above, as the file and folder commands use them.
commands::Desktop desktop_services();

}  // namespace qmv::shell
