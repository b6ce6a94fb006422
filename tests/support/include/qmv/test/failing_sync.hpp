#pragma once

#include <atomic>

// A failing disk's folder sync. A test program that uses the switch below
// takes in this fixture's fsync, which stands in front of the C library's.
namespace qmv::test {

// While set, every fsync of a folder fails with EIO.
extern std::atomic<bool> folder_sync_fails;

}  // namespace qmv::test
