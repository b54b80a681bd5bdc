// The proxy core during one run: how it is invoked, its process handle
// (signalled by the termination step, collected by the output watcher), the
// output watcher, the feeding task and the termination step.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "child.h"
#include "guard.h"
#include "sync.h"
#include "verify.h"

namespace broker {

// The core gets SIGKILL this long after SIGTERM.
inline constexpr auto killAfter = std::chrono::seconds(4);

// The proxy core's environment: exactly three entries, in this order.
std::vector<std::string> coreEnvironment(const std::string& workDir);

// The core's invocation: the xray path as program and name, "run -config
// stdin:", its directory as working directory, the environment of coreEnvironment,
// and a process group of its own, which it leads.
childSetup coreInvocation(const std::string& xrayPath);

// The core's process, shared by the watcher (which collects the exit) and
// the termination step (which signals it). Both act only under the lock, and
// nothing is signalled once the exit has been collected, so a process id
// that the system has reused is never signalled. No wait that can block is
// made under the lock.
struct coreProcess {
  std::mutex M;
  pid_t Pid = -1;
  bool Reaped = false;
};

// The output watcher: reads the core's output `out` (offering `started` for
// each start line) and collects the core's exit as soon as its exit notifier
// `ended` reports it, whatever the output does; then waits for `fed` and
// gives `exited`, its last act.
void watchOutput(zguard::fd out, int ended, coreProcess& proc, const zsync::notice& started,
                 const zsync::latch& fed, const zsync::latch& exited);

// The feeding task: writes the profile into the core's input `in` until all
// is written, the core stops reading, or the core has ended (`ended`
// readable), whatever else may still hold the input.
void feedCore(int in, int ended, const std::string& profile);

// The termination step: SIGTERM, and SIGKILL if the core is still there 4
// seconds later. Returns once the watcher has given `exited`.
void terminateCore(coreProcess& proc, const zsync::latch& exited);

// ---- core_linux.cpp / core_darwin.cpp: what differs ---------------------

// Starts the proxy core described by `c` (whose Path is the xray path) so
// that exactly the verified file runs: on Linux the verified descriptor
// itself is executed; on macOS the child is started suspended and its image
// is compared with the verified file; it is returned still suspended when
// they match (resumeCore lets it run), otherwise killed and reaped before it
// ran anything.
std::optional<pid_t> startCore(childSetup c, const verifiedFile& exe);

// Lets the verified core run: on macOS it was started suspended (startCore)
// and is resumed here; on Linux it already runs.
bool resumeCore(pid_t pid);

}  // namespace broker
