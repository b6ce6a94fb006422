// Writing, opening and removing files, in folders others may write to too.
#include "qmv/core/io.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qmv/test/temp_dir.hpp"

namespace qmv {
namespace {

namespace fs = std::filesystem;
using qmv::test::read_all;
using qmv::test::TempDir;

TEST(OpenRegular, RefusesLinksAndSpecialFilesWithoutWaiting) {
  TempDir dir;
  auto target = dir.write("target", "secret");
  fs::create_symlink(target, dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  fs::create_directory(dir / "folder");

  struct Case {
    const char* name;
    int flags;
  };
  for (auto c :
       {Case{"link", O_RDONLY}, Case{"link", O_WRONLY | O_TRUNC},
        Case{"dangling", O_WRONLY | O_CREAT}, Case{"fifo", O_RDONLY}, Case{"folder", O_RDONLY}}) {
    auto opened = open_regular(dir / c.name, c.flags);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_TRUE(is_foreign_file_error(opened.error())) << c.name << ": " << opened.error().text;
    EXPECT_FALSE(read_file(dir / c.name)) << c.name;
    EXPECT_FALSE(sync_file(dir / c.name)) << c.name;
  }
  EXPECT_EQ(read_all(target), "secret");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_EQ(read_file(target).value_or(""), "secret");
  EXPECT_EQ(sync_file(target).value_or(0), 6u);
}

// The loop over a write(2)-like call, as each way such a call can answer.
TEST(WriteLoop, TakesShortWritesAndSignalsAndStopsOnNothingTaken) {
  struct Case {
    const char* name;
    std::vector<long> answers;  // per call: bytes taken, or -errno
    int error;                  // 0: all written
    std::size_t calls;
  };
  for (const auto& c : {
           Case{"whole", {6}, 0, 1},
           Case{"short writes and a signal", {2, -EINTR, 1, 3}, 0, 4},
           // A call that takes nothing would be called again for ever.
           Case{"nothing taken", {2, 0, 4}, ENOSPC, 2},
           Case{"failure", {1, -EIO, 5}, EIO, 2},
       }) {
    std::string written;
    std::size_t calls = 0;
    auto result = write_fully("abcdef", [&](const char* bytes, std::size_t size) -> ssize_t {
      long answer = c.answers.at(calls++);
      if (answer < 0) {
        errno = static_cast<int>(-answer);
        return -1;
      }
      written.append(bytes, std::min(size, static_cast<std::size_t>(answer)));
      return answer;
    });
    EXPECT_EQ(calls, c.calls) << c.name;
    if (c.error == 0) {
      EXPECT_TRUE(result) << c.name;
      EXPECT_EQ(written, "abcdef") << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().code, c.error) << c.name;
    }
  }
}

TEST(PositionedIo, WritesAndReadsAtAnOffsetAndCountsWhatAFailingWriteLeft) {
  TempDir dir;
  auto path = dir.write("file", "abcdefgh");
  {
    auto file = open_regular(path, O_RDWR);
    ASSERT_TRUE(file);
    std::uint64_t offset = 3;
    ASSERT_TRUE(write_all_at(file->fd(), "XY", offset));
    EXPECT_EQ(offset, 5u);
    EXPECT_EQ(read_at(file->fd(), 2, 4).value_or(""), "cXYf");
    EXPECT_EQ(read_at(file->fd(), 6, 10).value_or(""), "gh");  // short only at the end
    EXPECT_EQ(::lseek(file->fd(), 0, SEEK_CUR), 0) << "the file position moved";
  }
  EXPECT_EQ(read_all(path), "abcXYfgh");

  // A file size limit takes the first bytes of a write and refuses the rest:
  // the offset must end where the file does. In a child, as the limit binds
  // the whole process.
  auto limited = dir / "limited";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{5, 5};
    int fd = ::open(limited.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    std::uint64_t offset = 0;
    auto w = write_all_at(fd, "12345678", offset);
    ::_exit(!w && w.error().code == EFBIG && offset == 5 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_all(limited), "12345");
}

TEST(RemoveFile, RemovesOnlyTheNameOfAFile) {
  TempDir dir;
  auto target = dir.write("target", "kept");
  dir.write("file", "gone");
  fs::create_symlink(target, dir / "link");
  fs::create_directory(dir / "empty folder");

  EXPECT_TRUE(remove_file(dir / "file"));
  EXPECT_TRUE(remove_file(dir / "missing"));
  EXPECT_TRUE(remove_file(dir / "link"));
  EXPECT_FALSE(remove_file(dir / "empty folder"));

  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "file")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
  EXPECT_EQ(read_all(target), "kept");
  EXPECT_TRUE(fs::is_directory(dir / "empty folder"));
}

}  // namespace
}  // namespace qmv
