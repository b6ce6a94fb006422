// The settings, read afresh from the store at every use, their change, and
// the one-time import of the earlier edition's data.

#include "engine/engine.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "qmv/core/io.hpp"
#include "qmv/core/text.hpp"
#include "qmv/model/settings.hpp"
#include "qmv/store/settings_keys.hpp"

namespace qmv::engine {

namespace {

constexpr std::uint64_t kDefaultLimit = 3;
constexpr std::uint64_t kMaxLimit = 10;

std::uint64_t clamp_limit(std::uint64_t n) {
  return std::clamp<std::uint64_t>(n, 1, kMaxLimit);
}

// Not a setting of the user's: the folders that earlier values of the
// download folder named, kept from a change of the setting until the next
// start has swept them.
constexpr std::string_view kLeftOutputDirsKey = "leftOutputDirs";
// The list is emptied at every start, so it holds only the folders left
// during one run of the app: a handful. The bound caps what an edited or
// damaged list can cost the start (one folder listing each); the folders
// left last are kept, as their jobs are the likeliest to have been cut off.
constexpr std::size_t kMaxLeftOutputDirs = 64;

// Not a setting of the user's either: set once the user has been told that
// the earlier edition's data cannot be read, so that the words are not
// repeated at every start while the data waits for a later try.
constexpr std::string_view kLegacyUnreadableToldKey = "legacyImportUnreadableTold";
constexpr std::string_view kLegacyUnreadableText =
    "the saved data cannot be read; it is kept for a later try";
// Said when the import leaves parts of the earlier edition's data out; the
// import takes each part in once, so each is said once. The folder that
// applies instead is the one the store holds, when it holds one.
constexpr std::string_view kLegacyFolderLeftOutText =
    "the earlier edition's download folder is left out: its name was cut inside a character, "
    "so downloads go to {}";
constexpr std::string_view kLegacyFilesLeftOutText =
    "the earlier edition's downloads whose file name was cut inside a character are listed "
    "without their file: {}";
// Said when the record of what was imported is damaged: it is written anew,
// so this is said once.
constexpr std::string_view kLegacyRecordDamagedText =
    "the record of the earlier edition's imported data cannot be read: all of it counts as "
    "imported, and none of it is taken in again";

std::uint64_t read_limit(const std::optional<nlohmann::json>& stored) {
  if (!stored) return kDefaultLimit;
  if (stored->is_number_unsigned()) return clamp_limit(stored->get<std::uint64_t>());
  if (stored->is_number_integer() && stored->get<std::int64_t>() >= 0) {
    return clamp_limit(static_cast<std::uint64_t>(stored->get<std::int64_t>()));
  }
  return kDefaultLimit;
}

}  // namespace

std::expected<Settings, std::string> Engine::settings() {
  auto dir = config_.store.get_setting(kDefaultOutputDirKey);
  if (!dir) return std::unexpected(dir.error().message());
  auto limit = config_.store.get_setting(kMaxConcurrentDownloadsKey);
  if (!limit) return std::unexpected(limit.error().message());
  Settings settings;
  // A stored folder counts only when saving the settings would accept it:
  // an older build or an edited file may have stored anything, and a path
  // with a NUL would name another folder than its text shows.
  if (*dir && (*dir)->is_string() && is_full_folder_path((*dir)->get_ref<const std::string&>())) {
    settings.output_dir = (*dir)->get<std::string>();
  } else {
    settings.output_dir = path_to_text(config_.default_output_dir);
  }
  settings.max_concurrent = read_limit(*limit);
  return settings;
}

std::expected<Settings, std::string> Engine::set_settings(Settings settings) {
  if (!is_full_folder_path(settings.output_dir)) {
    return std::unexpected(std::string(kNotFullFolderPathText));
  }
  std::error_code ec;
  std::filesystem::create_directories(settings.output_dir, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("Cannot use this folder: {}", IoError::from_errno(ec.value()).message()));
  }
  // Jobs that run keep the folder they read: until the next start has
  // swept it, the folder being left may still receive work.
  if (auto current = this->settings(); current && current->output_dir != settings.output_dir) {
    if (auto r = remember_left_output_dir(current->output_dir); !r)
      return std::unexpected(r.error());
  }
  if (auto r = config_.store.set_setting(kDefaultOutputDirKey, settings.output_dir); !r) {
    return std::unexpected(r.error().message());
  }
  if (auto r = config_.store.set_setting(kMaxConcurrentDownloadsKey,
                                         clamp_limit(settings.max_concurrent));
      !r) {
    return std::unexpected(r.error().message());
  }
  {
    std::lock_guard lock(mutex_);
    pump(state_);
  }
  return this->settings();
}

std::vector<std::string> Engine::left_output_dirs() {
  std::vector<std::string> folders;
  auto stored = config_.store.get_setting(kLeftOutputDirsKey);
  if (!stored || !*stored || !(*stored)->is_array()) return folders;
  // From the newest back: each folder once, and only what the download
  // folder setting itself would accept.
  std::set<std::string_view> seen;
  const auto& list = **stored;
  for (auto it = list.rbegin(); it != list.rend() && folders.size() < kMaxLeftOutputDirs; ++it) {
    if (!it->is_string()) continue;
    const auto& folder = it->get_ref<const std::string&>();
    if (is_full_folder_path(folder) && seen.insert(folder).second) folders.push_back(folder);
  }
  std::reverse(folders.begin(), folders.end());
  return folders;
}

std::expected<void, std::string> Engine::remember_left_output_dir(const std::string& folder) {
  auto folders = left_output_dirs();
  if (std::find(folders.begin(), folders.end(), folder) != folders.end()) return {};
  folders.push_back(folder);
  if (folders.size() > kMaxLeftOutputDirs) folders.erase(folders.begin());
  if (auto r = config_.store.set_setting(kLeftOutputDirsKey, folders); !r) {
    return std::unexpected(r.error().message());
  }
  return {};
}

void Engine::forget_left_output_dirs() {
  (void)config_.store.set_setting(kLeftOutputDirsKey, nlohmann::json::array());
}

std::expected<bool, std::string> Engine::import_legacy(std::string_view json) {
  auto guard = config_.store.get_setting(kLegacyImportKey);
  if (!guard) return std::unexpected(guard.error().message());
  if (*guard) return (*guard)->is_boolean() && (*guard)->get<bool>();
  auto report = config_.store.import_legacy(json);
  if (!report) return std::unexpected(report.error().message());
  auto say = [](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); };
  if (report->members_record_damaged) say(std::string(kLegacyRecordDamagedText));
  if (report->output_dir_left_out) {
    auto applies = this->settings();
    say(fmt::format(kLegacyFolderLeftOutText,
                    applies ? applies->output_dir : path_to_text(config_.default_output_dir)));
  }
  if (report->file_paths_left_out > 0) {
    say(fmt::format(kLegacyFilesLeftOutText, report->file_paths_left_out));
  }
  if (report->unreadable) {
    // Not marked as imported: a later start hands the same data over again,
    // and a later version may read what is left. The user hears of it once.
    auto told = config_.store.get_setting(kLegacyUnreadableToldKey);
    if (!told) return std::unexpected(told.error().message());
    if (*told) return false;
    if (auto r = config_.store.set_setting(kLegacyUnreadableToldKey, true); !r) {
      return std::unexpected(r.error().message());
    }
    return std::unexpected(std::string(kLegacyUnreadableText));
  }
  bool ok = !report->malformed;
  if (auto r = config_.store.set_setting(kLegacyImportKey, ok); !r) {
    return std::unexpected(r.error().message());
  }
  return ok;
}

}  // namespace qmv::engine
