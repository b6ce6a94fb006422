#include "qmv/core/text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(LossyUtf8, ReplacesMaximalSubparts) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"a\xE2\x82"
       "b",
       "a\xEF\xBF\xBD"
       "b"},  // truncated 3-byte sequence: one U+FFFD
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      // Past the eight-byte ASCII stride: faults right after it and at the end.
      {"abcdefgh\xC3", "abcdefgh\xEF\xBF\xBD"},
      {"abcdefghijklmnop\xE2\x82\xAC!", "abcdefghijklmnop\xE2\x82\xAC!"},
      {"abcdefg\xF4\x90\x80\x80xyz", "abcdefg\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDxyz"},
      {std::string("abcdefghi\0jk", 12), std::string("abcdefghi\0jk", 12)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qmv::lossy_utf8(c.in), c.out) << c.in;
    // The check agrees with the conversion: valid exactly when nothing changes.
    EXPECT_EQ(qmv::is_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(Trim, StripsUnicodeSpaceAtBothEnds) {
  EXPECT_EQ(qmv::trim("  a b \t\n"), "a b");
  EXPECT_EQ(qmv::trim("\xE3\x80\x80x\xC2\xA0"), "x");  // ideographic and no-break space
  EXPECT_EQ(qmv::trim(" \xE2\x80\x89 "), "");
  EXPECT_EQ(qmv::trim("\xE2\x80\x8Bz"), "\xE2\x80\x8Bz");  // zero-width space is not white space
}

TEST(AsciiCase, OnlyAsciiLettersFold) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"User-Agent", "user-agent", true}, {"RANGE", "range", true}, {"", "", true},
      {"@[\\]^", "`{|}~", false},       // one bit apart, but not letters
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: bytes, not letters
      {"range", "ranges", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qmv::equals_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
  EXPECT_TRUE(qmv::starts_with_ignoring_ascii_case("HTTPS://x", "https://"));
  EXPECT_FALSE(qmv::starts_with_ignoring_ascii_case("http", "https://"));
}

}  // namespace
