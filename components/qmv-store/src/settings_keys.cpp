#include "qmv/store/settings_keys.hpp"

#include <filesystem>

namespace qmv {

bool is_full_folder_path(std::string_view text) {
  return !text.empty() && std::filesystem::path(text).is_absolute();
}

}  // namespace qmv
