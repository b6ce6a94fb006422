#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/command_handler.hpp"
#include "commands/desktop_services.hpp"
#include "engine/engine.hpp"
#include "qmv/core/io.hpp"

namespace qmv::app {

inline constexpr std::string_view kLockFileName = "qmv.lock";
inline constexpr std::string_view kDatabaseFileName = "qmv.db";
inline constexpr std::string_view kDefaultFolderName = "QMV_Downloads";
inline constexpr std::string_view kFfmpegRelativePath = "runtime/bin/ffmpeg";
inline constexpr std::string_view kUnknownPath = "unknown path";

// Every "latest.json" replaced by "ytdlp-manifest.json", left to right.
std::string ytdlp_manifest_url(std::string_view endpoint);

// The text of a JSON string; empty for every other value.
std::string json_str_or_empty(const nlohmann::ordered_json& value);

// The backend base address from QMV_API_URL's value (nullptr when unset):
// invalid UTF-8 counts as unset, Unicode white space is trimmed from both
// ends, and an empty result gives the built-in address.
std::string api_base_url(const char* env_value);

// The home folder joined with "Downloads"; the resolver's error for the
// Downloads folder is discarded. Fails with "unknown path" without a home.
std::expected<std::filesystem::path, std::string> home_downloads_dir(
    const std::optional<std::filesystem::path>& home, std::string discarded_error);

// The exclusive lock on qmv.lock in the data folder. The descriptor is
// close-on-exec and is released only when the process ends, unless the owner
// is destroyed without keep_forever().
class DataLock {
 public:
  // Creates the folder, opens the lock file (never truncated) and waits for
  // the exclusive lock as long as another process holds it.
  static std::expected<DataLock, std::string> acquire(const std::filesystem::path& data_dir);

  // The lock stays held until the process exits.
  void keep_forever() && { (void)file_.release(); }
  int fd() const { return file_.fd(); }

 private:
  explicit DataLock(FileHandle file) : file_(std::move(file)) {}
  FileHandle file_;
};

// What the platform's path resolver gives; each may be missing.
struct PlatformDirs {
  std::expected<std::filesystem::path, std::string> data_dir;
  std::expected<std::filesystem::path, std::string> downloads_dir;
  std::optional<std::filesystem::path> home_dir;
  std::expected<std::filesystem::path, std::string> resource_dir;
};

// Fixed values the setup hook derives before it opens the store.
struct SetupValues {
  std::filesystem::path data_dir;
  std::filesystem::path database_path;
  std::string api_base;
  std::string manifest_url;
  std::string updater_pubkey;
  std::filesystem::path default_output_dir;
};

// Steps of the setup hook that need no store and no engine, in the hook's
// order of failure: the data folder, the updater section ("no updater
// configuration"), the Downloads folder. The resource folder is resolved
// later, after the store and the backend client.
std::expected<SetupValues, std::string> setup_values(
    const PlatformDirs& dirs, const std::optional<nlohmann::ordered_json>& updater,
    const char* api_env);

// What the setup hook takes from the running application.
struct SetupInputs {
  PlatformDirs dirs;
  // The configuration's "updater" section; nullopt when it has none.
  std::optional<nlohmann::ordered_json> updater;
  // QMV_API_URL's value, nullptr when unset.
  const char* api_env = nullptr;
  engine::ProgressEmitter emitter;
};

// The setup hook: takes the data lock (waiting for it; held until the process
// ends, whatever fails later), derives the fixed values, opens the store,
// builds the backend client, resolves ffmpeg, creates the engine and runs its
// start-up recovery. The first failure ends it with its text.
std::expected<std::shared_ptr<engine::Engine>, std::string> setup_engine(SetupInputs inputs);

// What the setup hook hands back: the engine, for the shutdown at exit, and
// the program's command table over it, which the bridge calls for every
// command that is not the shell's own.
struct SetupResult {
  std::shared_ptr<engine::Engine> engine;
  CommandHandler commands;
};

// The setup hook: setup_engine, then the thirteen commands over the engine
// and the desktop services.
std::expected<SetupResult, std::string> setup_app(SetupInputs inputs,
                                                  commands::DesktopServices desktop);

}  // namespace qmv::app
