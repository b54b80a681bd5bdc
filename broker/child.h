// Child processes: starting one with exactly what it may inherit, collecting
// it (with or without a limit), killing it, the polite stop, and the signal
// state that the broker and its watchdog start from (the rest of the start
// state: start_state.h).
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "guard.h"
#include "process.h"

namespace broker {

// How one child is started. The program is run by its absolute path, with
// no search of a command path. Only descriptors 0, 1 and 2 reach it; every
// signal has its default disposition there and the signal mask is empty.
struct childSetup {
  std::string Path;                             // the file executed
  std::vector<std::string> Argv;                // Argv[0] is the program name
  std::optional<std::vector<std::string>> Env;  // none: the broker's own environment
  std::optional<std::string> Dir;               // none: the broker's working directory
  int In = -1, Out = -1, Err = -1;              // -1: the null device
  bool Suspended = false;                       // macOS: start stopped (see startCore)
  bool OwnGroup = false;  // it leads a new process group (the core: signals reach all it starts)
  int Keep = -1;  // a close-on-exec descriptor that must stay open until the exec
};

// Starts the child; the process id, or nothing when it could not be started
// (the error of the exec itself included).
std::optional<pid_t> spawnChild(const childSetup& c);

// Collects the exit of a child, retrying interruptions; the wait status.
// Nothing when it is no longer the broker's to collect (ECHILD): it is gone
// and must never be signalled afterwards.
std::optional<int> reapChild(pid_t pid);

// Kills a child that has not been collected yet (so its process id is still
// its own), with whatever is in the process group it leads if it leads one
// (the core), and collects it. A child that leads no group has no group of
// its number: that number is its own process id.
void killChild(pid_t pid);

// Sends `sig` to the process group that `leader` leads; only while the
// leader has not been collected, so that the group's number is still its own
// (plain system calls only: the watchdog uses it too). False when the leader
// is no longer in that group, so that it did not get the signal itself.
bool signalGroup(pid_t leader, int sig);

// The polite stop of the core: SIGTERM to its whole process group (and to
// the core itself, should it have left the group).
bool stopProcess(pid_t pid);

// How a wait for a child ended.
struct childEnd {
  bool Ended = false;         // collected, or no longer the broker's (gone)
  std::optional<int> Status;  // the wait status, when it was collected
};

// Waits up to `limit` (or until `deadline`) for the child to end and
// collects its exit; not Ended when it is still running then (it is not
// collected, and is still the broker's to kill). The wait also ends, the
// child not collected, as soon as `abandon` (if not -1) is readable.
// Without an exit notifier it waits without a limit.
childEnd reapWithin(pid_t pid, std::chrono::milliseconds limit);
childEnd reapWithin(pid_t pid, std::chrono::steady_clock::time_point deadline, int abandon = -1);

// A descriptor that becomes readable when the child `pid` has ended
// (lib/process.h, which has its own twins).
using zproc::exitNotifier;

// Every signal disposition back to its default and the signal mask set to
// `mask`, for a process with a single task (plain system calls only, so the
// forked watchdog uses it too).
void resetSignals(const sigset_t& mask);

// ---- child_linux.cpp / child_darwin.cpp: what differs -------------------

// The system's extra posix_spawn flags, and the one that starts a child
// stopped (macOS; unused on Linux).
short spawnFlags();
short suspendedSpawnFlag();

// Adds the file actions that keep every descriptor above 2 from reaching
// the child, also those the broker inherited without close-on-exec; `keep`
// (if not -1) stays open until the exec, which closes it.
bool closeOthers(posix_spawn_file_actions_t& fa, int keep);

}  // namespace broker
