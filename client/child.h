// The children the library starts (the broker of the plain launcher, the
// probe): by absolute path, in a process group of their own, in "/", with
// only descriptors 0, 1 and 2, every signal at its default and none
// blocked, and exactly the environment given.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace zclient {

struct childSetup {
  std::vector<std::string> Argv;  // Argv[0] is the absolute path executed
  std::vector<std::string> Env;
  int In = -1, Out = -1;          // -1: the null device (standard error always is)
};

// The process id, or nothing (errno set) when it could not be started.
std::optional<pid_t> startChild(const childSetup& c);

// Kills the child and what it leads (its group, while the child is not
// collected the group's number is its own) and collects it; the wait
// status.
int killAndCollect(pid_t pid);

// A wait status as the interface gives it: the exit status, or minus the
// signal that ended the process.
int exitValue(int status);

// ---- child_linux.cpp / child_darwin.cpp: what differs -------------------

// Extra posix_spawn flags, and the file actions that keep every descriptor
// above 2 from reaching the child (those the application opened without
// close-on-exec too).
short spawnFlags();
bool closeOthers(posix_spawn_file_actions_t& fa);

}  // namespace zclient
