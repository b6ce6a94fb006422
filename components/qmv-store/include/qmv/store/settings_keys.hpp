#pragma once

#include <string_view>

namespace qmv {

// Keys of the settings table; each value is a JSON text.
inline constexpr std::string_view kDefaultOutputDirKey = "defaultOutputDir";
inline constexpr std::string_view kMaxConcurrentDownloadsKey = "maxConcurrentDownloads";
inline constexpr std::string_view kLegacyImportKey = "legacyImport";
inline constexpr std::string_view kAutoStartDownloadsKey = "autoStartDownloads";
inline constexpr std::string_view kNotifyOnCompletionKey = "notifyOnCompletion";

// Whether a folder text names a folder without reference to a current
// folder: an absolute path on this platform, holding no NUL. Saving the settings and the
// legacy import both hold the download folder to this rule.
bool is_full_folder_path(std::string_view text);

}  // namespace qmv
