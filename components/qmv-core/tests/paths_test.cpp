/*
 * Checks the path helpers on real folders, each test in its own TempDir. absolute_path resolves a
 * relative path against the current folder by text alone, and candidate_name builds numbered
 * variants of a name. One parameterised suite runs place_file and place_with_placeholder through
 * the same checks: neither may replace anything already under the final name. A forked writer
 * killed at random moments shows that place_file never leaves an empty final file. place_unique
 * walks the numbered candidates until it finds a free name.
 */
#include "qmv/core/paths.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "qmv/test/temp_dir.hpp"

namespace qmv {
namespace {

namespace fs = std::filesystem;
using qmv::test::read_all;
using qmv::test::TempDir;

// Normalising works on the text only. "a/../b" becomes cwd/b, "/.." stays "/" because nothing lies
// above the root, and the trailing slash of "./a/./b/" is kept.
TEST(AbsolutePath, NormalisesByTextAgainstTheCurrentFolder) {
  const fs::path cwd = fs::current_path();
  struct Case {
    fs::path in;
    fs::path out;
  };
  const Case cases[] = {
      {"a/../b", cwd / "b"}, {"./a/./b/", cwd / "a/b/"}, {"/x/y/../../z", "/z"},
      {"/..", "/"},          {"b", cwd / "b"},
  };
  for (const auto& c : cases) {
    auto r = absolute_path(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.out) << c.in;
  }
  auto empty = absolute_path("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "cannot make an empty path absolute");
}

TEST(CandidateName, Table) {
  struct Case {
    const char* path;
    std::uint32_t n;
    const char* out;
  };
  // The " (n)" goes before the last extension only: "archive.tar.gz" with n = 1 gives "archive.tar
  // (1).gz". n = 0 returns the path as given. A name without an extension, or one that starts with
  // a dot such as ".hidden", gets the suffix at its end.
  const Case cases[] = {
      {"/d/movie.mp4", 0, "/d/movie.mp4"},       {"/d/movie.mp4", 1, "/d/movie (1).mp4"},
      {"/d/movie.mp4", 12, "/d/movie (12).mp4"}, {"/d/archive.tar.gz", 1, "/d/archive.tar (1).gz"},
      {"/d/notes", 1, "/d/notes (1)"},           {"/d/.hidden", 2, "/d/.hidden (2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(candidate_name(c.path, c.n), fs::path(c.out)) << c.path;
}

using Place = std::expected<void, IoError> (*)(const fs::path&, const fs::path&);

// Pairs a readable name with the placing function under test, so both placing functions share one
// body of checks.
struct PlaceWay {
  const char* name;
  Place place;
};

// gtest finds PrintTo by argument-dependent lookup, so failure output shows the way's name instead
// of raw bytes.
void PrintTo(const PlaceWay& way, std::ostream* out) {
  *out << way.name;
}

class Placing : public ::testing::TestWithParam<PlaceWay> {};

TEST_P(Placing, MovesOnlyOntoAFreeName) {
  const Place place = GetParam().place;
  TempDir dir;
  auto src = dir.write("clip.part", "media");

  // Every kind of name holder counts as taken and stays as it was.
  dir.write("file.mp4", "old");
  fs::create_symlink(dir / "nowhere", dir / "dangling.mp4");
  fs::create_directory(dir / "folder.mp4");
  // A regular file, a dangling link and an empty folder must all count as taken and fail with
  // EEXIST. The source must keep its bytes each time.
  for (const char* taken : {"file.mp4", "dangling.mp4", "folder.mp4"}) {
    auto r = place(src, dir / taken);
    ASSERT_FALSE(r) << taken;
    EXPECT_EQ(r.error().code, EEXIST) << taken;
    EXPECT_EQ(read_all(src), "media") << taken;
  }
  // The dangling link must not have been followed: its target "nowhere" is still not created.
  EXPECT_EQ(read_all(dir / "file.mp4"), "old");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_TRUE(fs::is_empty(dir / "folder.mp4"));

  // Once the name is free the move succeeds, and the source name is gone.
  ASSERT_TRUE(place(src, dir / "clip.mp4"));
  EXPECT_EQ(read_all(dir / "clip.mp4"), "media");
  EXPECT_FALSE(fs::exists(src));

  // A failed move leaves nothing under the final name.
  auto missing = place(dir / "missing.part", dir / "out.mp4");
  // A missing source reports ENOENT. symlink_status is used so that even a leftover link or
  // placeholder under out.mp4 would count as left behind.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "out.mp4")));
}

// The name generator makes the test names end in "atomic" and "placeholder".
INSTANTIATE_TEST_SUITE_P(Ways, Placing,
                         ::testing::Values(PlaceWay{"atomic", &place_file},
                                           PlaceWay{"placeholder", &place_with_placeholder}),
                         [](const auto& info) { return std::string(info.param.name); });

// A process that writes partial files and places them under numbered final
// names, one after the other, is killed at a random moment: each name holds
// either nothing or the whole file, never an empty one.
TEST(Placing, AKillNeverLeavesAnEmptyFinalFile) {
  // A fixed seed gives the same sequence of kill delays on every run, so a failing round can be
  // repeated.
  std::mt19937 random(20261216);
  const std::string content = "complete media";
  for (int round = 0; round < 40; ++round) {
    TempDir dir;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child loops until it is killed: it writes a complete part, then places it as "clip
      // n.mp4". Exit codes 2 and 3 mark a failed write or a failed place. The parent asserts that
      // the child ended by a signal, so either exit fails the round.
      for (unsigned n = 0;; ++n) {
        const fs::path part = dir / "clip.part";
        int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || !write_all(fd, content) || ::close(fd) != 0) ::_exit(2);
        if (!place_file(part, dir / ("clip " + std::to_string(n) + ".mp4"))) ::_exit(3);
      }
    }
    // The delay falls between 500 and 20499 microseconds, so the kill lands at varied points of a
    // write or a move.
    std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 20000));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;

    // Only .mp4 names are checked. clip.part may legitimately be cut short by the kill.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (entry.path().extension() != ".mp4") continue;
      EXPECT_EQ(read_all(entry.path()), content) << entry.path() << " in round " << round;
    }
  }
}

TEST(PlaceUnique, TakesTheFirstFreeNameAndReplacesNothing) {
  qmv::test::TempDir dir;
  // The two files and the dangling link fill n = 0, 1 and 2, so the first free candidate is "video
  // (3).mp4".
  auto src = dir.write("work/video.mp4", "media");
  dir.write("video.mp4", "old");
  dir.write("video (1).mp4", "old 1");
  fs::create_symlink(dir / "nowhere", dir / "video (2).mp4");
  auto r = place_unique(src, dir / "video.mp4");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, dir / "video (3).mp4");
  EXPECT_EQ(qmv::test::read_all(*r), "media");
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(qmv::test::read_all(dir / "video.mp4"), "old");
  EXPECT_EQ(qmv::test::read_all(dir / "video (1).mp4"), "old 1");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));

  // With a missing source, no name is taken: the error carries the system text and code, and
  // nothing appears under gone.mp4.
  auto missing = place_unique(dir / "work/gone.mp4", dir / "gone.mp4");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "gone.mp4")));
}

}  // namespace
}  // namespace qmv
