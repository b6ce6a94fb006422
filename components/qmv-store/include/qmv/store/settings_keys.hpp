#pragma once

#include <string_view>

namespace qmv {

// Keys of the settings table; each value is a JSON text.
inline constexpr std::string_view kDefaultOutputDirKey = "defaultOutputDir";
inline constexpr std::string_view kMaxConcurrentDownloadsKey = "maxConcurrentDownloads";
inline constexpr std::string_view kLegacyImportKey = "legacyImport";
inline constexpr std::string_view kAutoStartDownloadsKey = "autoStartDownloads";
inline constexpr std::string_view kNotifyOnCompletionKey = "notifyOnCompletion";
// Not a setting of the user's: the members of the earlier edition's
// hand-over that the import has taken in, as a JSON array of their names.
inline constexpr std::string_view kLegacyImportedMembersKey = "legacyImportedMembers";

}  // namespace qmv
