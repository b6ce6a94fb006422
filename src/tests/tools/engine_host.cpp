// Runs the engine as the app does, without the window: the store in FOLDER,
// the backend at BASE, the real downloader, runner and recorder with the
// system's ffmpeg, and YTDLP as the private yt-dlp. On a first start it
// queues the items named on the command line; every start runs recovery
// first. Prints "ready" and runs until it is killed. The kill test ends it
// with SIGKILL at random points.
//
//   qmv_engine_host FOLDER BASE YTDLP LIMIT [KIND:URL:QUALITY:TITLE ...]

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.hpp"
#include "qmv/core/text.hpp"

namespace {

int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

std::optional<qmv::NewItem> parse_item(std::string_view text) {
  // KIND:URL:QUALITY:TITLE, the URL holding colons of its own.
  auto first = text.find(':');
  auto last = text.rfind(':');
  if (first == std::string_view::npos || last == first) return std::nullopt;
  auto before_last = text.rfind(':', last - 1);
  if (before_last == first) return std::nullopt;
  auto kind = text.substr(0, first);
  qmv::NewItem item;
  item.url = std::string(text.substr(first + 1, before_last - first - 1));
  item.quality = std::string(text.substr(before_last + 1, last - before_last - 1));
  item.title = std::string(text.substr(last + 1));
  if (kind == "video") {
    item.kind = qmv::Kind::video;
  } else if (kind == "audio") {
    item.kind = qmv::Kind::audio;
  } else if (kind == "live") {
    item.kind = qmv::Kind::live;
  } else {
    return std::nullopt;
  }
  return item;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qmv::engine;
  if (argc < 5)
    return fail("usage: qmv_engine_host FOLDER BASE YTDLP LIMIT [KIND:URL:QUALITY:TITLE ...]");
  const std::filesystem::path folder = argv[1];
  const std::filesystem::path ytdlp = argv[3];

  auto store = qmv::Store::open(folder / "qmv.db");
  if (!store) return fail(store.error().message());
  auto api = qmv::ApiClient::create(argv[2]);
  if (!api) return fail("no backend client");
  EngineConfig config{std::move(*store), std::move(*api)};
  config.data_dir = folder / "data";
  config.default_output_dir = folder / "Downloads";
  config.ffmpeg_path = "/usr/bin/ffmpeg";
  config.manifest_url = "http://127.0.0.1:1/manifest.json";
  config.updater_pubkey = "key";
  config.emitter = ProgressEmitter([](const nlohmann::ordered_json&) {});
  EngineOptions options;
  options.workers.ensure_ytdlp = [ytdlp](const std::filesystem::path&, std::string_view,
                                         std::string_view, const qmv::CancelToken&) {
    return std::expected<std::filesystem::path, qmv::ytdlp::YtdlpError>(ytdlp);
  };
  auto engine = Engine::create(std::move(config), std::move(options));

  auto settings = engine->settings();
  if (!settings) return fail(settings.error());
  settings->output_dir = qmv::path_to_text(folder / "Downloads");
  settings->max_concurrent = std::strtoull(argv[4], nullptr, 10);
  if (auto s = engine->set_settings(*settings); !s) return fail(s.error());
  if (auto r = engine->recover(); !r) return fail(r.error());

  for (int i = 5; i < argc; ++i) {
    auto item = parse_item(argv[i]);
    if (!item) return fail(std::string("not an item: ") + argv[i]);
    if (auto started = engine->start(std::move(*item)); !started) return fail(started.error());
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
