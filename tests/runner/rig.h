// Helpers for the runner's end-to-end tests: profiles that steer the
// stand-in core, the stand-in tool's store, and looks at processes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support.h"

namespace zrig {

using namespace std::chrono_literals;
using ztest::ms;

std::string jsonQuote(const std::string& s);

// A profile whose "standin" member gives the core its record file, the
// shared events file and its steps (no steps: the default start line).
std::string coreProfile(const std::string& record, const std::string& events,
                        const std::optional<std::vector<std::string>>& steps);

// The usual start line, with its line feed.
inline const std::string startLine = "2026/01/01 00:00:00 [Warning] core: Xray 1.8.24 started\n";

// One broker with the stand-ins beside it and a store of its own.
struct rig {
  ztest::layout lay;
  ztest::tempDir store;
  ztest::session s;
  std::vector<std::string> profiles;
  std::vector<std::string> records;
  bool ownGroup = false;  // start the broker as the leader of a process group
  rig();
  // Ends the broker if it still runs, and any stand-in tool that was told to
  // hang and has outlived it (only when a test failed before its end).
  ~rig();
  rig(const rig&) = delete;
  rig& operator=(const rig&) = delete;
  std::string events() const;
  // Adds a profile; its position.
  std::size_t add(const std::optional<std::vector<std::string>>& steps);
  // Starts the broker with the store (and `env`) in its environment, through
  // `wrapper` (a command that execs it) if one is given.
  bool start(const std::vector<std::string>& env = {}, const std::vector<std::string>& wrapper = {});
  std::string key() const;      // this broker's dynamic-store key
  std::string keyFile() const;  // where the stand-in tool keeps it
  std::vector<std::string> eventLines() const;
  int queries() const;  // confirmation queries run so far
  // Waits (inotify) for the stand-in tool's first event line that begins
  // with `prefix` and returns it; nothing on timeout.
  std::optional<std::string> awaitEvent(const std::string& prefix, ms timeout) const;
};

// The record of a stand-in core: lines "name\tvalue" with this name.
std::vector<std::string> recordValues(const std::string& record, const std::string& name);

// Waits (inotify) until the file exists; false on timeout.
::testing::AssertionResult waitForFile(const std::string& path, ms timeout);
using ztest::waitGone;

// The directory of the private copies of the test broker `broker` (the
// file-copy build), in the place it was built with.
std::string copyDirOf(pid_t broker);

std::vector<pid_t> childrenOf(pid_t pid);
// The broker's watchdog: its child that runs the broker's own program
// (forked at its start, it never executed anything); -1 when it has none.
pid_t watchdogOf(pid_t broker);
// True when the broker's only child is its watchdog: everything that its
// runs started has ended and was collected.
bool onlyTheWatchdog(pid_t broker);
// A line of /proc/PID/status ("SigBlk", "Name", ...) without its name; empty
// when there is none.
std::string statusLine(pid_t pid, const std::string& name);
int openDescriptors(pid_t pid);
int threads(pid_t pid);

// The events on one file (inotify), taken as they come.
struct fileWatch {
  zguard::fd in;
};
fileWatch watchFile(const std::string& path, std::uint32_t mask);
// The next event's mask; 0 on timeout.
std::uint32_t nextEvent(fileWatch& w, ms timeout);

// Bytes the process has read so far, by any read call.
long long charsRead(pid_t pid);
// True when the process holds a descriptor of the file at `path` whose
// position stands at `size` or beyond.
bool readToEnd(pid_t pid, const std::string& path, long long size);

bool exists(const std::string& path);
double secondsSince(std::chrono::steady_clock::time_point t);

}  // namespace zrig
