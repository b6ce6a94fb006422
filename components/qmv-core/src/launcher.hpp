#pragma once

#include <sys/types.h>

#include <expected>

#include "child.hpp"

// The one thread that makes every child, and the guard it keeps.
namespace qmv::detail {

// Makes a child that runs the plan, announced to the guard; the child's id,
// or errno. The caller reaps it, after release_group.
std::expected<pid_t, int> start_child(const ChildPlan& plan);

// Tells the guard that a child's group is dead. Called after the group was
// killed and before its leader is reaped: until then the id cannot name
// another group. Never waits for the guard.
void release_group(pid_t group);

}  // namespace qmv::detail
