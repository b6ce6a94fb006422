#pragma once

// The window's side of the bridge as the bridge tests see it: a host that
// records what reached it, and a call that waits for the one answer.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/bridge.hpp"

namespace qmv::app::test {

using json = nlohmann::ordered_json;

struct FakeHost : PluginHost {
  // Filled on the calling thread, as the window does before it hands the
  // delivery to the main thread; jobs emit from threads of their own.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::int64_t, json>> delivered;
  std::vector<std::string> opened;
  int dialogs = 0;
  bool restarted = false;
  std::optional<std::string> clipboard;
  std::optional<std::string> primary;

  void message_dialog(const json&, Responder respond) override {
    ++dialogs;
    respond(json("Yes"));
  }
  std::expected<void, std::string> open_url(const std::string& url) override {
    opened.push_back(url);
    return {};
  }
  void read_clipboard_text(Selection which, Responder respond) override {
    const auto& text = which == Selection::primary ? primary : clipboard;
    respond(text ? json(*text) : json(nullptr));
  }
  void restart() override { restarted = true; }
  void deliver(std::uint64_t, std::int64_t id, json data) override {
    {
      std::lock_guard lock(mutex);
      delivered.emplace_back(id, std::move(data));
    }
    changed.notify_all();
  }

  // Waits until a delivered message satisfies ready.
  bool wait_for(const std::function<bool(const json&)>& ready) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const auto& [id, data] : delivered) {
        if (ready(data)) return true;
      }
      return false;
    });
  }
};

inline const CallOrigin kPage{"main", true};

// Sends one message and waits for its single answer.
inline BridgeResult call(Bridge& bridge, const std::string& message,
                         const CallOrigin& origin = kPage) {
  auto promise = std::make_shared<std::promise<BridgeResult>>();
  auto future = promise->get_future();
  auto calls = std::make_shared<int>(0);
  bridge.handle(message, origin, [promise, calls](BridgeResult r) {
    if (++*calls == 1) promise->set_value(std::move(r));
  });
  EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return future.get();
}

// Sends {cmd, args} as the page's bridge script does.
inline BridgeResult call(Bridge& bridge, const std::string& cmd, const json& args,
                         const CallOrigin& origin = kPage) {
  return call(bridge, json{{"cmd", cmd}, {"args", args}}.dump(), origin);
}

}  // namespace qmv::app::test
