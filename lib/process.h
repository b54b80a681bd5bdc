// The children a program starts: the descriptor that tells a child's end
// and the collection of its exit. The end is told without collecting it, so
// that until the collection the child's process id (and the group it may
// lead) is still its own to signal.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <optional>

#include "guard.h"

namespace zproc {

// A descriptor that becomes readable when the child `pid` has ended; none
// when the system cannot give one (process_linux: a pidfd;
// process_darwin: a kqueue, which children do not inherit).
zguard::fd exitNotifier(pid_t pid);

// Sets the spawn attributes so that the child starts with every signal at
// its default disposition and none blocked, and with `flags` besides
// (POSIX_SPAWN_SETPGROUP: leading a process group of its own). False when
// the system refused one of them.
bool cleanSignals(posix_spawnattr_t& attr, short flags);

// Collects the exit of a child, retrying interruptions; the wait status.
// Nothing when it is no longer the caller's to collect (ECHILD): it is gone
// and must never be signalled afterwards.
std::optional<int> collect(pid_t pid);

}  // namespace zproc
