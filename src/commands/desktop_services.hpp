#pragma once

// The desktop services the file and folder commands need, implemented by the
// shell: the system's default handler, "show in folder" and the folder picker.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace qmv::commands {

struct DesktopServices {
  // Opens a file or folder with its default handler; the error is the
  // opener's display text. Returns once the handler has been started.
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> open_path;
  // Opens the containing folder with the path selected.
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> show_in_folder;
  // The native folder picker, blocking until the user answers; none when
  // cancelled.
  std::function<std::optional<std::filesystem::path>()> pick_folder;
};

}  // namespace qmv::commands
