/*
 * Checks that Settings writes its two keys in order, and that it reads both the object and array
 * forms. A table lists inputs that must either read to given values or fail with a given phrase.
 */
#include "qmv/model/settings.hpp"

#include <gtest/gtest.h>

namespace {

using Json = qmv::AnswerJson;
using qmv::Settings;

TEST(SettingsRecord, WritesBothKeysInOrder) {
  Settings settings{.output_dir = "/home/me/Downloads/QMV_Downloads", .max_concurrent = 3};
  EXPECT_EQ(settings.serialize().dump(),
            R"({"output_dir":"/home/me/Downloads/QMV_Downloads","max_concurrent":3})");
}

TEST(SettingsRecord, Reads) {
  // Key order and extra keys do not matter. Zero, the largest 64-bit value and an empty output_dir
  // are all accepted, since deserialize checks no path. 2.5, 3.0 and 2^64 are all parsed as
  // floats, so they fail as invalid type, not as out of range. -1 fails with an "invalid value"
  // message that names it.
  struct Case {
    const char* input;
    std::optional<Settings> expected;  // none: the read fails
    // The default empty phrase matches any message, so it matters only for cases that must fail.
    const char* mention = "";
  } cases[] = {
      {R"({"max_concurrent":4,"output_dir":"/m","theme":"dark"})", Settings{"/m", 4}},
      {R"({"output_dir":"/m","max_concurrent":0})", Settings{"/m", 0}},
      {R"({"output_dir":"","max_concurrent":18446744073709551615})",
       Settings{"", 18446744073709551615u}},
      {R"(["/m",2])", Settings{"/m", 2}},
      {R"({"output_dir":"/m","max_concurrent":-1})", std::nullopt, "-1"},
      {R"({"output_dir":"/m","max_concurrent":2.5})", std::nullopt, "invalid type"},
      {R"({"output_dir":"/m","max_concurrent":3.0})", std::nullopt, "invalid type"},
      {R"({"output_dir":"/m","max_concurrent":"3"})", std::nullopt, "invalid type"},
      {R"({"output_dir":"/m","max_concurrent":18446744073709551616})", std::nullopt,
       "invalid type"},
      {R"({"output_dir":"/m"})", std::nullopt, "missing field `max_concurrent`"},
      {R"({"max_concurrent":1})", std::nullopt, "missing field `output_dir`"},
      {R"({"output_dir":null,"max_concurrent":1})", std::nullopt, "invalid type: null"},
      {R"(["/m"])", std::nullopt, "struct Settings with 2 elements"},
      {R"(["/m",1,2])", std::nullopt, "fewer elements in array"},
      {R"(3)", std::nullopt, "invalid type"},
  };
  for (const auto& c : cases) {
    auto read = Settings::deserialize(Json::parse(c.input));
    if (c.expected) {
      ASSERT_TRUE(read) << c.input << ": " << read.error().text;
      EXPECT_EQ(*read, *c.expected) << c.input;
    } else {
      ASSERT_FALSE(read) << c.input;
      EXPECT_NE(read.error().message().find(c.mention), std::string::npos)
          << c.input << " -> " << read.error().text;
    }
  }
}

TEST(FullFolderPath, OnlyAbsolutePaths) {
  EXPECT_TRUE(qmv::is_full_folder_path("/home/u/Downloads/QMV_Downloads"));
  EXPECT_TRUE(qmv::is_full_folder_path("/"));
  // Drive letters, backslash and share forms, a tilde and relative paths all count as not absolute
  // under the POSIX rules these expectations follow.
  for (const char* relative : {"", "Media/Clips", "~/Downloads", "C:\\Users\\u\\Downloads",
                               "C:Media", "\\Media", "\\\\server\\share", "./x"}) {
    EXPECT_FALSE(qmv::is_full_folder_path(relative)) << relative;
  }
  using namespace std::string_view_literals;
  // The sv literals keep the embedded NUL. A plain char pointer would end the text at the NUL and
  // test a different path.
  for (auto with_nul : {"/home/u/Downloads\0/etc"sv, "/\0"sv, "\0/home"sv}) {
    EXPECT_FALSE(qmv::is_full_folder_path(with_nul));
  }
}

}  // namespace
