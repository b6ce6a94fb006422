/*
 * Tests the yt-dlp version store: parsing and ordering version numbers, reading and writing the
 * installed.json marker, listing version folders under a root, and removing folders by pruning or
 * discarding. The Installed fixture builds each folder layout in a fresh temporary root, runs
 * list_installed on it, and hands that listing to prune_versions together with the numbers of the
 * version just installed. The last test kills a pruning child process at random moments and checks
 * that no listed runnable version is missing any of its files.
 */
#include "qmv/ytdlp/versions.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <random>
#include <thread>

#include "qmv/test/temp_dir.hpp"

namespace qmv::ytdlp {
namespace {

namespace fs = std::filesystem;

// parse_version takes only decimal parts joined by single dots. Leading zeros are read as numbers
// and every part must fit in 64 bits. Anything else, surrounding whitespace included, gives an
// empty result.
TEST(ParseVersion, DotSeparatedDecimalNumbersOnly) {
  EXPECT_EQ(parse_version("2025.06.30"), (VersionNumbers{2025, 6, 30}));
  EXPECT_EQ(parse_version("01.2"), (VersionNumbers{1, 2}));
  EXPECT_EQ(parse_version("7"), (VersionNumbers{7}));
  // 18446744073709551615 is the largest 64-bit unsigned value, so one more (listed below)
  // overflows and is rejected.
  EXPECT_EQ(parse_version("18446744073709551615"), (VersionNumbers{18446744073709551615u}));
  for (const char* bad : {"", ".1", "1.", "1..2", "+1", "-1", " 1", "1 ", "1.2.beta", "1\n",
                          "18446744073709551616", "a"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
  auto err = check_version("v1");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "invalid yt-dlp manifest: bad version v1");
}

// compare_version_parts is true only when the first list orders after the second. Parts are
// compared as numbers from the left, so 1.10 is after 1.2.0. With an equal prefix, the longer list
// is the later one, so 1.2.0 is after 1.2. Leading zeros make no difference, and a missing first
// list gives false.
TEST(CompareVersionParts, TrueOnlyWhenTheManifestIsBelowTheGuard) {
  auto v = [](const char* t) { return *parse_version(t); };
  EXPECT_TRUE(compare_version_parts(v("1.2.0"), v("1.2")));
  EXPECT_TRUE(compare_version_parts(v("1.10"), v("1.2.0")));
  EXPECT_TRUE(compare_version_parts(v("2025.07.01"), v("2025.06.30")));
  EXPECT_FALSE(compare_version_parts(v("01.2"), v("1.2")));
  EXPECT_FALSE(compare_version_parts(v("1.2"), v("1.2.0")));
  EXPECT_FALSE(compare_version_parts(std::nullopt, v("1")));
}

// parse_marker accepts an object holding one "exe" string among other keys, with trailing
// whitespace, or an array of exactly one string. It rejects a repeated "exe", trailing text, a
// non-string, and any name that is a path, ".", "..", empty or holds a NUL.
TEST(Marker, CompactJsonAndTolerantReading) {
  EXPECT_EQ(marker_json(Marker{"yt-dlp"}), R"({"exe":"yt-dlp"})");
  EXPECT_EQ(marker_json(Marker{"a\"b"}), R"({"exe":"a\"b"})");
  EXPECT_EQ(parse_marker(R"({"x":1,"exe":"y"} )"
                         "\r\n")
                ->exe,
            "y");
  EXPECT_EQ(parse_marker(R"(["y"])")->exe, "y");
  for (const char* bad :
       {R"({})", R"({"exe":1})", R"({"exe":"a","exe":"b"})", R"({"exe":"a"} x)", R"(["a","b"])", "",
        // The executable is a plain name inside its folder.
        R"({"exe":"/bin/true"})", R"({"exe":"../x"})", R"(["../x"])", R"({"exe":"bin/yt-dlp"})",
        R"({"exe":".."})", R"({"exe":"."})", R"({"exe":""})", R"({"exe":"a\u0000b"})"}) {
    EXPECT_FALSE(parse_marker(bad)) << bad;
  }
}

class Installed : public ::testing::Test {
 protected:
  // A version folder; with an executable when exe is given.
  void add(const std::string& name, const std::string& marker, bool with_exe = true) {
    fs::create_directories(dir_ / name);
    // With an empty marker no installed.json is written, so the folder counts as not installed.
    if (!marker.empty()) dir_.write(name + "/installed.json", marker);
    if (with_exe) dir_.write(name + "/yt-dlp", "x");
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  qmv::test::TempDir dir_;
};

// A folder is listed when its name parses as a version and it holds installed.json, even if the
// marker is unreadable or names no file; such entries get no executable. That lists five of the
// seven folders here, ordered {2,1}, {2,0}, {1,10}, {1,2}, {1,2}. The folders 3.0 and 1.2.beta and
// the plain files are skipped.
TEST_F(Installed, ListsMarkedVersionFoldersNewestFirst) {
  const std::string marker = R"({"exe":"yt-dlp"})";
  add("1.2", marker);
  add("01.2", marker);
  add("1.10", marker);
  add("2.0", R"({"exe":"missing"})");
  add("2.1", "not json");
  add("3.0", "");  // no installed.json: not installed
  add("1.2.beta", marker);
  dir_.write(".newest", "1.10");
  dir_.write(".lock", "");
  dir_.write("4.0", "a file, not a folder");

  auto listing = list_installed(dir_.path());
  ASSERT_TRUE(listing) << listing.error().message();
  ASSERT_EQ(listing->size(), 5u);
  EXPECT_EQ((*listing)[0].numbers, (VersionNumbers{2, 1}));
  EXPECT_FALSE((*listing)[0].executable);
  EXPECT_EQ((*listing)[1].numbers, (VersionNumbers{2, 0}));
  EXPECT_FALSE((*listing)[1].executable);
  EXPECT_EQ((*listing)[2].numbers, (VersionNumbers{1, 10}));
  EXPECT_EQ((*listing)[2].executable, dir_ / "1.10" / "yt-dlp");
  EXPECT_EQ((*listing)[3].numbers, (VersionNumbers{1, 2}));
  EXPECT_EQ((*listing)[4].numbers, (VersionNumbers{1, 2}));
  EXPECT_TRUE((*listing)[4].executable);

  // A root that does not exist is an Io error, not an empty listing.
  auto missing = list_installed(dir_ / "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), YtdlpError::Kind::Io);
}

TEST_F(Installed, AnExecutableOutsideItsVersionFolderIsNeverListed) {
  // Both names point at files that exist; neither lies in its own folder.
  add("5.0", R"({"exe":"/bin/true"})");
  add("4.0", R"({"exe":"../5.0/yt-dlp"})");
  auto listing = list_installed(dir_.path());
  ASSERT_TRUE(listing) << listing.error().message();
  ASSERT_EQ(listing->size(), 2u);
  EXPECT_FALSE((*listing)[0].executable);
  EXPECT_FALSE((*listing)[1].executable);
}

// The listing holds 2.0, 2.00 and 1.0. The newest other version is {2,0}, so both folders with
// those numbers stay, along with the new 3.0. 1.0 is removed, while names that are not versions
// stay untouched.
TEST_F(Installed, PruneKeepsTheNewAndTheNewestOtherVersion) {
  const std::string marker = R"({"exe":"yt-dlp"})";
  add("1.0", marker);   // A
  add("2.0", marker);   // B
  add("2.00", marker);  // same numbers as B
  add("notes", "");
  add("1.2.beta", "");
  dir_.write(".newest", "2.0");
  auto listing = *list_installed(dir_.path());
  add("3.0", marker);  // C, installed after the listing
  prune_versions(dir_.path(), {3, 0}, listing);
  EXPECT_EQ(names(),
            (std::vector<std::string>{".newest", "1.2.beta", "2.0", "2.00", "3.0", "notes"}));
}

// Version-named folders missing from the listing are removed as well; here only the new version
// survives.
TEST_F(Installed, PruneWithOnlyTheNewVersionListedRemovesEveryOther) {
  add("3.0", R"({"exe":"yt-dlp"})");
  add("1.0", "");  // an unlisted, half-installed folder
  auto listing = *list_installed(dir_.path());
  prune_versions(dir_.path(), {3, 0}, listing);
  EXPECT_EQ(names(), (std::vector<std::string>{"3.0"}));
}

TEST_F(Installed, DiscardLeftoversAreNeitherListedNorKept) {
  const std::string marker = R"({"exe":"yt-dlp"})";
  add("3.0", marker);
  // What a kill during an earlier removal leaves: marker and executable of a
  // build whose other files are gone.
  add(".discard-2.0", marker);
  add(".discard-1.0", "", false);
  auto listing = *list_installed(dir_.path());
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0].numbers, (VersionNumbers{3, 0}));

