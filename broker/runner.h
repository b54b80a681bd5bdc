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
std::optional<int> reapChild(pid_t pid);

// Kills a child that has not been collected yet (so its process id is still
// its own) and collects it.
void killChild(pid_t pid);

// Waits up to `limit` for the child to end and collects its exit (the wait
// status); nothing when it is still running then (it is not collected).
// Without an exit notifier it waits without a limit.
std::optional<int> reapWithin(pid_t pid, std::chrono::milliseconds limit);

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
// itself is executed; on macOS the child is started suspended, its image is
// compared with the verified file and it is resumed only if they match,
// otherwise killed and reaped before it ran anything.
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
