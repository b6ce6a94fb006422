#pragma once

// What the setup hook hands to the engine: the fixed collaborators of the
// product, and apart from them the settings tests replace.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "api/api_client.hpp"
#include "engine/progress.hpp"
#include "engine/workers.hpp"
#include "qmv/model/item.hpp"
#include "qmv/store/store.hpp"

namespace qmv::engine {

struct EngineConfig {
  Store store;
  ApiClient api;
  // Holds the private yt-dlp.
  std::filesystem::path data_dir{};
  // The download folder while none is stored.
  std::filesystem::path default_output_dir{};
  std::filesystem::path ffmpeg_path{};
  std::string manifest_url{};
  std::string updater_pubkey{};
  ProgressEmitter emitter{};
};

// The fixed settings of the engine itself. The defaults are the product's;
// tests put stand-in workers in, shorten the exit wait or set the clock.
struct EngineOptions {
  Workers workers = Workers::real();
  // How long exit waits for all running jobs together.
  std::chrono::milliseconds shutdown_deadline = std::chrono::seconds(600);
  // The clock behind item ids, in milliseconds since the epoch.
  std::function<std::int64_t()> id_clock = now_ms;
};

}  // namespace qmv::engine
