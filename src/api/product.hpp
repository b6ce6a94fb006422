#pragma once

// The program's name and version as the backend and the media servers see
// them, in one place for every layer that sends them.

#include <string>
#include <string_view>

namespace qmv {

inline constexpr std::string_view kPackageName = "qmv-desktop";
// The page's version too ("version" in web/package.json): a test holds the
// two together.
inline constexpr std::string_view kVersion = "1.1.0";

// "qmv-desktop/1.1.0".
inline std::string user_agent() {
  return std::string(kPackageName) + "/" + std::string(kVersion);
}

}  // namespace qmv
