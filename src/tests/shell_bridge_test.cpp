#include "app/bridge.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "app/app_config.hpp"
#include "app/setup.hpp"
#include "fake_plugin_host.hpp"
#include "qmv/test/fake_backend.hpp"
#include "qmv/test/temp_dir.hpp"

namespace {

using json = nlohmann::ordered_json;
using namespace qmv::app;
using namespace qmv::app::test;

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

TEST(ShellBridge, ANewPageStartsWithoutTheOldPagesListeners) {
  FakeHost host;
  Bridge bridge(host);
  const auto listen = R"({"cmd":"plugin:event|listen","args":{"event":"download-progress",
                         "target":{"kind":"Any"},"handler":1}})";
  auto first = call(bridge, listen);
  ASSERT_TRUE(first);
  EXPECT_TRUE(bridge.listening(first->get<std::uint64_t>()));

  // Two reloads, each page registering its listener again under the same
  // callback id.
  bridge.forget_listeners();
  ASSERT_TRUE(call(bridge, listen));
  bridge.forget_listeners();
  auto third = call(bridge, listen);
  ASSERT_TRUE(third);
  EXPECT_FALSE(bridge.listening(first->get<std::uint64_t>()));
  EXPECT_NE(*third, *first) << "an event id is never given out twice";

  bridge.emit("download-progress", json(1));
  ASSERT_EQ(host.delivered.size(), 1u);
  EXPECT_EQ(host.delivered[0].second["id"], *third);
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
  // The opener gets the address as the URL parser wrote it, and nothing for
  // text it reads as another address.
  EXPECT_TRUE(call(bridge, R"({"cmd":"plugin:opener|open_url","args":{"url":"https://X.test"}})"));
  EXPECT_EQ(
      call(bridge, R"({"cmd":"plugin:opener|open_url","args":{"url":"https://x.test/\n--evil"}})")
          .error(),
      json("Not allowed to open url https://x.test/\\n--evil"));
  // A refused address shows without its password.
  EXPECT_EQ(
      call(bridge, R"({"cmd":"plugin:opener|open_url","args":{"url":"ftp://u:s3cret@x.test/"}})")
          .error(),
      json("Not allowed to open url ftp://x.test/"));
  EXPECT_EQ(host.opened, (std::vector<std::string>{"https://x/", "https://x.test/"}));
  // The clipboard's text, or null when it holds none; the selection's when
  // asked for.
  EXPECT_EQ(*call(bridge, R"({"cmd":"plugin:clipboard|read_text"})"), json(nullptr));
  host.clipboard = "https://x.test/v";
  host.primary = "https://x.test/selected";
  EXPECT_EQ(*call(bridge, R"({"cmd":"plugin:clipboard|read_text","args":{}})"),
            json("https://x.test/v"));
  EXPECT_EQ(*call(bridge, "plugin:clipboard|read_text", json{{"selection", "primary"}}),
            json("https://x.test/selected"));
  EXPECT_EQ(*call(bridge, "plugin:clipboard|read_text", json{{"selection", 1}}),
            json("https://x.test/v"));
  EXPECT_EQ(*call(bridge, R"({"cmd":"plugin:updater|check","args":{"timeout":15000}})"),
            json(nullptr));
  EXPECT_FALSE(call(
      bridge, R"({"cmd":"plugin:updater|download","args":{"onEvent":"__CHANNEL__:3","rid":1}})"));
  EXPECT_TRUE(call(bridge, R"({"cmd":"plugin:process|restart"})"));
  EXPECT_TRUE(host.restarted);
}

// The program's real start-up wiring behind the bridge, as the window runs
// it: the setup hook's engine over a loopback backend and its command table.
TEST(AppWiring, CommandsThroughTheBridgeReachTheEngine) {
  qmv::test::TempDir tmp;
  qmv::test::FakeBackend backend;
  qmv::test::InfoAnswer info;
  info.title = "A clip";
  backend.answer_info(info);
  const std::string api = backend.base();

  FakeHost host;
  Bridge bridge(host);
  SetupInputs inputs;
  inputs.dirs = PlatformDirs{tmp / "data", tmp / "Downloads", tmp.path(), tmp / "bin"};
  inputs.updater = app_config().plugin_section("updater");
  inputs.api_env = api.c_str();
  inputs.emitter = qmv::engine::ProgressEmitter(
      [&bridge](const json& payload) { bridge.emit("download-progress", payload); });
  qmv::commands::DesktopServices desktop;
  desktop.pick_folder = [&] { return std::optional(tmp / "picked"); };
  auto app = setup_app(std::move(inputs), std::move(desktop));
  ASSERT_TRUE(app) << app.error();
  bridge.set_handler(app->commands);

  auto answer = call(bridge, R"({"cmd":"video_info","args":{"url":"https://x.test/v/1"}})");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["title"], "A clip");
  ASSERT_EQ(backend.count(qmv::test::BackendCall::info), 1u);
  EXPECT_EQ(backend.bodies(qmv::test::BackendCall::info)[0]["url"], "https://x.test/v/1");

  EXPECT_EQ(call(bridge, R"({"cmd":"video_info","args":{"url":"ftp://x.test/"}})").error(),
            json("Enter a link that starts with http:// or https://"));
  EXPECT_EQ(call(bridge, R"({"cmd":"Stop","args":{"id":"1"}})").error(),
            json("command Stop not found"));
  EXPECT_EQ(*call(bridge, R"({"cmd":"choose_folder"})"), json((tmp / "picked").string()));

  // A started item's event reaches the page's listener through the bridge.
  ASSERT_TRUE(call(bridge, R"({"cmd":"plugin:event|listen","args":{"event":"download-progress",
                            "target":{"kind":"Any"},"handler":3}})"));
  auto item = call(bridge, R"({"cmd":"start","args":{"item":{"url":"https://x.test/v/1",
                            "kind":"video","quality":"720","title":"A clip"}}})");
  ASSERT_TRUE(item) << item.error();
  EXPECT_EQ((*item)["status"], "queued");
  EXPECT_TRUE(host.wait_for([&](const json& m) {
    return m["payload"]["item"]["id"] == (*item)["id"] &&
           m["payload"]["item"]["status"] == "queued";
  }));
  auto listed = call(bridge, R"({"cmd":"list_items"})");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["id"], (*item)["id"]);
  app->engine->shutdown();
}

}  // namespace
