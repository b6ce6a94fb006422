#pragma once

// A real engine over a temporary SQLite file and a loopback backend, with
// every event it sends recorded, and stand-ins for the slow workers.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/engine.hpp"
#include "qmv/core/text.hpp"
#include "qmv/test/fake_backend.hpp"
#include "qmv/test/temp_dir.hpp"

namespace qmv::engine::testing {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Generous: "it finished" checks on a loaded machine.
inline constexpr auto kLongWait = 60s;

class EventLog {
 public:
  void push(const Json& payload) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(payload);
    }
    changed_.notify_all();
  }

  std::vector<Json> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Events of one item, in the order sent.
  std::vector<Json> of(const std::string& id) const {
    std::vector<Json> out;
    for (auto& e : all()) {
      if (e["item"]["id"] == id) out.push_back(e);
    }
    return out;
  }

  bool wait_until(const std::function<bool(const std::vector<Json>&)>& ready,
                  std::chrono::steady_clock::duration timeout = kLongWait) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return ready(events_); });
  }

  // An event announcing the item with that status (progress null).
  bool wait_status(const std::string& id, std::string_view status,
                   std::chrono::steady_clock::duration timeout = kLongWait) const {
    return wait_until(
        [&](const std::vector<Json>& events) {
          for (const auto& e : events) {
            if (e["item"]["id"] == id && e["item"]["status"] == status && e["progress"].is_null())
              return true;
          }
          return false;
        },
        timeout);
  }

  bool has_status(const std::string& id, std::string_view status) const {
    return wait_status(id, status, 0s);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Json> events_;
};

// A fetch that runs until its token is cancelled.
inline Workers::FetchDirect blocking_fetch() {
  return [](fetch::FetchRequest, fetch::ProgressSender, CancelToken cancel) {
    cancel.wait();
    return std::expected<fetch::FetchedFile, fetch::FetchError>(
        std::unexpected(fetch::FetchError::cancelled()));
  };
}

// Stand-ins that fail at once, so that a test sets only the workers it looks at.
inline Workers quiet_workers() {
  Workers w;
  w.fetch_direct = blocking_fetch();
  w.ensure_ytdlp = [](const std::filesystem::path&, std::string_view, std::string_view,
                      const CancelToken&) {
    return std::expected<std::filesystem::path, ytdlp::YtdlpError>(
        std::unexpected(ytdlp::YtdlpError::no_build()));
  };
  w.run_ytdlp = [](ytdlp::RunOptions, const CancelToken&, ytdlp::YtdlpEventSender) {
    return std::expected<ytdlp::SavedFile, ytdlp::YtdlpError>(
        std::unexpected(ytdlp::YtdlpError::failed("exit status 1", "")));
  };
  w.record_live = [](record::RecordConfig, record::Resolver, Channel<record::RecordProgress>,
                     CancelToken cancel) {
    cancel.wait();
    return std::expected<record::RecordingOutput, record::RecordError>(
        std::unexpected(record::RecordError::nothing_recorded()));
  };
  return w;
}

inline NewItem request(std::string url, Kind kind, std::string quality) {
  NewItem r;
  r.url = std::move(url);
  r.kind = kind;
  r.quality = std::move(quality);
  return r;
}

class EngineHarness {
 public:
  EngineHarness() {
    test::DirectAnswer answer;
    answer.url = backend.server().url("/media/clip.mp4");
    backend.answer_resolve(answer);
  }

  ~EngineHarness() {
    if (engine_) {
      // Stop every job so that no task outlives the folder and the server.
      engine_->shutdown();
      // A job drops its handle just after its done token: wait for that, so
      // that the engine ends here and not on a job thread after the log, the
      // server and the folder are gone.
      auto until = std::chrono::steady_clock::now() + kLongWait;
      while (engine_.use_count() > 1 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
      }
    }
  }

  std::filesystem::path db_path() const { return dir / "qmv.db"; }
  std::filesystem::path downloads() const { return dir / "Downloads" / "QMV_Downloads"; }

  std::shared_ptr<Engine>& make(Workers w = quiet_workers()) {
    auto store = Store::open(db_path());
    EXPECT_TRUE(store.has_value());
    auto api = ApiClient::create(backend.base());
    EXPECT_TRUE(api.has_value());
    EngineConfig config{std::move(*store), std::move(*api)};
    config.data_dir = dir / "data";
    config.default_output_dir = downloads();
    config.ffmpeg_path = "/usr/bin/ffmpeg";
    config.manifest_url = "http://127.0.0.1:1/manifest.json";
    config.updater_pubkey = "key";
    config.emitter = ProgressEmitter([this](const Json& payload) { log.push(payload); });
    EngineOptions options{
        .workers = std::move(w), .shutdown_deadline = shutdown_deadline, .id_clock = id_clock};
    engine_ = Engine::create(std::move(config), std::move(options));
    return engine_;
  }

  Engine& engine() { return *engine_; }

  // A second connection to the same database, for arranging and checking rows.
  Store side_store() const { return std::move(*Store::open(db_path())); }

  Item start(Kind kind = Kind::video, std::string quality = "max", std::string title = "clip") {
    NewItem request;
    request.url = "https://example.com/watch?v=1";
    request.kind = kind;
    request.quality = std::move(quality);
    request.title = std::move(title);
    auto item = engine_->start(std::move(request));
    EXPECT_TRUE(item.has_value()) << (item ? "" : item.error());
    return item.value_or(Item{});
  }

  void set_limit(std::uint64_t limit) {
    auto s = engine_->settings();
    ASSERT_TRUE(s.has_value());
    s->max_concurrent = limit;
    s->output_dir = qmv::path_to_text(downloads());
    ASSERT_TRUE(engine_->set_settings(*s).has_value());
  }

  test::TempDir dir;
  test::FakeBackend backend;
  EventLog log;
  std::chrono::milliseconds shutdown_deadline{std::chrono::seconds(600)};
  std::function<std::int64_t()> id_clock = now_ms;

 private:
  std::shared_ptr<Engine> engine_;
};

// Runs SQL on the database with the sqlite3 program, to arrange store faults.
inline void sql(const EngineHarness& h, const std::string& statements) {
  auto script = h.dir.write("fault.sql", statements);
  std::string command = "sqlite3 '" + h.db_path().string() + "' < '" + script.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << statements;
}

}  // namespace qmv::engine::testing
