/*
 * Turns what the platform's path resolver and the configuration give into a running engine and its
 * command table. setup_app calls setup_engine. That first takes the exclusive lock on the data
 * folder and keeps it for the life of the process. It then asks setup_values for the fixed paths
 * and addresses, opens the store, builds the backend client, resolves ffmpeg under the resource
 * folder, creates the engine and runs its recovery. Each step hands its failure text back through
 * std::expected, so nothing after a failed step runs.
 */
#include "app/setup.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "api/api_client.hpp"
#include "commands/commands.hpp"
#include "qmv/core/io.hpp"
#include "qmv/core/text.hpp"

namespace qmv::app {

std::string ytdlp_manifest_url(std::string_view endpoint) {
  static constexpr std::string_view from = "latest.json";
  static constexpr std::string_view to = "ytdlp-manifest.json";
  std::string out;
  std::size_t pos = 0;
  // The search resumes after each hit in the input, so replaced text is never searched again;
  // "latest.jsonlatest.json" gives two replacements.
  for (;;) {
    auto hit = endpoint.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(endpoint.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  // The tail after the last hit, or the whole endpoint when there was no hit.
  out.append(endpoint.substr(pos));
  return out;
}

std::string json_str_or_empty(const nlohmann::ordered_json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

std::string api_base_url(const char* env_value) {
  // A null pointer, meaning the variable is unset, is read as empty text and so ends at the
  // default below.
  std::string_view raw = env_value ? env_value : "";
  // An invalid sequence anywhere makes the whole value count as unset, and
  // so does one of white space only.
  if (!is_utf8(raw)) return std::string(kDefaultApiBase);
  auto value = trim(raw);
  if (value.empty()) return std::string(kDefaultApiBase);
  return std::string(value);
}

std::expected<std::filesystem::path, std::string> home_downloads_dir(
    const std::optional<std::filesystem::path>& home, std::string /*discarded_error*/) {
  // An empty home path counts as missing; joining it would give the relative path "Downloads".
  if (!home || home->empty()) return std::unexpected(std::string(kUnknownPath));
  return *home / "Downloads";
}

std::expected<DataLock, std::string> DataLock::acquire(const std::filesystem::path& data_dir) {
  // Each failure names its file: the bare system text gives the user no lead.
  auto fail = [](const std::filesystem::path& path, const std::string& text) {
    return std::unexpected(path_to_text(path) + ": " + text);
  };
  std::error_code ec;
  // create_directories also succeeds when the folder already exists; only a real failure sets ec.
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return fail(data_dir, io_error_text(ec.value()));
  // Opened without waiting and without following a link: whatever else sits
  // at that name must not hang the start or redirect the lock.
  const auto path = data_dir / kLockFileName;
  auto file = open_regular(path, O_WRONLY | O_CREAT, 0644);
  if (!file) return fail(path, file.error().message());
  // flock, not fcntl locks: those belong to the process and would not keep
  // a second open of the same file in this process out.
  while (::flock(file->fd(), LOCK_EX) != 0) {
    // A signal that interrupts the wait retries the lock instead of failing the start.
    if (errno == EINTR) continue;
    return fail(path, io_error_text(errno));
  }
  // The open file moves into the lock. A DataLock dropped without keep_forever closes it and so
  // gives the lock up.
  return DataLock(std::move(*file));
}

std::expected<SetupValues, std::string> setup_values(
    const PlatformDirs& dirs, const std::optional<nlohmann::ordered_json>& updater,
    const char* api_env) {
  // The data folder is checked first, so its resolver error wins over every later failure.
  if (!dirs.data_dir) return std::unexpected(dirs.data_dir.error());
  SetupValues v;
  v.data_dir = *dirs.data_dir;
  v.database_path = v.data_dir / kDatabaseFileName;
  v.api_base = api_base_url(api_env);

  if (!updater) return std::unexpected(std::string("no updater configuration"));
  nlohmann::ordered_json first_endpoint;
  if (updater->is_object()) {
    auto it = updater->find("endpoints");
    // Only the first endpoint is used. A missing, non-array or empty "endpoints" leaves
    // first_endpoint null, which gives an empty manifest_url rather than a failure.
    if (it != updater->end() && it->is_array() && !it->empty()) first_endpoint = (*it)[0];
  }
  v.manifest_url = ytdlp_manifest_url(json_str_or_empty(first_endpoint));

  std::filesystem::path download_base;
  // A Downloads path that was resolved but is empty is treated as missing.
  if (dirs.downloads_dir && !dirs.downloads_dir->empty()) {
    download_base = *dirs.downloads_dir;
  } else {
    auto fallback = home_downloads_dir(
        dirs.home_dir, dirs.downloads_dir ? std::string(kUnknownPath) : dirs.downloads_dir.error());
    if (!fallback) return std::unexpected(fallback.error());
    download_base = *fallback;
  }

  // For example "/home/u/Downloads" gives "/home/u/Downloads/QMV_Downloads".
  v.default_output_dir = download_base / kDefaultFolderName;

  nlohmann::ordered_json pubkey;
  if (updater->is_object()) {
    auto it = updater->find("pubkey");
    // A missing pubkey, or one that is not a string, gives an empty updater_pubkey without
    // failing.
    if (it != updater->end()) pubkey = *it;
  }
  v.updater_pubkey = json_str_or_empty(pubkey);
  return v;
}

std::expected<std::shared_ptr<engine::Engine>, std::string> setup_engine(SetupInputs inputs) {
  if (!inputs.dirs.data_dir) return std::unexpected(inputs.dirs.data_dir.error());
  // The lock is taken before anything reads the data folder, so a second process blocks here
  // before it opens the database.
  auto lock = DataLock::acquire(*inputs.dirs.data_dir);
  if (!lock) return std::unexpected(lock.error());
  // Held until the process ends; the system releases it then.
  std::move(*lock).keep_forever();

  auto values = setup_values(inputs.dirs, inputs.updater, inputs.api_env);
  if (!values) return std::unexpected(values.error());
  auto store = Store::open(values->database_path);
  if (!store) return std::unexpected(store.error().message());
  auto api = ApiClient::create(values->api_base);
  if (!api) return std::unexpected(api.error().message());
  if (!inputs.dirs.resource_dir) return std::unexpected(inputs.dirs.resource_dir.error());

  engine::EngineConfig config{
      .store = std::move(*store),
      .api = std::move(*api),
      .data_dir = values->data_dir,
      .default_output_dir = values->default_output_dir,
      .ffmpeg_path = *inputs.dirs.resource_dir / kFfmpegRelativePath,
      .manifest_url = values->manifest_url,
      .updater_pubkey = values->updater_pubkey,
      .emitter = std::move(inputs.emitter),
  };
  auto engine = engine::Engine::create(std::move(config));
  // Engine::create carries no error text, so a fixed one is given.
  if (!engine) return std::unexpected(std::string("the engine could not be created"));
  // A failed recovery drops the engine: it is never registered.
  if (auto recovered = engine->recover(); !recovered) return std::unexpected(recovered.error());
  return engine;
}

std::expected<SetupResult, std::string> setup_app(SetupInputs inputs,
                                                  commands::DesktopServices desktop) {
  auto engine = setup_engine(std::move(inputs));
  if (!engine) return std::unexpected(engine.error());
  // The lambda captures its own copy of the context, so the command table holds a second reference
  // to the engine beside SetupResult.engine.
  commands::CommandContext context{*engine, std::move(desktop)};
  return SetupResult{
      .engine = *engine,
      .commands =
          [context](std::string_view name, const nlohmann::ordered_json& args) {
            return commands::invoke_handler(context, name, args);
          },
  };
}

}  // namespace qmv::app
