// What differs between macOS and Linux, and only that: platform_darwin.cpp
// and its Linux twin platform_linux.cpp implement each of these.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "child.h"
#include "guard.h"
#include "process.h"
#include "verify.h"
#include "watchdog.h"

namespace broker {

// The path the program was started under, as given to exec (possibly
// relative, not resolved through symbolic links).
std::optional<std::string> startPath();

// A pipe whose two ends are close-on-exec.
bool makePipe(int fds[2]);

// A connected pair of local stream sockets, both ends close-on-exec.
bool makeSocketPair(int fds[2]);

// A descriptor that becomes readable when the child `pid` has ended
// (lib/process.h).
using zproc::exitNotifier;

// Gives the tasks started from now on a stack of `size` bytes, whatever the
// stack limit was when the program started (glibc takes its default from
// that limit, so a tiny inherited limit would leave every task a tiny
// stack; macOS's default does not depend on it).
void setTaskStacks(std::size_t size);

// The system's most descriptors per process, which a descriptor limit
// cannot exceed (Linux: fs.nr_open; macOS: kern.maxfilesperproc); none when
// it cannot be read.
std::optional<std::uint64_t> descriptorCeiling();

// Whether the opened file carries an access list that grants beyond its
// mode bits (or that cannot be told): posixAccessListExtends over the
// file's attribute (Linux), extendedAccessListExtends over its extended
// list (macOS).
bool accessListExtends(int fd);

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

// Lets the verified core run: on macOS it was started suspended (startCore)
// and is resumed here; on Linux it already runs.
bool resumeCore(pid_t pid);

// ---- the watchdog's platform steps --------------------------------------
// Descriptors numbered at or above this are not open (taken before the
// watchdog's fork).
int descriptorLimit();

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
// sends `sig` to a held process alone, right after a wait found it not
// ended;
void signalHeld(const heldCore& c, int sig);
// releases a core's handle.
void releaseHeld(heldCore& c);

}  // namespace broker
