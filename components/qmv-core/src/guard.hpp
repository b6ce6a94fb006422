#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <vector>

#include "child.hpp"
#include "fd.hpp"

// The app's side of the guard: the program that kills every child's process
// group once the app has gone (see guard/main.cpp and guard_protocol.hpp).
namespace qmv::detail {

// Sent by a child about itself before it runs its program: its group's id
// with a pidfd of itself. Never waits; false when the guard could not take
// it. Safe in a child that shares the app's memory.
QMV_CHILD_CODE bool announce_group(int channel);

// A live child's process group, as the launcher keeps it.
struct LiveGroup {
  pid_t id;
  // Started while no guard could run: its leader ends with the app by the
  // kernel's parent-death signal alone, SIGKILL, instead of stopping.
  bool killed_with_app;
};

// The guard in charge, for one launcher, whose thread alone starts and
// replaces it; the caller serialises every call.
class Guard {
 public:
  // stack: room for the go-between's and the guard's frames until the
  // guard runs its program.
  Guard(char* stack, std::size_t stack_size) : stack_(stack), stack_size_(stack_size) {}

  // The one place the guard is looked after: started before the first
  // child; replaced once it has ended (killed from outside) or once it
  // could not take a message at once (stopped, frozen, starved). The
  // replacement is told every live group, one of this process's unreaped
  // children each, before the old guard is killed; killed before its end of
  // the channel closes, the old one never acts. 0, or the errno of a
  // failed start (the old guard then stays in charge).
  int keep(const std::vector<LiveGroup>& live);

  // Tells the guard that a group was killed. Never waits: a guard that
  // cannot take it at once is marked for replacement.
  void release(pid_t group);

  // A child could not announce itself.
  void missed() { unusable_ = true; }

  // Whether keep has something to do.
  bool needs_care() const;

  // The channel children announce themselves on; -1 before the first start.
  int channel() const { return channel_.get(); }
  // A pidfd of the guard, readable once it has ended; -1 before the first start.
  int pidfd() const { return pidfd_.get(); }

  // In a copy made by fork: the guard must see its channel end when this
  // process ends, whatever the copy does. Takes no lock.
  void abandon_in_copy();

 private:
  struct Started {
    Fd channel;
    Fd pidfd;
  };
  int start(Started& out);

  char* stack_;
  std::size_t stack_size_;
  Fd channel_;
  Fd pidfd_;
  bool unusable_ = false;
  std::atomic<int> channel_number_{-1};
};

}  // namespace qmv::detail
