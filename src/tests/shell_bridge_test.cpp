#include "lib/bridge.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using json = nlohmann::ordered_json;
using namespace qmv::app;

struct FakeHost : PluginHost {
  std::vector<std::pair<std::int64_t, json>> delivered;
  std::vector<std::string> opened;
  int dialogs = 0;
  bool restarted = false;

  void message_dialog(const json&, Responder respond) override {
    ++dialogs;
    respond(json("Yes"));
  }
  std::expected<void, std::string> open_url(const std::string& url) override {
    opened.push_back(url);
    return {};
  }
  void restart() override { restarted = true; }
  void deliver(std::int64_t id, json data) override { delivered.emplace_back(id, std::move(data)); }
};

const CallOrigin kPage{"main", true};

// Sends one message and waits for its single answer.
BridgeResult call(Bridge& bridge, const std::string& message, const CallOrigin& origin = kPage) {
  auto promise = std::make_shared<std::promise<BridgeResult>>();
  auto future = promise->get_future();
  auto calls = std::make_shared<int>(0);
  bridge.handle(message, origin, [promise, calls](BridgeResult r) {
    if (++*calls == 1) promise->set_value(std::move(r));
  });
  EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return future.get();
}

TEST(ShellBridge, MalformedMessagesAreRejected) {
  FakeHost host;
  Bridge bridge(host);
  for (const char* bad :
       {"", "not json", "{", "[]", R"({"args":{}})", R"({"cmd":5})",
        R"({"cmd":"get_items","args":[1]})", R"({"cmd":"get_items","args":"x"})"}) {
    auto r = call(bridge, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), json("invalid command message")) << bad;
  }
}

TEST(ShellBridge, ProgramCommandsGoToTheHandlerOnAWorkerThread) {
  FakeHost host;
  Bridge bridge(host);
  EXPECT_EQ(call(bridge, R"({"cmd":"get_items"})").error(), json("the engine is not ready yet"));

  auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  bridge.set_handler(
      [&](std::string_view name, const json& args) -> std::expected<json, std::string> {
        ran_on = std::this_thread::get_id();
        if (name == "fail")
          return std::unexpected(std::string("This item is no longer in the list."));
        if (name == "throws") throw std::runtime_error("boom");
        return json{{"name", name}, {"args", args}};
      });
  auto ok = call(bridge, R"({"cmd":"echo","args":{"b":1,"a":[true]}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->dump(), R"({"name":"echo","args":{"b":1,"a":[true]}})");
  EXPECT_NE(ran_on, caller);
  EXPECT_EQ(call(bridge, R"({"cmd":"fail","args":null})").error(),
            json("This item is no longer in the list."));
  EXPECT_TRUE(call(bridge, R"({"cmd":"throws"})").error().is_string());
}

TEST(ShellBridge, SenderOtherThanThePageGetsNothing) {
  FakeHost host;
  Bridge bridge(host);
  bool ran = false;
  bridge.set_handler([&](std::string_view, const json&) -> std::expected<json, std::string> {
    ran = true;
    return json(nullptr);
  });
  const CallOrigin remote{"main", false};
  EXPECT_EQ(call(bridge, R"({"cmd":"get_items"})", remote).error(),
            json("Command get_items not allowed by ACL"));
  EXPECT_FALSE(call(bridge, R"({"cmd":"plugin:dialog|message","args":{}})", remote));
  EXPECT_FALSE(call(bridge, R"({"cmd":"plugin:event|listen","args":{"event":"e","handler":1}})",
                    CallOrigin{"other", true}));
  EXPECT_FALSE(ran);
  EXPECT_EQ(host.dialogs, 0);
}

TEST(ShellBridge, PluginCommandsOutsideTheGrantDoNotRun) {
  FakeHost host;
  Bridge bridge(host);
  EXPECT_EQ(call(bridge, R"({"cmd":"plugin:process|exit","args":{"code":0}})").error(),
            json("Command plugin:process|exit not allowed by ACL"));
  EXPECT_EQ(call(bridge, R"({"cmd":"plugin:opener|open_path","args":{"path":"/etc"}})").error(),
            json("Command plugin:opener|open_path not allowed by ACL"));
  EXPECT_TRUE(host.opened.empty());
  EXPECT_FALSE(host.restarted);
}

TEST(ShellBridge, EventsReachTheirListenersUntilUnlisten) {
  FakeHost host;
  Bridge bridge(host);
  auto id = call(bridge, R"({"cmd":"plugin:event|listen","args":{"event":"download-progress",
                          "target":{"kind":"Any"},"handler":7}})");
  ASSERT_TRUE(id && id->is_number_unsigned());
  ASSERT_TRUE(
      call(bridge, R"({"cmd":"plugin:event|listen","args":{"event":"other","handler":8}})"));

  bridge.emit("download-progress", json{{"item", {{"id", "1"}}}, {"progress", nullptr}});
  ASSERT_EQ(host.delivered.size(), 1u);
  EXPECT_EQ(host.delivered[0].first, 7);
  EXPECT_EQ(host.delivered[0].second.dump(),
            R"({"event":"download-progress","id":)" + id->dump() +
                R"(,"payload":{"item":{"id":"1"},"progress":null}})");

  ASSERT_TRUE(call(bridge, R"({"cmd":"plugin:event|unlisten","args":{"event":"download-progress",
                            "eventId":)" +
                               id->dump() + "}}"));
  bridge.emit("download-progress", json(1));
  EXPECT_EQ(host.delivered.size(), 1u);

  EXPECT_FALSE(call(bridge, R"({"cmd":"plugin:event|listen","args":{"event":"e"}})"));
}

TEST(ShellBridge, OtherPluginCommands) {
  FakeHost host;
  Bridge bridge(host);
  EXPECT_EQ(
      *call(bridge, R"({"cmd":"plugin:dialog|message","args":{"message":"m","buttons":"YesNo"}})"),
      json("Yes"));
  EXPECT_TRUE(call(bridge, R"({"cmd":"plugin:opener|open_url","args":{"url":"https://x/"}})"));
  EXPECT_EQ(
      call(bridge, R"({"cmd":"plugin:opener|open_url","args":{"url":"file:///etc"}})").error(),
      json("Not allowed to open url file:///etc"));
  EXPECT_EQ(host.opened, std::vector<std::string>{"https://x/"});
  EXPECT_EQ(*call(bridge, R"({"cmd":"plugin:updater|check","args":{"timeout":15000}})"),
            json(nullptr));
  EXPECT_FALSE(call(
      bridge, R"({"cmd":"plugin:updater|download","args":{"onEvent":"__CHANNEL__:3","rid":1}})"));
  EXPECT_TRUE(call(bridge, R"({"cmd":"plugin:process|restart"})"));
  EXPECT_TRUE(host.restarted);
}

}  // namespace
