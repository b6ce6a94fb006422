#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qmv/core/io.hpp"
#include "qmv/ytdlp/error.hpp"

// The installed yt-dlp builds: one folder per version under the tools root,
// each marked installed by its installed.json.
namespace qmv::ytdlp {

using VersionNumbers = std::vector<std::uint64_t>;

// The content of installed.json.
struct Marker {
  std::string exe;  // the executable, relative to its version folder
};

struct InstalledVersion {
  VersionNumbers numbers;
  // Present when installed.json names an existing regular file.
  std::optional<std::filesystem::path> executable;
};

// "2025.06.30" -> {2025, 6, 30}; nullopt for anything but dot-separated
// decimal numbers that fit 64 bits (nothing trimmed).
std::optional<VersionNumbers> parse_version(std::string_view text);
// Fails with InvalidManifest "bad version {}".
std::expected<VersionNumbers, YtdlpError> check_version(std::string_view text);
// True when guard is present and manifest is lower than it.
bool compare_version_parts(const std::optional<VersionNumbers>& guard,
                           const VersionNumbers& manifest);

// Compact JSON: {"exe":"…"}.
std::string marker_json(const Marker& marker);
std::expected<Marker, std::string> parse_marker(std::string_view bytes);

// The installed builds, newest first (stable for equal numbers).
std::expected<std::vector<InstalledVersion>, YtdlpError> list_installed(
    const std::filesystem::path& tools_root);

// Removes a version folder: first renamed to a name the listing ignores,
// then removed, so that an interrupted removal never leaves a partial build
// listed as runnable. Fails only when the rename fails (the folder stays).
std::expected<void, IoError> discard_folder(const std::filesystem::path& folder);

// Removes what interrupted discards left in the tools folder.
void remove_discarded(const std::filesystem::path& tools_root);

// Removes every version folder but the new version's and the newest other
// one of the listing taken before the installation, and the leftovers of
// earlier removals. Ignores failures.
void prune_versions(const std::filesystem::path& tools_root, const VersionNumbers& new_version,
                    const std::vector<InstalledVersion>& listing);

}  // namespace qmv::ytdlp
