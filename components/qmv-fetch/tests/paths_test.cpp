#include "qmv/fetch/paths.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "qmv/test/refused_locks.hpp"
#include "qmv/test/temp_dir.hpp"

namespace qmv::fetch {
namespace {

namespace fs = std::filesystem;
using qmv::test::TempDir;

void put(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(MapNameChar, ReplacesForbiddenAndControlCharacters) {
  for (char32_t c : {U'"', U'*', U'/', U':', U'<', U'>', U'?', U'\\', U'|', char32_t{0},
                     char32_t{0x1F}, char32_t{0x7F}, char32_t{0x85}, char32_t{0x9F}})
    EXPECT_EQ(map_name_char(c), U'_') << static_cast<unsigned>(c);
  for (char32_t c : {U' ', U'a', U'.', U'~', char32_t{0xA0}, U'é', U'日', char32_t{0x1F600}})
    EXPECT_EQ(map_name_char(c), c) << static_cast<unsigned>(c);
}

TEST(SanitizeFileName, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a:b*c?.mp4", "a_b_c_.mp4"},
      {"\"<>|/\\.mp4", "______.mp4"},
      {"tab\there\nnl\x7f.mp3", "tab_here_nl_.mp3"},
      {"x\xc2\x85y\xc2\x9f.mp4", "x_y_.mp4"},  // C1 controls
      {"   lead.mp4", "lead.mp4"},
      {"\xe3\x80\x80 wide space.mp4\xe3\x80\x80", "wide space.mp4"},
      {"trail. . ..", "trail"},
      {"name.mp4 . ", "name.mp4"},
      {"", "download"},
      {"...", "download"},
      {" . . ", "download"},
      {"con.mp4", "_con.mp4"},
      {"Lpt3.txt", "_Lpt3.txt"},
      {"aux", "_aux"},
      {"NUL.tar.gz", "_NUL.tar.gz"},
      {"prn .mp4", "_prn .mp4"},
      {"com9", "_com9"},
      {"COM0.mp4", "COM0.mp4"},
      {"LPT0", "LPT0"},
      {"COM10.mp4", "COM10.mp4"},
      {"console.mp4", "console.mp4"},
      {"日本語 タイトル.webm", "日本語 タイトル.webm"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
}

TEST(SanitizeFileName, LongNamesAreCut) {
  // Keeps an extension of up to 16 bytes.
  auto r = sanitize_file_name(std::string(296, 'a') + ".mp4");
  EXPECT_EQ(r.size(), 220u);
  EXPECT_TRUE(r.ends_with(".mp4"));
  EXPECT_EQ(r, std::string(216, 'a') + ".mp4");

  std::string ext16 = "." + std::string(15, 'e');
  r = sanitize_file_name(std::string(300, 'b') + ext16);
  EXPECT_EQ(r, std::string(204, 'b') + ext16);

  // A 20-byte tail is no extension: a plain cut.
  r = sanitize_file_name(std::string(280, 'c') + "." + std::string(19, 'x'));
  EXPECT_EQ(r, std::string(220, 'c'));

  // A leading dot is no extension either.
  r = sanitize_file_name("." + std::string(300, 'd'));
  EXPECT_EQ(r, "." + std::string(219, 'd'));

  // Three-byte characters: 216 / 3 = 72, so the cut falls on a boundary...
  std::string kana;
  for (int i = 0; i < 100; ++i) kana += "\xe3\x81\x82";
  r = sanitize_file_name(kana + ".mp4");
  EXPECT_EQ(r.size(), 216u + 4);
  // ...and one byte later it would split one: the cut moves back.
  r = sanitize_file_name("x" + kana + ".mp4");
  EXPECT_EQ(r, "x" + kana.substr(0, 213) + ".mp4");
  EXPECT_EQ(r.size(), 218u);

  // Dots and spaces left at the cut go, then the extension comes back.
  r = sanitize_file_name(std::string(214, 'f') + " .  " + std::string(100, 'g') + ".mp4");
  EXPECT_EQ(r, std::string(214, 'f') + ".mp4");

  // The device-name rule sees the cut name.
  r = sanitize_file_name("con." + std::string(300, 'h'));
  EXPECT_EQ(r, "_con." + std::string(216, 'h'));
}

TEST(SuffixHelpers, AppendWithoutReplacingTheExtension) {
  EXPECT_EQ(part_path("/d/clip.mp4"), fs::path("/d/clip.mp4.part"));
  EXPECT_EQ(audio_part_path("/d/clip.mp4"), fs::path("/d/clip.mp4.audio.part"));
  EXPECT_EQ(meta_path(part_path("/d/clip.mp4")), fs::path("/d/clip.mp4.part.meta"));
  EXPECT_EQ(with_suffix("/d/clip.mp4", "x"), fs::path("/d/clip.mp4x"));
}

TEST(NormalizeOutput, SanitisesAndMakesAbsolute) {
  auto cwd = fs::current_path();
  struct Case {
    std::string in;
    fs::path out;
  };
  const Case cases[] = {
      {"/d/a:b.mp4", "/d/a_b.mp4"},
      {"/d/sub/../con.mp4", "/d/_con.mp4"},
      {"rel/clip.mp4", cwd / "rel/clip.mp4"},
      {"clip.mp4", cwd / "clip.mp4"},
      {"/d/clip.mp4/", "/d/clip.mp4"},
      {"/d/clip.mp4/.", "/d/clip.mp4"},
      {"/d/ .mp4. ", "/d/.mp4"},
      {"/d/...", "/d/download"},
  };
  for (const auto& c : cases) {
    auto r = normalize_output(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.out) << c.in;
  }
  for (const char* bad : {"", "/", "//", "/d/..", "..", "."}) {
    auto r = normalize_output(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid request: output has no file name") << bad;
  }
}

class ReserveTest : public ::testing::Test {
 protected:
  fs::path out(std::string_view name) const { return fs::canonical(dir_.path()) / name; }
  TempDir dir_;
};

TEST_F(ReserveTest, SecondDownloadOfTheSameNameGetsTheNextCandidate) {
  auto a = reserve_output(out("video.mp4"));
  auto b = reserve_output(out("video.mp4"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->path(), out("video.mp4"));
  EXPECT_EQ(b->path(), out("video (1).mp4"));
  EXPECT_EQ(part_path(b->path()), out("video (1).mp4.part"));
  a = reserve_output(out("other.mp4"));  // releases video.mp4
  auto c = reserve_output(out("video.mp4"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->path(), out("video.mp4"));
}

TEST_F(ReserveTest, ReleaseFreesTheNames) {
  auto a = reserve_output(out("v.mp4"));
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->held());
  release_reservation(*a);
  EXPECT_FALSE(a->held());
  release_reservation(*a);  // twice is harmless
  auto b = reserve_output(out("v.mp4"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->path(), out("v.mp4"));
}

TEST_F(ReserveTest, SameFolderNamedDifferentlyGivesTheSameKeys) {
  fs::create_directory(dir_ / "Sub");
  fs::create_symlink(dir_ / "Sub", dir_ / "alias");
  auto a = reserve_output(out("Sub/Clip.MP4"));
  ASSERT_TRUE(a);
  auto b = reserve_output(out("alias/clip.mp4"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->path(), out("alias/clip (1).mp4"));
  auto keys = registry_keys("/D/Ä", "/x/ÄB.part", "/x/İ.audio.part");
  EXPECT_EQ(keys.first, "/d/ä/äb.part");
  EXPECT_EQ(keys.second, "/d/ä/i\xcc\x87.audio.part");
}

TEST_F(ReserveTest, LeftoversDecideWhetherAPartialNameIsFree) {
  // Side-file locks of downloads that run elsewhere (another instance on
  // the same folder): a lock of its own open file is another process's.
  std::vector<FileHandle> running;
  struct Case {
    const char* what;
    std::function<void(const fs::path& part)> make;
    bool reused;
    // The file system: 0 where it gives locks, else the errno of every lock.
    int locks_refused = 0;
    // It gives exclusive locks on files open for writing only, as NFS.
    bool locks_need_write = false;
  };
  const Case cases[] = {
      {"part with our side file",
       [](const fs::path& p) {
         put(p, "abc");
         put(meta_path(p), "qmv-fetch 1\nhttp://a/\n\n5\n");
       },
       true},
      {"part with our side file that a running download holds",
       [&running](const fs::path& p) {
         put(p, "abc");
         put(meta_path(p), "qmv-fetch 1\nhttp://a/\n\n5\n");
         FileHandle meta(::open(meta_path(p).c_str(), O_RDONLY | O_CLOEXEC));
         ASSERT_EQ(::flock(meta.fd(), LOCK_EX | LOCK_NB), 0);
         running.push_back(std::move(meta));
       },
       false},
      {"empty side file", [](const fs::path& p) { put(meta_path(p), ""); }, true},
      {"side file holding a beginning of the marker",
       [](const fs::path& p) { put(meta_path(p), "qmv-fet"); }, true},
      {"part without a side file", [](const fs::path& p) { put(p, "abc"); }, false},
      {"side file of someone else", [](const fs::path& p) { put(meta_path(p), "qmv-fetch 2\n"); },
       false},
      {"dangling link as the part",
       [](const fs::path& p) { fs::create_symlink("/nonexistent/elsewhere", p); }, false},
      {"dangling link as the part, beside our side file",
       [](const fs::path& p) {
         fs::create_symlink("/nonexistent/elsewhere", p);
         put(meta_path(p), "qmv-fetch 1\n");
       },
       false},
      {"link to our side file",
       [](const fs::path& p) {
         put(p.parent_path() / "real.meta", "qmv-fetch 1\n");
         fs::create_symlink(p.parent_path() / "real.meta", meta_path(p));
       },
       false},
      {"FIFO as the side file",
       [](const fs::path& p) { ASSERT_EQ(::mkfifo(meta_path(p).c_str(), 0644), 0); }, false},
      {"folder as the side file", [](const fs::path& p) { fs::create_directory(meta_path(p)); },
       false},
      // Where no lock can be had, a leftover may be another instance's
      // running download: a free name is taken instead.
      {"nothing there, where no lock can be had", [](const fs::path&) {}, true, ENOLCK},
      {"part with our side file, where no lock can be had",
       [](const fs::path& p) {
         put(p, "abc");
         put(meta_path(p), "qmv-fetch 1\nhttp://a/\n\n5\n");
       },
       false, ENOLCK},
      {"our side file alone, where locks are not supported",
       [](const fs::path& p) { put(meta_path(p), "qmv-fetch 1\n"); }, false, EOPNOTSUPP},
      {"part with our side file, where exclusive locks need a file open for writing",
       [](const fs::path& p) {
         put(p, "abc");
         put(meta_path(p), "qmv-fetch 1\nhttp://a/\n\n5\n");
       },
       true, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto folder = fs::canonical(dir.path());
    c.make(part_path(folder / "video.mp4"));
    qmv::test::locks_refused_with = c.locks_refused;
    qmv::test::exclusive_locks_need_write = c.locks_need_write;
    auto r = reserve_output(folder / "video.mp4");
    qmv::test::locks_refused_with = 0;
    qmv::test::exclusive_locks_need_write = false;
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->path(), folder / (c.reused ? "video.mp4" : "video (1).mp4"));
  }
}

TEST_F(ReserveTest, AnAudioLeftoverMovesTheNameToo) {
  put(audio_part_path(out("a.mp4")), "x");
  auto r = reserve_output(out("a.mp4"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path(), out("a (1).mp4"));
}

TEST_F(ReserveTest, AFinishedFileDoesNotMoveThePartialNames) {
  put(out("a.mp4"), "x");
  auto r = reserve_output(out("a.mp4"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path(), out("a.mp4"));
}

TEST_F(ReserveTest, AMissingFolderFails) {
  auto r = reserve_output(out("missing/a.mp4"));
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<FetchError::Io>());
  EXPECT_EQ(r.error().get_if<FetchError::Io>()->path, out("missing"));
}

TEST_F(ReserveTest, ConcurrentReservationsNeverShareAName) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 25;
  std::mutex mu;
  std::vector<fs::path> all;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // Hold two at once while others reserve, then let them go.
        auto a = reserve_output(out("same.mp4"));
        auto b = reserve_output(out("same.mp4"));
        ASSERT_TRUE(a && b);
        std::lock_guard lock(mu);
        all.push_back(a->path());
        all.push_back(b->path());
        EXPECT_NE(a->path(), b->path());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(all.size(), std::size_t{kThreads * kRounds * 2});

  // Names held at one moment are all different.
  std::vector<Reservation> held;
  std::vector<std::thread> takers;
  std::mutex held_mu;
  for (int t = 0; t < kThreads; ++t) {
    takers.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        auto r = reserve_output(out("same.mp4"));
        ASSERT_TRUE(r);
        std::lock_guard lock(held_mu);
        held.push_back(std::move(*r));
      }
    });
  }
  for (auto& t : takers) t.join();
  std::set<fs::path> distinct;
  for (const auto& r : held) distinct.insert(r.path());
  EXPECT_EQ(distinct.size(), held.size());
  EXPECT_TRUE(distinct.contains(out("same.mp4")));
  EXPECT_TRUE(distinct.contains(out("same (63).mp4")));
}

TEST(PathExists, SeesDanglingLinks) {
  TempDir dir;
  fs::create_symlink(dir / "nowhere", dir / "link");
  EXPECT_EQ(path_exists(dir / "link"), true);
  EXPECT_EQ(path_exists(dir / "nowhere"), false);
  dir.write("file", "x");
  auto r = path_exists(dir / "file/below");  // a file where a folder must be
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), (dir / "file/below").string() + ": Not a directory (os error 20)");
}

TEST(CreateUnique, TakesTheFirstFreeName) {
  TempDir dir;
  auto src = dir.write("video.mp4.part", "media");
  dir.write("video.mp4", "old");
  dir.write("video (1).mp4", "old");
  fs::create_symlink(dir / "nowhere", dir / "video (2).mp4");
  auto r = create_unique(src, dir / "video.mp4");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, dir / "video (3).mp4");
  EXPECT_EQ(qmv::test::read_all(*r), "media");
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(qmv::test::read_all(dir / "video.mp4"), "old");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));

