// The proxy core during one run: its invocation, the output watcher that
// collects its exit, the feeding task and the termination step.
#include "core.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "io.h"
#include "output.h"
#include "paths.h"

namespace broker {

using namespace std::chrono_literals;

namespace {

// After the core's end its output is read on only this long: whatever
// still holds it then (a process the core left behind) cannot hold the run.
constexpr auto drainTime = 300ms;

// The core leads its own process group: the signal goes to the whole group
// (and to the core itself, should it have left the group).
void signalCore(coreProcess& p, int sig) {
  std::lock_guard<std::mutex> lock(p.M);
  if (p.Reaped) return;
  if (sig == SIGTERM) {
    stopProcess(p.Pid);
  } else if (!signalGroup(p.Pid, sig)) {
    ::kill(p.Pid, sig);
  }
}

// Collects the core's exit: waits, without the lock, for the exit notifier
// `ended` and then until a wait reports that the core has ended (a stopped
// core is not ended), then, under the lock, kills what the core left in its
// process group (the group's number is the core's until it is collected)
// and collects the core without waiting. So nothing the core started in its
// group outlives the run. A core that is no longer the broker's child
// (ECHILD) counts as collected: it is never signalled again.
void collectCore(coreProcess& p, int ended) {
  {
    std::lock_guard<std::mutex> lock(p.M);
    if (p.Reaped) return;
  }
  pollfd f{ended, POLLIN, 0};
  (void)zio::waitUntil(&f, 1, std::nullopt);  // a failed wait falls through to waitid, which waits
  for (;;) {
    siginfo_t info{};
    int r = zio::uninterrupted([&] { return ::waitid(P_PID, static_cast<id_t>(p.Pid), &info, WEXITED | WNOWAIT); });
    if (r == 0 && info.si_code != CLD_EXITED && info.si_code != CLD_KILLED && info.si_code != CLD_DUMPED) continue;
    std::lock_guard<std::mutex> lock(p.M);
    if (r == 0) {
      (void)::kill(-p.Pid, SIGKILL);
      int st = 0;
      const pid_t w = zio::uninterrupted([&] { return ::waitpid(p.Pid, &st, WNOHANG); });
      if (w == 0) continue;  // not collectable yet: wait again
    }
    p.Reaped = true;
    return;
  }
}

// Reads the core's output and collects its exit as soon as the exit
// notifier `ended` reports it, whatever the output does; after the exit
// the output is read on for the drain time at most.
void followOutput(int out, int ended, coreProcess& proc, const zsync::notice& started) {
  outputLines lines;
  bool open = true, collected = false;
  zsync::clock::time_point drainEnd;
  while (open || !collected) {
    pollfd f[2] = {{open ? out : -1, POLLIN, 0}, {collected ? -1 : ended, POLLIN, 0}};
    std::optional<zsync::clock::time_point> until;
    if (collected) until = drainEnd;
    if (zio::waitUntil(f, 2, until) <= 0) return;  // the drain time is over (or waiting failed)
    if (f[1].revents != 0) {
      collectCore(proc, ended);
      collected = true;
      drainEnd = zsync::clock::now() + drainTime;
    }
    if (f[0].revents != 0 && !readOutput(lines, out, started)) open = false;
  }
}

}  // namespace

std::vector<std::string> coreEnvironment(const std::string& workDir) {
  return {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=/var/empty", "XRAY_LOCATION_ASSET=" + workDir};
}

childSetup coreInvocation(const std::string& xrayPath) {
  const std::string dir = directoryOf(xrayPath);
  childSetup c;
  c.Path = xrayPath;
  c.Argv = {xrayPath, "run", "-config", "stdin:"};
  c.Dir = dir;
  c.Env = coreEnvironment(dir);
  c.OwnGroup = true;
  return c;
}

void watchOutput(zguard::fd out, int ended, coreProcess& proc, const zsync::notice& started,
                 const zsync::latch& fed, const zsync::latch& exited) {
  try {
    followOutput(out.N, ended, proc, started);
  } catch (...) {
    // Without its line buffer the output goes unread; the exit is still
    // collected below.
  }
  try {
    collectCore(proc, ended);
    out.reset();
    // Once the core has ended the feeding stops too.
    zsync::await(fed);
    zsync::give(exited);
  } catch (...) {
    // Only a failing lock could throw here; nothing is left to do then.
  }
}

void feedCore(int in, int ended, const std::string& profile) {
  int flags = ::fcntl(in, F_GETFL);
  if (flags < 0 || ::fcntl(in, F_SETFL, flags | O_NONBLOCK) != 0) return;
  // Non-blocking, so that a core that stops reading holds the write only
  // until it ends.
  (void)zio::writeAll(in, profile, zio::never, ended);
}

void terminateCore(coreProcess& proc, const zsync::latch& exited) {
  if (zsync::given(exited)) return;
  signalCore(proc, SIGTERM);
  if (zsync::waitFirst({zsync::onLatch(exited)}, zsync::clock::now() + killAfter) == 0) return;
  signalCore(proc, SIGKILL);
  zsync::await(exited);
}

}  // namespace broker
