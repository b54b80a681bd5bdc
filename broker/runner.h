// Internal declarations of the runner, the DNS override and the operating
// system steps they need.
#pragma once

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

// ---- the watchdog -------------------------------------------------------
// A small process forked beside each core, so that no core outlives the
// broker, however the broker ends. It holds the only reading end of the
// lifeline, whose writing end only the broker holds: when it reads the end
// of the lifeline (the broker has gone), it ends the core (SIGTERM, SIGKILL
// 4 s later) through a handle that can only reach that core. It ends by
// itself when the core ends; the broker collects it.
struct watchdog {
  pid_t Pid = -1;
  zguard::fd Lifeline;  // the broker's (writing) end
};

// Starts the watchdog of `core`, which must not have been collected; `ended`
// is the core's exit notifier (exitNotifier). Returns once the watchdog
// watches the core's end; nothing when it could not be started or armed.
std::optional<watchdog> startWatchdog(pid_t core, int ended);

// Ends and collects the watchdog; only once the core has been collected, or
// before it ran.
void endWatchdog(watchdog& w);

// ---- platform_*.cpp ---------------------------------------------------
// A pipe whose two ends are close-on-exec.
bool makePipe(int fds[2]);

// A descriptor that becomes readable when the child `pid` has ended; none
// when the system cannot give one.
zguard::fd exitNotifier(pid_t pid);

// The proxy core's environment: exactly three entries, in this order.
std::vector<std::string> prepare(const std::string& workDir);

// The polite stop: SIGTERM to the process id alone.
bool stopProcess(pid_t pid);

// Descriptors numbered at or above this are not open (taken before a fork).
int descriptorLimit();

// In the forked watchdog, where only async-signal-safe calls may be made:
// closes every descriptor from `lowest` up (below `limit` at least).
void closeFrom(int lowest, int limit);

// Whether a forked child holds the exit notifier as well (a pidfd is an
// ordinary descriptor; a kqueue is not inherited through fork).
bool exitNotifierInherited();

// In the watchdog: a descriptor that becomes readable when `core` has ended.
// `inherited` is the broker's exit notifier of it as the watchdog holds it,
// or -1. -1 when the core's end cannot be watched (or it has ended already).
int watchExitInChild(pid_t core, int inherited);

// In the watchdog: sends `sig` to the core through `notifier` (what
// watchExitInChild gave), right after the caller found it not yet ended.
void signalFromWatchdog(int notifier, pid_t core, int sig);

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