  auto fresh = dir.write("x.part", "y");
  r = create_unique(fresh, dir / "x.mp4");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, dir / "x.mp4");
}

TEST(CreateUnique, AFailedRenameLeavesNoPlaceholder) {
  TempDir dir;
  auto r = create_unique(dir / "missing.part", dir / "out.mp4");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            (dir / "out.mp4").string() + ": No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir / "out.mp4"));

  dir.write("plain", "x");
  auto src = dir.write("a.part", "data");
  r = create_unique(src, dir / "plain/out.mp4");
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::exists(src));
}

TEST(RemoveWithMeta, RemovesBothAndIgnoresErrors) {
  TempDir dir;
  auto part = dir.write("a.part", "x");
  dir.write("a.part.meta", "qmv-fetch 1\n");
  remove_with_meta(part);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(meta_path(part)));
  remove_with_meta(part);  // nothing left: no error
  auto target = dir.write("target", "keep");
  fs::create_symlink(target, dir / "b.part");
  remove_with_meta(dir / "b.part");
  EXPECT_EQ(qmv::test::read_all(target), "keep");
  EXPECT_FALSE(fs::is_symlink(dir / "b.part"));
  // Only files go: an empty folder of that name stays.
  fs::create_directory(dir / "c.part");
  fs::create_directory(dir / "c.part.meta");
  remove_with_meta(dir / "c.part");
  EXPECT_TRUE(fs::is_directory(dir / "c.part"));
  EXPECT_TRUE(fs::is_directory(dir / "c.part.meta"));
}

}  // namespace
}  // namespace qmv::fetch
