// The broker's entry, in one straight sequence: the start state, the
// command line and the ticket, the watchdog and the signal task, the
// handshake, the location of the proxy core, and the profile loop.
#include "entry.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "child.h"
#include "control.h"
#include "handshake.h"
#include "launch.h"
#include "paths.h"
#include "quit.h"
#include "reason.h"
#include "run.h"
#include "settings.h"
#include "start_state.h"
#include "verify.h"
#include "watchdog.h"

namespace broker {
namespace {

// Descriptors 0, 1 and 2 are kept taken, so that nothing of the broker's own
// ever gets those numbers and is handed to a child as its standard streams.
void holdStandardDescriptors() {
  for (int n = 0; n <= 2; ++n) {
    if (::fcntl(n, F_GETFD) != -1 || errno != EBADF) continue;
    int d = ::open("/dev/null", O_RDWR);  // lowest free number: n itself
    if (d >= 0 && d != n) ::close(d);
  }
}

// The broker's profile runner: the core is verified again for every
// profile, and runs only while the watchdog is there to end it.
void runApproved(int conn, const std::string& xray, watchdog& dog, const zsync::latch& stop,
                 const std::string& profile) {
  // Without a watchdog no core runs, and no private copy of one is made.
  if (!watchdogAlive(dog)) {
    logRunEnded(reason::noWatchdog);
    return;
  }
  auto core = verify(xray, expectedXrayDigest(), stop);
  logRunEnded(core ? run(conn, stop, xray, *core, profile, dog) : core.Why);
}

// Connects, completes the handshake, locates the proxy core and serves
// profiles until the loop ends; why it ended.
reason connectAndServe(const arguments& args, const std::string& ticketDigest, quitState& q, watchdog& dog) {
  zguard::fd conn = connectLoopback(args.Port, q.LatchRead.N);
  if (!conn) return reason::connect;
  if (!attachConnection(q, conn.N)) return reason::signal;
  // On every way out the connection is shut down first, so that a read
  // still blocked in the line reader returns, and then closed.
  zguard::defer shut([&] {
    detachConnection(q);
    shutConnection(conn.N);
  });

  zlines::reader reader;
  auto listLine = handshake(conn.N, reader, ticketDigest, args.Commitment);
  if (!listLine) return listLine.Why;
  auto exe = startPath();
  if (!exe) return reason::startPath;
  auto xrayPath = xrayPathFor(*exe, startDirectory());
  if (!xrayPath) return reason::corePath;

  const int c = conn.N;
  profileRunner runner = [c, xray = *xrayPath, d = &dog](const zsync::latch& stop, const std::string& profile) {
    runApproved(c, xray, *d, stop, profile);
  };
  return serveProfiles(conn.N, reader, *listLine, runner, q.Given);
}

}  // namespace

int entry(int argc, char** argv) {
  try {
    // Whatever the broker inherited goes (an inherited ignored SIGCHLD, for
    // one, would let the system collect the broker's children behind its
    // back). Only the quit signals stay blocked, from here on in every task
    // (each inherits the mask), for the signal task to take with sigwait;
    // one that is already pending ends the broker like a later one.
    resetSignals(quitSignals());
    // Nor may the launcher's limits, timers, priority or mask reach a run
    // (SIGXFSZ in the copy of the core, SIGALRM while ready, a core dump of
    // a process that holds the profile's credentials, too few descriptors,
    // a low priority): every limit is set as for a daemon's clean start, the
    // timers cleared, the priority and mask set, before anything else is
    // done and while the broker has a single task. Its children inherit
    // them (posix_spawn cannot set limits in a child).
    resetLimits();
    resetPriorityAndMask();
    setTaskStacks(usualStack);
    // A write to a peer that has gone fails with an error instead, and so
    // does a write past a file size limit that could not be lifted (the run
    // then fails: no "ready", "idle").
    (void)::signal(SIGPIPE, SIG_IGN);
    (void)::signal(SIGXFSZ, SIG_IGN);
    holdStandardDescriptors();
    startDirectory();  // determined once, at start

    // A command line or ticket that is refused ends the broker before it has
    // started anything. Each way out says why in the system log, once.
    startLog();
    reason why = reason::resources;
    zguard::defer said([&] { logBrokerEnded(why); });
    auto args = parseArguments(argc, argv);
    if (!args) {
      why = args.Why;
      return 0;
    }
    auto ticketDigest = ticketDigestOf(args->TicketPath);
    if (!ticketDigest) {
      why = ticketDigest.Why;
      return 0;
    }

    // The watchdog is forked here, while the broker has a single task. It
    // ends with the broker's way out, after everything else; without it no
    // core ever runs.
    watchdog dog;
    (void)startWatchdog(dog);
    zguard::defer endDog([&] { endWatchdog(dog); });

    quitState q;
    startQuitTask(q);
    zguard::defer endQuit([&] { endQuitTask(q); });
    why = connectAndServe(*args, *ticketDigest, q, dog);
    // However the loop saw it, a quit signal ended the broker.
    if (zsync::given(q.Given)) why = reason::signal;
  } catch (...) {
    // A failed allocation or thread start ends the broker quietly too.
  }
  // A verification that a stop left behind in a read the system does not
  // end (a file system that never answers) is not waited for: everything
  // else has ended, and the process ends at once, without the exit handlers
  // and destructors of a return, which could pull the ground from under
  // that task should its read come back meanwhile. The system then ends its
  // last task.
  if (!verifyTasksEnded()) ::_exit(0);
  return 0;
}

}  // namespace broker
