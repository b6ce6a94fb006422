#include "qmv/fetch/write_behind.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

#include "qmv/core/io.hpp"
#include "qmv/test/temp_dir.hpp"

namespace qmv::fetch {
namespace {

constexpr std::uint64_t kMiB = 1u << 20;
constexpr std::uint64_t kPage = 4096;

// The page-cache state of a stretch of a file, from the cachestat system
// call (Linux 6.5), which the C library here does not wrap yet.
struct CacheState {
  std::uint64_t dirty = 0;      // pages not yet handed to the disk
  std::uint64_t writeback = 0;  // pages on their way to it
};

std::optional<CacheState> cache_state(int fd, std::uint64_t from, std::uint64_t len) {
  struct {
    std::uint64_t off, len;
  } range{from, len};
  struct {
    std::uint64_t cache, dirty, writeback, evicted, recently_evicted;
  } stat{};
  constexpr long kCachestat = 451;
  if (::syscall(kCachestat, fd, &range, &stat, 0) != 0) return std::nullopt;
  return CacheState{stat.dirty, stat.writeback};
}

void append(int fd, std::uint64_t& end, std::uint64_t bytes, WriteBehind& behind) {
  const std::string piece(64 * 1024, 'x');
  while (bytes > 0) {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, piece.size()));
    ASSERT_EQ(::pwrite(fd, piece.data(), n, static_cast<off_t>(end)), static_cast<ssize_t>(n));
    end += n;
    bytes -= n;
    behind.wrote(end);
  }
}

// What a download leaves waiting for the disk can only be seen on a file
// system with a page cache that reports it; elsewhere there is nothing to see.
class WriteBehindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct statfs fs {};
    ASSERT_EQ(::statfs(dir.path().c_str(), &fs), 0);
    constexpr long kTmpfs = 0x01021994;
    if (fs.f_type == kTmpfs) GTEST_SKIP() << "tmpfs keeps no data for a disk";
    auto probe = open_regular(dir / "probe", O_RDWR | O_CREAT);
    ASSERT_TRUE(probe);
    const std::string data(64 * 1024, 'p');
    ASSERT_TRUE(write_all(probe->fd(), data));
    auto before = cache_state(probe->fd(), 0, 0);
    if (!before || before->dirty == 0) GTEST_SKIP() << "dirty pages cannot be counted here";
  }

  qmv::test::TempDir dir;
};

TEST_F(WriteBehindTest, SendsEachStepToTheDiskAndWaitsForTheOneBeforeThePrevious) {
  struct Case {
    const char* name;
    std::uint64_t kept;     // bytes already in the file, from an earlier attempt
    std::uint64_t written;  // bytes this attempt adds
  };
  const Case cases[] = {
      {"from byte 0", 0, 5 * kMiB + 1000},
      {"continuing mid-page", 100'000, 5 * kMiB + 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = open_regular(dir / c.name, O_RDWR | O_CREAT);
    ASSERT_TRUE(file);
    const int fd = file->fd();
    if (c.kept > 0) {
      ASSERT_TRUE(write_all(fd, std::string(c.kept, 'k')));
      ASSERT_EQ(::fsync(fd), 0);
    }
    std::uint64_t end = c.kept;
    WriteBehind behind(fd, c.kept, kMiB);
    append(fd, end, c.written, behind);

    // Stretches end on whole steps of the file; the last one ends at `done`.
    const std::uint64_t boundaries = end / kMiB;
    const std::uint64_t done = boundaries * kMiB;
    auto total = cache_state(fd, 0, 0);
    ASSERT_TRUE(total);
    // Only the bytes after the last whole step may still wait for the disk.
    EXPECT_LE(total->dirty * kPage, end - done + kPage);
    // Handing a stretch to the disk waited for the one before the previous
    // to get there.
    const std::uint64_t waited = (boundaries - 2) * kMiB;
    auto oldest = cache_state(fd, c.kept, waited - c.kept);
    ASSERT_TRUE(oldest);
    EXPECT_EQ(oldest->dirty + oldest->writeback, 0u);
  }
}

}  // namespace
}  // namespace qmv::fetch
