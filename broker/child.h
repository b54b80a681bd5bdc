// Child processes: starting one with exactly what it may inherit, collecting
// it (with or without a limit), killing it, the polite stop, and the signal
// state that the broker and its watchdog start from.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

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
// its own) and collects it.
void killChild(pid_t pid);

// The polite stop: SIGTERM to the process id alone.
bool stopProcess(pid_t pid);

// How a wait for a child ended.
struct childEnd {
  bool Ended = false;         // collected, or no longer the broker's (gone)
  std::optional<int> Status;  // the wait status, when it was collected
};

// Waits up to `limit` for the child to end and collects its exit; not
// Ended when it is still running then (it is not collected, and is still
// the broker's to kill). Without an exit notifier it waits without a limit.
childEnd reapWithin(pid_t pid, std::chrono::milliseconds limit);

// Every signal disposition back to its default and the signal mask set to
// `mask`, for a process with a single task (plain system calls only, so the
// forked watchdog uses it too).
void resetSignals(const sigset_t& mask);

}  // namespace broker
