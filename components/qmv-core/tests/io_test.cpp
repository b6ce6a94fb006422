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
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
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
}  // namespace qmv
