#include "qmv/store/settings_keys.hpp"

#include <filesystem>

namespace qmv {

bool is_full_folder_path(std::string_view text) {
  // The system ends a path at its first NUL: "/a\0/b" would name "/a".
  return !text.empty() && text.find('\0') == std::string_view::npos &&
         std::filesystem::path(text).is_absolute();
}

}  // namespace qmv
