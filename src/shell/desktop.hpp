#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace qmv::shell {

// Opens a file or folder with the system's default handler. Any thread.
std::expected<void, std::string> open_path(const std::filesystem::path& path);
// Shows the path selected in the file manager (FileManager1.ShowItems), else
// opens the folder that holds it. Any thread.
std::expected<void, std::string> show_in_folder(const std::filesystem::path& path);
// The folder picker over the main window; blocks the calling worker thread
// (never the main thread) until the user answers. nullopt when cancelled.
// parent_window is asked on the main thread, when the dialog opens, so a
// window closed meanwhile is never used.
std::optional<std::filesystem::path> pick_folder(std::function<void*()> parent_window);

}  // namespace qmv::shell
