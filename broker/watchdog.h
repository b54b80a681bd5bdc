// The watchdog: one small process per broker, so that no core or publishing
// tool outlives the broker, however the broker ends. It is forked once the command line and
// the ticket are accepted, while the broker still has a single task, and
// never executes anything. It and the broker hold the two ends of one
// socket, the lifeline: the broker hands it each child right after the
// child's start (watchChild), and when it reads the end of the lifeline (the
// broker has gone) it ends every child it still holds (SIGTERM, SIGKILL 4 s
// later) through a handle that can only reach that child. It drops a child
// by itself when the child ends, so a run's end needs nothing of it. The broker ends and
// collects it at its own end (endWatchdog).
#pragma once

#include <sys/types.h>

#include <vector>

#include "guard.h"

namespace broker {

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

// Hands a child (the core, or the publishing tool) to the watchdog and
// waits for its answer: true once the watchdog watches its end. `child` must
// not have been collected and `ended` is its exit notifier (exitNotifier).
// False when the watchdog could not take it, or did not answer (then it is
// lost for good). One run at a time calls it.
bool watchChild(watchdog& w, pid_t child, int ended);

// At the broker's end: closes the lifeline, and collects the watchdog, which
// then ends at once (killed if it has not ended within a second).
void endWatchdog(watchdog& w);

// The limit above which no descriptor is open, from a list of the open
// descriptors (descriptorLimit on macOS): above the highest, so that a table
// size raised very high costs nothing and a descriptor inherited above a
// lowered table size is closed as well, with a room of 16 to spare;
// `tableSize` when the list is empty (it could not be had).
int descriptorLimitFrom(const std::vector<int>& open, int tableSize);

// What the watchdog holds of one process (a core, a publishing tool), and its
// whole state. The places are few: runs do not overlap, so it holds the
// current run's core and tool, and at most those of the run before, whose
// ends it has not yet taken.
inline constexpr int watchdogPlaces = 4;
struct heldChild {
  pid_t Pid = -1;   // -1: a free place
  int Handle = -1;  // Linux: the child's pidfd, as the broker passed it
  bool Ended = false;
  bool Leader = false;  // it leads a process group of its own (a core)
};
struct watchState {
  int Line = -1;   // the watchdog's end of the lifeline
  int Queue = -1;  // macOS: the kqueue of the lifeline and the children's exits
  heldChild Held[watchdogPlaces];
};

// ---- watchdog_linux.cpp / watchdog_darwin.cpp: what differs -------------

// Descriptors numbered at or above this are not open (taken before the
// watchdog's fork).
int descriptorLimit();

// The flags of the lifeline's receive: a descriptor received is
// close-on-exec like every other (the watchdog executes nothing anyway);
// where the system has no such flag, 0.
int receiveFlags();

// The descriptor that goes with a child to the watchdog: its exit notifier
// where that is an ordinary descriptor (a pidfd), or -1 (a kqueue cannot be
// passed; the watchdog makes its own registration).
int notifierToPass(int ended);

// The watchdog's own steps, made of plain system calls only:
// closes every descriptor from `lowest` up (below `limit` at least);
void closeFrom(int lowest, int limit);
// prepares the wait on the lifeline;
bool openWatch(watchState& s);
// takes the child `pid` into the free place `c`, with the descriptor that came
// with it (`passed`, or -1; closed when it is not kept): true once its end is
// watched;
bool holdChild(watchState& s, heldChild& c, pid_t pid, int passed);
// waits up to `ms` milliseconds (-1: no limit) for a child's end or (when
// `line`) the lifeline, marks the children that have ended, and gives 1 when the
// lifeline is readable, 0 when not, -1 when it cannot wait. An interruption
// gives 0, nothing ready: every caller loops and takes what is left of its
// deadline (zio::millisUntil); the macOS wait is a kevent, which
// zio::waitUntil cannot do;
int awaitWatch(watchState& s, bool line, int ms);
// sends `sig` to a held process alone, right after a wait found it not
// ended;
void signalHeld(const heldChild& c, int sig);
// releases a child's handle.
void releaseHeld(heldChild& c);

}  // namespace broker
