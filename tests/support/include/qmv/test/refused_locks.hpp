#pragma once

#include <atomic>

// A file system that gives no locks, as a network mount whose lock service
// does not answer. A test program that uses the switch below takes in this
// fixture's flock, which stands in front of the C library's.
namespace qmv::test {

// While not 0, every flock of this process fails with this errno.
extern std::atomic<int> locks_refused_with;
// While set, an exclusive flock of a file open for reading only fails with
// EBADF, as on NFS, where such locks are byte-range locks underneath.
extern std::atomic<bool> exclusive_locks_need_write;

}  // namespace qmv::test
