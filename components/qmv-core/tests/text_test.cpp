#include "qmv/core/text.hpp"
#include "qmv/core/io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "qmv/test/temp_dir.hpp"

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

TEST(IoError, SystemTextThenCode) {
  EXPECT_EQ(qmv::io_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(qmv::IoError::plain("background task failed").message(), "background task failed");
}

TEST(AtomicWrite, ReplacesTargetAndLeavesNoSibling) {
  qmv::test::TempDir dir;
  auto target = dir / "installed.json";
  ASSERT_TRUE(qmv::atomic_write(target, "one"));
  ASSERT_TRUE(qmv::atomic_write(target, "two"));
  EXPECT_EQ(qmv::test::read_all(target), "two");
  EXPECT_FALSE(std::filesystem::exists(dir / "installed.tmp"));
  EXPECT_EQ(qmv::tmp_sibling(dir / ".newest"), dir / ".newest.tmp");
}

TEST(AtomicWrite, FailureKeepsTheOldFile) {
  qmv::test::TempDir dir;
  auto target = dir / "a.json";
  ASSERT_TRUE(qmv::atomic_write(target, "old"));
  // A folder where the temporary file must go makes the write fail.
  std::filesystem::create_directory(dir / "a.tmp");
  auto r = qmv::atomic_write(target, "new");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("(os error"), std::string::npos);
  EXPECT_EQ(qmv::test::read_all(target), "old");
}

// Something else under the temporary file's name: the write neither waits on
// it nor writes through it, and the target keeps its content.
TEST(AtomicWrite, AForeignTemporaryNameFailsWithoutWaiting) {
  qmv::test::TempDir dir;
  auto target = dir / ".newest";
  auto tmp = dir / ".newest.tmp";
  auto outside = dir.write("outside", "kept");
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(tmp.c_str(), 0644), 0); }},
      {"a link", [&] { std::filesystem::create_symlink(outside, tmp); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(qmv::atomic_write(target, "old"));
    c.plant();
    auto write = std::async(std::launch::async, [&] { return qmv::atomic_write(target, "new"); });
    const bool returned = write.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Let a waiting write go (the reader stays open until it has), so that
    // the test can end.
    int reader = returned ? -1 : ::open(tmp.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    auto r = write.get();
    if (reader >= 0) ::close(reader);
    ASSERT_TRUE(returned) << "the write waited on the temporary name";
    EXPECT_FALSE(r);
    EXPECT_EQ(qmv::test::read_all(target), "old");
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(tmp)));
    std::filesystem::remove(tmp);
  }
  EXPECT_EQ(qmv::test::read_all(outside), "kept");
}

}  // namespace
