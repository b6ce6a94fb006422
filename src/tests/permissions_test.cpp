#include "lib/permissions.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qmv::app;

const CallOrigin kPage{"main", true};

TEST(Permissions, EveryGrantedCommandPassesFromThePage) {
  ASSERT_EQ(granted_commands().size(), 12u);
  for (auto name :
       {"plugin:event|listen", "plugin:event|unlisten", "plugin:dialog|message",
        "plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
        "plugin:process|restart", "plugin:opener|open_url", "plugin:resources|close",
        "plugin:event|emit", "plugin:event|emit_to", "plugin:updater|download_and_install"}) {
    EXPECT_TRUE(check_command(name, kPage)) << name;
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

TEST(Permissions, OpenerScope) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://example.com/a?b", true},
      {"http://x", true},
      {"mailto:me@example.com", true},
      {"tel:+123", true},
      {"ftp://x/y", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"HTTP://x", false},
      {"https:/x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(opener_url_allowed(c.url), c.allowed) << c.url;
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
