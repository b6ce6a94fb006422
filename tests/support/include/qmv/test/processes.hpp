#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <vector>

// What tests need to know about processes, read from /proc.
namespace qmv::test {

// Whether the process has left the process table or ended as a zombie: a
// killed process that nobody has reaped yet (a grandchild whose adopter
// reaps it later) counts as gone.
bool process_gone(pid_t pid);

// Waits until process_gone, for at most limit: a kill is delivered
// asynchronously, and a busy machine may show the process for a moment.
bool process_gone_within(pid_t pid, std::chrono::milliseconds limit);

// Whether the process is stopped (by a signal or a tracer).
bool process_stopped(pid_t pid);

// When the process started, in clock ticks since boot; none once it is gone.
std::optional<unsigned long long> start_ticks(pid_t pid);
// The boot clock now, in the same ticks.
unsigned long long boot_ticks();

// How many times the process went to sleep of its own accord (voluntary
// context switches); -1 once it is gone.
long sleeps(pid_t pid);

// The live processes whose parent is parent.
std::vector<pid_t> child_processes(pid_t parent);

// Waits up to limit for a live child of this process that is none of
// known; -1 when none shows up.
pid_t new_child(const std::vector<pid_t>& known,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace qmv::test
