#include "qmv/core/paths.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include "qmv/test/temp_dir.hpp"

namespace qmv {
namespace {

namespace fs = std::filesystem;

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
  const Case cases[] = {
      {"/d/movie.mp4", 0, "/d/movie.mp4"},       {"/d/movie.mp4", 1, "/d/movie (1).mp4"},
      {"/d/movie.mp4", 12, "/d/movie (12).mp4"}, {"/d/archive.tar.gz", 1, "/d/archive.tar (1).gz"},
      {"/d/notes", 1, "/d/notes (1)"},           {"/d/.hidden", 2, "/d/.hidden (2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(candidate_name(c.path, c.n), fs::path(c.out)) << c.path;
}

TEST(PlaceUnique, TakesTheFirstFreeNameAndReplacesNothing) {
  qmv::test::TempDir dir;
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

  auto missing = place_unique(dir / "work/gone.mp4", dir / "gone.mp4");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "gone.mp4")));
}

}  // namespace
}  // namespace qmv
