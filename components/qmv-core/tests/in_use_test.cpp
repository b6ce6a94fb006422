#include "qmv/core/in_use.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <gtest/gtest.h>

#include "qmv/test/refused_locks.hpp"
#include "qmv/test/temp_dir.hpp"

namespace qmv {
namespace {

using State = InUseLock::State;

FileHandle open_rw(const std::filesystem::path& path) {
  return FileHandle(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
}

// Only another holder means in use; whatever else keeps a lock from being
// had means that nobody can tell, never "in use" and never "free".
TEST(InUseLock, OnlyAnotherHolderMeansInUse) {
  test::TempDir dir;
  const auto path = dir / "clip.mp4.part.meta";
  FileHandle first = open_rw(path);
  ASSERT_TRUE(first);

  InUseLock held = InUseLock::take(first.fd());
  EXPECT_EQ(held.state(), State::held);
  // Its own descriptor: the caller's may close, the lock stays.
  first.close();
  FileHandle second = open_rw(path);
  EXPECT_EQ(InUseLock::take(second.fd()).state(), State::in_use);
  // Dropped with its holder.
  { InUseLock gone_with = std::move(held); }
  EXPECT_EQ(InUseLock::take(second.fd()).state(), State::held);

  // Removed after it was opened: whoever removed it held it then.
  FileHandle removed = open_rw(dir / "removed");
  ::unlink((dir / "removed").c_str());
  EXPECT_EQ(InUseLock::take(removed.fd()).state(), State::gone);

  for (int error : {ENOLCK, EOPNOTSUPP, EINVAL, EBADF, EIO}) {
    SCOPED_TRACE(error);
    test::locks_refused_with = error;
    const InUseLock refused = InUseLock::take(second.fd());
    test::locks_refused_with = 0;
    EXPECT_EQ(refused.state(), State::cannot_tell);
    EXPECT_EQ(refused.error().code, error);
    EXPECT_EQ(refused.fd(), -1);
  }
}

// A lock held across a fork stays with this process's work: the copy that
// runs another program takes none of it along.
TEST(InUseLock, NoProgramStartedLaterHoldsIt) {
  test::TempDir dir;
  FileHandle file = open_rw(dir / "f");
  InUseLock held = InUseLock::take(file.fd());
  ASSERT_TRUE(held.held());
  EXPECT_NE(::fcntl(held.fd(), F_GETFD) & FD_CLOEXEC, 0);
}

}  // namespace
}  // namespace qmv
