// Internal declarations of the runner, the DNS override and the operating
// system steps they need.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "broker.h"

namespace broker {

// ---- starting children ------------------------------------------------
// How one child is started. The program is run by its absolute path, with
// no search of a command path. Only descriptors 0, 1 and 2 reach it; every
// signal has its default disposition there and the signal mask is empty.
struct childSetup {
  std::string Path;                              // the file executed
  std::vector<std::string> Argv;                 // Argv[0] is the program name
  std::optional<std::vector<std::string>> Env;   // none: the broker's own environment
  std::optional<std::string> Dir;                // none: the broker's working directory
  int In = -1, Out = -1, Err = -1;               // -1: the null device
  bool Suspended = false;                        // macOS: start stopped (see startCore)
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
// `mask`, for a process with a single task (entry.cpp; plain system calls
// only, so the forked watchdog uses it too).
void resetSignals(const sigset_t& mask);

// ---- the watchdog (watchdog.cpp) -----------------------------------------
// One small process per broker, so that no core outlives the broker, however
// the broker ends. It is forked at the broker's start, while the broker still
// has a single task, and never executes anything. It and the broker hold the
// two ends of one socket, the lifeline: the broker hands it each core right
// after the core's start (watchCore), and when it reads the end of the
// lifeline (the broker has gone) it ends every core it still holds (SIGTERM,
// SIGKILL 4 s later) through a handle that can only reach that core. It drops
// a core by itself when the core ends, so a run's end needs nothing of it. The
// broker ends and collects it at its own end (endWatchdog).
struct watchdog {
  pid_t Pid = -1;   // until it is collected
  zguard::fd Line;  // the broker's end of the lifeline; closed once the watchdog is lost
};

// Starts the watchdog; only while the broker has a single task. False when it
// could not be started: then no core is ever started.
bool startWatchdog(watchdog& w);

// Whether the watchdog is still there to take a core, without an exchange. A
// watchdog that has gone is lost for good, and no core is started then.
bool watchdogAlive(watchdog& w);

// Hands the core to the watchdog and waits for its answer: true once the
// watchdog watches the core's end. `core` must not have been collected and
// `ended` is its exit notifier (exitNotifier). False when the watchdog could
// not take it, or did not answer (then it is lost for good). One run at a
// time calls it.
bool watchCore(watchdog& w, pid_t core, int ended);

// At the broker's end: closes the lifeline, and collects the watchdog, which
// then ends at once (killed if it has not ended within a second).
void endWatchdog(watchdog& w);

// What the watchdog holds of one core, and its whole state. The places are
// few: runs do not overlap, so it holds the current core and at most one more
// whose end it has not yet taken.
inline constexpr int watchdogPlaces = 4;
struct heldCore {
  pid_t Pid = -1;    // -1: a free place
  int Handle = -1;   // Linux: the core's pidfd, as the broker passed it
  bool Ended = false;
};
struct watchState {
  int Line = -1;   // the watchdog's end of the lifeline
  int Queue = -1;  // macOS: the kqueue of the lifeline and the cores' exits
  heldCore Cores[watchdogPlaces];
};

// ---- platform_*.cpp ---------------------------------------------------
// A pipe whose two ends are close-on-exec.
bool makePipe(int fds[2]);

// A connected pair of local stream sockets, both ends close-on-exec.
bool makeSocketPair(int fds[2]);

// A descriptor that becomes readable when the child `pid` has ended; none
// when the system cannot give one.
zguard::fd exitNotifier(pid_t pid);

// The proxy core's environment: exactly three entries, in this order.
std::vector<std::string> prepare(const std::string& workDir);

// The polite stop: SIGTERM to the process id alone.
bool stopProcess(pid_t pid);

// Descriptors numbered at or above this are not open (taken before the
// watchdog's fork).
int descriptorLimit();

// The limit above from a list of the open descriptors: above the highest,
// so that a table size raised very high costs nothing, and a descriptor
// inherited above a lowered table size is closed as well, with a room of 16
// to spare; `tableSize` when the list is empty (it could not be had).
int descriptorLimitFrom(const std::vector<int>& open, int tableSize);

// In the watchdog: closes every descriptor from `lowest` up (below `limit` at
// least).
void closeFrom(int lowest, int limit);

// The descriptor that goes with a core to the watchdog: its exit notifier
// where that is an ordinary descriptor (a pidfd), or -1 (a kqueue cannot be
// passed; the watchdog makes its own registration).
int notifierToPass(int ended);

// The watchdog's own steps, made of plain system calls only:
// prepares the wait on the lifeline;
bool openWatch(watchState& s);
// takes the core `pid` into the free place `c`, with the descriptor that came
// with it (`passed`, or -1; closed when it is not kept): true once its end is
// watched;
bool holdCore(watchState& s, heldCore& c, pid_t pid, int passed);
// waits up to `ms` milliseconds (-1: no limit) for a core's end or (when
// `line`) the lifeline, marks the cores that have ended, and gives 1 when the
// lifeline is readable, 0 when not, -1 when it cannot wait;
int awaitWatch(watchState& s, bool line, int ms);
// sends `sig` to a held core, right after a wait found it not ended;
void signalHeld(const heldCore& c, int sig);
// releases a core's handle.
void releaseHeld(heldCore& c);

// Lets the verified core run: on macOS it was started suspended (startCore)
// and is resumed here; on Linux it already runs.
bool resumeCore(pid_t pid);

// Extra posix_spawn flags of the platform, and the one that starts a child
// stopped (macOS; unused on Linux).
short platformSpawnFlags();
short suspendedSpawnFlag();

// Adds the file actions that keep every descriptor above 2 from reaching
// the child, also those the broker inherited without close-on-exec; `keep`
// (if not -1) stays open until the exec, which closes it.
bool closeOthers(posix_spawn_file_actions_t& fa, int keep);

// Starts the proxy core described by `c` (whose Path is the xray path) so
// that exactly the verified file runs: on Linux the verified descriptor
// itself is executed; on macOS the child is started suspended and its image
// is compared with the verified file; it is returned still suspended when
// they match (resumeCore lets it run), otherwise killed and reaped before it
// ran anything.
std::optional<pid_t> startCore(childSetup c, const verifiedFile& exe);

// ---- run.cpp ------------------------------------------------------------
// The start-line rule for one line of the core's output (line feed and one
// carriage return before it already removed).
bool isStartLine(std::string_view line);

// The directory part of the xray path: everything before its last element,
// "/" for a file in the root.
std::string directoryOf(const std::string& path);

// ---- dns.cpp ------------------------------------------------------------
// The dynamic-store key of this broker process.
std::string dnsKey();

// The bytes written to the publishing tool, in one write.
std::string publishingInput(const std::string& key);

// An installed and confirmed DNS override: the writing end of the publishing
// tool's input (held by nobody else) and that process.
struct dnsOverride {
  zguard::fd Input;
  pid_t Pid = -1;
};

// Publishes and confirms the override through the tool at `tool`; nothing
// when it failed, and then no entry and no tool process remain.
std::optional<dnsOverride> setupDNS(const std::string& tool);
inline std::optional<dnsOverride> setupDNS() { return setupDNS(scutilPath()); }

// Removes the override: closes the tool's input and waits for its end; a
// tool that has not ended 4 s later is killed (which ends its temporary key
// as well) and collected.
void restoreDNS(dnsOverride& o);

// The confirmation schedule.
inline constexpr int dnsQueries = 12;
inline constexpr int dnsPauseMs = 90;
// A query that has not ended after this long is killed and counts as not
// confirmed; the tool answers in milliseconds, and one that hangs must not
// hold the run (and the broker) forever.
inline constexpr auto dnsQueryLimit = std::chrono::seconds(1);
inline constexpr auto dnsToolEndLimit = std::chrono::seconds(4);

}  // namespace broker
