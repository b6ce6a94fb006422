#pragma once

#include <string_view>

namespace qmv {

// Keys of the settings table; each value is a JSON text.
inline constexpr std::string_view kDefaultOutputDirKey = "defaultOutputDir";
inline constexpr std::string_view kMaxConcurrentDownloadsKey = "maxConcurrentDownloads";
inline constexpr std::string_view kLegacyImportKey = "legacyImport";
inline constexpr std::string_view kAutoStartDownloadsKey = "autoStartDownloads";
inline constexpr std::string_view kNotifyOnCompletionKey = "notifyOnCompletion";

}  // namespace qmv
