#include "app/permissions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge.hpp"
#include "fake_plugin_host.hpp"

namespace {

using json = nlohmann::ordered_json;
using namespace qmv::app;
using namespace qmv::app::test;

// The plugin commands the window "main" is granted, as the permission table
// lists them, each with arguments the page sends it. Written out here rather
// than read from the grant, so that a name missing from the grant, or one the
// grant holds beyond the table, shows.
struct PageCall {
  std::string cmd;
  json args;
};
const std::vector<PageCall> kGrantedCalls = {
    {"plugin:clipboard|read_text", json::object()},
    {"plugin:dialog|message",
     {{"message", "Clear the history?"}, {"kind", "warning"}, {"buttons", "YesNo"}}},
    {"plugin:event|emit", {{"event", "download-progress"}, {"payload", 1}}},
    {"plugin:event|emit_to",
     {{"target", {{"kind", "Any"}}}, {"event", "download-progress"}, {"payload", 1}}},
    {"plugin:event|listen",
     {{"event", "download-progress"}, {"target", {{"kind", "Any"}}}, {"handler", 1}}},
    {"plugin:event|unlisten", {{"event", "download-progress"}, {"eventId", 1}}},
    {"plugin:opener|open_url", {{"url", "https://example.com/a"}}},
    {"plugin:process|restart", json::object()},
    {"plugin:resources|close", {{"rid", 1}}},
    {"plugin:updater|check", {{"timeout", 15000}}},
    {"plugin:updater|download", {{"onEvent", "__CHANNEL__:2"}, {"rid", 1}}},
    {"plugin:updater|download_and_install", {{"onEvent", "__CHANNEL__:2"}, {"rid", 1}}},
    {"plugin:updater|install", {{"rid", 1}}},
};

json refused(const std::string& cmd) {
  return json("Command " + cmd + " not allowed by ACL");
}

TEST(Permissions, EveryGrantedCommandPassesFromThePage) {
  FakeHost host;
  Bridge bridge(host);
  for (const auto& page_call : kGrantedCalls) {
    auto answer = call(bridge, page_call.cmd, page_call.args, kPage);
    EXPECT_TRUE(answer || answer.error() != refused(page_call.cmd)) << page_call.cmd;
  }
  // The commands with an effect on the window reached it.
  EXPECT_EQ(host.dialogs, 1);
  EXPECT_EQ(host.opened, std::vector<std::string>{"https://example.com/a"});
  EXPECT_TRUE(host.restarted);
}

TEST(Permissions, GrantedCommandsFromAnotherWindowOrPageDoNotRun) {
  for (const auto& origin : {CallOrigin{"second", true}, CallOrigin{"", true},
                             CallOrigin{"Main", true}, CallOrigin{"main", false}}) {
    FakeHost host;
    Bridge bridge(host);
    for (const auto& page_call : kGrantedCalls) {
      auto answer = call(bridge, page_call.cmd, page_call.args, origin);
      ASSERT_FALSE(answer) << page_call.cmd << " from " << origin.window;
      EXPECT_EQ(answer.error(), refused(page_call.cmd)) << origin.window;
    }
    // Nothing ran: no dialog, no address opened, no restart, and no listener
    // was registered for the events that follow.
    bridge.emit("download-progress", json(1));
    EXPECT_EQ(host.dialogs, 0) << origin.window;
    EXPECT_TRUE(host.opened.empty()) << origin.window;
    EXPECT_FALSE(host.restarted) << origin.window;
    EXPECT_TRUE(host.delivered.empty()) << origin.window;
  }
}

// A plugin command passes from the page exactly when the table names it:
// checked over every name the grant holds, and over names that differ from a
// granted one or belong to the groups that are not granted.
TEST(Permissions, OnlyTheTablesCommandsAreGranted) {
  std::set<std::string> table;
  for (const auto& page_call : kGrantedCalls) table.insert(page_call.cmd);
  std::set<std::string> names(table);
  for (auto name : granted_commands()) names.emplace(name);
  for (const auto& name : table) {
    // Spelled otherwise after the prefix (a name without it is one of the
    // program's own commands, which the grant does not cover).
    std::string upper = name;
    std::transform(upper.begin() + 7, upper.end(), upper.begin() + 7,
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    names.insert({upper, name + " ", name + "x", name.substr(0, name.size() - 1)});
  }
  names.insert({"plugin:window|close", "plugin:webview|print", "plugin:app|version",
                "plugin:path|resolve_directory", "plugin:menu|new", "plugin:tray|new",
                "plugin:image|new", "plugin:dialog|open", "plugin:dialog|save",
                "plugin:opener|open_path", "plugin:opener|reveal_item_in_dir",
                "plugin:process|exit", "plugin:", "plugin:*", "plugin:event|*"});
  FakeHost host;
  Bridge bridge(host);
  for (const auto& name : names) {
    auto answer = call(bridge, name, json::object(), kPage);
    bool was_refused = !answer && answer.error() == refused(name);
    EXPECT_EQ(was_refused, !table.contains(name)) << name;
  }
}

TEST(Permissions, OtherPluginCommandsAreRefused) {
  for (auto name :
       {"plugin:window|close", "plugin:dialog|open", "plugin:opener|open_path",
        "plugin:opener|reveal_item_in_dir", "plugin:process|exit", "plugin:webview|print",
        "plugin:event|listen ", "plugin:Event|listen", "plugin:"}) {
    auto r = check_command(name, kPage);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "Command " + std::string(name) + " not allowed by ACL");
  }
}

TEST(Permissions, GrantIsForTheLocalWindowMainOnly) {
  for (const auto& origin : {CallOrigin{"second", true}, CallOrigin{"main2", true},
                             CallOrigin{"", true}, CallOrigin{"main", false}}) {
    EXPECT_FALSE(check_command("plugin:event|listen", origin)) << origin.window;
  }
  // The program's own commands carry no permission.
  EXPECT_TRUE(check_command("start_download", kPage));
  EXPECT_TRUE(check_command("unknown_command", CallOrigin{"second", true}));
}

// What the opener hands to the system for an address of the page: nullopt
// for a refused one.
TEST(Permissions, OpenerScope) {
  struct Case {
    std::string_view url;
    std::optional<std::string> opened;
  } cases[] = {
      {"https://example.com/a?b", "https://example.com/a?b"},
      {"http://x", "http://x/"},
      {"https://Example.COM:443/a/../b#c", "https://example.com/b#c"},
      {"https://b\xc3\xbc"
       "cher.example/",
       "https://xn--bcher-kva.example/"},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080/x"},
      {"http://[::1]/", "http://[::1]/"},
      {"https://a_b.example/", "https://a_b.example/"},
      {"mailto:me@example.com", "mailto:me@example.com"},
      {"tel:+123", "tel:+123"},
      // Text the parser would read as another address than it says.
      {"https://x.test/\n--evil", std::nullopt},
      {"https://x.test/\t", std::nullopt},
      {"https://x.test/ --evil", std::nullopt},
      {"https://x.test/\x7f", std::nullopt},
      {"https://x.test/\xE2\x80\xA8", std::nullopt},
      // One rule for every scheme: no line break, blank or control inside.
      {"mailto:me@example.com\nBcc: all@example.com", std::nullopt},
      {"mailto:me@example.com\r", std::nullopt},
      {std::string_view("mailto:me@example.com\0x", 23), std::nullopt},
      {"mailto:me@example.com?subject=a b", std::nullopt},
      {"mailto:me@example.com?body=a%0D%0Ab", "mailto:me@example.com?body=a%0D%0Ab"},
      {"tel:+123\n456", std::nullopt},
      {"tel:+123\t", std::nullopt},
      {"tel:+123\x1b", std::nullopt},
      {"tel:+123\xC2\x85", std::nullopt},
      {"tel:+123\xE2\x80\xA9", std::nullopt},
      // No address at all, or no host one could reach.
      {"http://*", std::nullopt},
      {"https://a!b.example/", std::nullopt},
      {"http://", std::nullopt},
      {"https://[::1/", std::nullopt},
      {"http://300.1.1.1/", std::nullopt},
      // Outside the scope.
      {"ftp://x/y", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"HTTP://x", std::nullopt},
      {"https:/x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(opener_address(c.url), c.opened) << c.url;
}

TEST(Permissions, GlobMatch) {
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "mainx"));
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("a*b*c", "axxbyyc"));
  EXPECT_FALSE(glob_match("a*b*c", "axxbyy"));
  EXPECT_TRUE(glob_match("*.js", "x.y.js"));
}

}  // namespace