  remove_discarded(dir_.path());
  EXPECT_EQ(names(), (std::vector<std::string>{"3.0"}));

  // The prune also clears discard leftovers, and keeps 1.0 as the newest other listed version.
  add(".discard-2.0", marker);
  add("1.0", marker);
  prune_versions(dir_.path(), {3, 0}, *list_installed(dir_.path()));
  EXPECT_EQ(names(), (std::vector<std::string>{"1.0", "3.0"}));

  // A folder of a discarded version's name that is in the way is replaced.
  add(".discard-1.0", marker);
  // After the call, neither 1.0 nor the .discard-1.0 that stood in its way remains.
  ASSERT_TRUE(discard_folder(dir_ / "1.0"));
  EXPECT_EQ(names(), (std::vector<std::string>{"3.0"}));

  // Only what a discard renamed goes: the rest of the name is a version text.
  add(".discard-notes", "", false);
  add(".discard-1.2.beta", "", false);
  add(".discard-", "", false);
  dir_.write(".discard-2.0.txt", "a user's file");
  remove_discarded(dir_.path());
  prune_versions(dir_.path(), {3, 0}, *list_installed(dir_.path()));
  EXPECT_EQ(names(), (std::vector<std::string>{".discard-", ".discard-1.2.beta", ".discard-2.0.txt",
                                               ".discard-notes", "3.0"}));
}

// A prune killed at a random moment never leaves a version listed as
// runnable with any of its files missing.
TEST_F(Installed, AKilledPruneLeavesNoPartialBuildListedAsRunnable) {
  constexpr int kFiles = 400;
  const std::string marker = R"({"exe":"yt-dlp"})";
  // A fixed seed makes the kill times the same on every run.
  std::mt19937 random(20261216);
  for (int round = 0; round < 30; ++round) {
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    for (const char* version : {"1.0", "2.0", "3.0"}) {
      add(version, marker);
      for (int i = 0; i < kFiles; ++i)
        dir_.write(std::string(version) + "/_internal/lib" + std::to_string(i) + ".so", "x");
    }
    // Listed before the install of 3.0: 3.0 and 1.0, so 2.0 is the one to go.
    auto full = *list_installed(dir_.path());
    // full is newest first (3.0, 2.0, 1.0); taking entries 0 and 2 makes 1.0 the newest other
    // version, so 2.0 is the one pruned.
    const std::vector<InstalledVersion> listing{full[0], full[2]};
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The prune runs in a forked child so that SIGKILL can stop it partway without stopping the
    // test.
    if (child == 0) {
      // _exit ends the child without running destructors or atexit handlers of the copied test
      // state.
      prune_versions(dir_.path(), {3, 0}, listing);
      ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
    ::kill(child, SIGKILL);
    int status = 0;
    // Reaping the child ensures the prune has stopped before the folders are examined.
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    auto after = list_installed(dir_.path());
    ASSERT_TRUE(after) << after.error().message();
    for (const auto& v : *after) {
      if (!v.executable) continue;
      auto folder = v.executable->parent_path();
      auto count =
          std::distance(fs::directory_iterator(folder / "_internal"), fs::directory_iterator());
      // Every runnable version must still hold all of its files.
      EXPECT_EQ(count, kFiles) << folder << " in round " << round;
    }
    // The next prune clears what the killed one left.
    prune_versions(dir_.path(), {3, 0}, listing);
    // A complete prune must leave exactly the new version and the kept older one.
    EXPECT_EQ(names(), (std::vector<std::string>{"1.0", "3.0"})) << "round " << round;
  }
}

}  // namespace
}  // namespace qmv::ytdlp
