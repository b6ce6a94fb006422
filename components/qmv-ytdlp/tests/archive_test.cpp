/*
 * Exercises extract_archive by writing a zip built by make_zip into a temporary folder and
 * extracting it into a fresh out folder. The tests check the returned executable name, the exact
 * tree that is written, which entry names and kinds are refused, how the one executable at the
 * archive root is found, how non-UTF-8 names are read, and the error kinds for missing, junk and
 * damaged archives.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "qmv/test/temp_dir.hpp"
#include "qmv/ytdlp/install.hpp"
#include "ytdlp_fixture.hpp"

namespace qmv::ytdlp {
namespace {

namespace fs = std::filesystem;
using test::make_zip;
using test::ZipEntry;

class Archive : public ::testing::Test {
 protected:
  // Creates out on every call, so a test that extracts twice must remove out first.
  std::expected<std::string, YtdlpError> extract(const std::vector<ZipEntry>& entries) {
    auto archive = dir_.write("a.zip", make_zip(entries));
    fs::create_directory(dir_ / "out");
    return extract_archive(archive, dir_ / "out");
  }
  // Lists every path under out relative to it, marks directories with a trailing slash, and sorts
  // the list so the comparison does not depend on iteration order.
  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "out")) {
      out.push_back(fs::relative(e.path(), dir_ / "out").string() + (e.is_directory() ? "/" : ""));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  qmv::test::TempDir dir_;
};

TEST_F(Archive, WritesEveryEntryAndFindsTheTopLevelExecutable) {
  // Names containing ./ or a doubled slash land at their normalised paths, and lib/a/ is created
  // even though only lib/ is listed.
  auto name = extract({{"yt-dlp_linux", "#!"},
                       {"lib/", "", true},
                       {"lib/a/b.so", "b"},
                       {"doc/./x.txt", "x"},
                       {"doc//y.txt", "y"}});
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_EQ(*name, "yt-dlp_linux");
  EXPECT_EQ(files(), (std::vector<std::string>{"doc/", "doc/x.txt", "doc/y.txt", "lib/", "lib/a/",
                                               "lib/a/b.so", "yt-dlp_linux"}));
  EXPECT_EQ(qmv::test::read_all(dir_ / "out" / "lib/a/b.so"), "b");
}

TEST_F(Archive, RefusesUnsafeEntriesBeforeWritingThem) {
  // Each bad name comes after a valid executable, so the refusal is about the name itself; dir_/x
  // is where ../x would land, and it must stay absent.
  for (std::string bad : {"../x", "/x", "./x", "C:x", "a\\b", "a/../../x", ""}) {
    fs::remove_all(dir_ / "out");
    auto r = extract({{"yt-dlp", "ok"}, {bad, "evil"}});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "bad yt-dlp archive: unsafe entry " + bad);
    EXPECT_FALSE(fs::exists(dir_ / "x"));
  }
  fs::remove_all(dir_ / "out");
  // An entry whose mode marks it as a symbolic link is refused by its name and is not written.
  auto link = extract({{"yt-dlp", "ok"}, {"ln", "/etc/passwd", false, 0120777}});
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), "bad yt-dlp archive: unsafe entry ln");
  EXPECT_FALSE(fs::exists(dir_ / "out" / "ln"));
}

TEST_F(Archive, ExecutableRules) {
  // The other entries are still written before the missing root executable is reported, as the
  // README check shows.
  auto nested = extract({{"bin/yt-dlp", "x"}, {"README", "r"}});
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message(),
            "bad yt-dlp archive: no yt-dlp executable at the archive root");
  EXPECT_TRUE(fs::exists(dir_ / "out" / "README"));

  fs::remove_all(dir_ / "out");
  auto several = extract({{"yt-dlp", "x"}, {"yt-dlp_x86", "y"}});
  ASSERT_FALSE(several);
  EXPECT_EQ(several.error().message(), "bad yt-dlp archive: several yt-dlp executables");

  fs::remove_all(dir_ / "out");
  // a/b and a/./b name the same file, so the second write fails with an Io error rather than an
  // archive error.
  auto twice = extract({{"yt-dlp", "x"}, {"a/b", "1"}, {"a/./b", "2"}});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind(), YtdlpError::Kind::Io);
}

TEST_F(Archive, NonUtf8NamesAreCodePage437) {
  auto name = extract({{"yt-dlp\x81", "x"}});
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_EQ(*name, "yt-dlp\u00fc");
  EXPECT_TRUE(fs::exists(dir_ / "out" / "yt-dlp\u00fc"));
}

TEST_F(Archive, UnreadableArchives) {
  fs::create_directory(dir_ / "out");
  auto missing = extract_archive(dir_ / "none.zip", dir_ / "out");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), YtdlpError::Kind::Io);
  auto junk = extract_archive(dir_.write("junk.zip", "not a zip"), dir_ / "out");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().kind(), YtdlpError::Kind::Archive);
  // A damaged entry fails while it is copied.
  std::string zip = make_zip({{"yt-dlp", std::string(1000, 'q'), false, 0, true}});
  // The run of q bytes marks where the entry's data lies; changing one byte there leaves the
  // archive readable until that entry is copied.
  auto at = zip.find(std::string(50, 'q'));
  ASSERT_NE(at, std::string::npos);
  zip[at + 10] = 'r';
  auto damaged = extract_archive(dir_.write("bad.zip", zip), dir_ / "out");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind(), YtdlpError::Kind::Io);
}

}  // namespace
}  // namespace qmv::ytdlp
