// One run of an approved profile: the core started and handed to the
// watchdog, its two tasks, the start limit, the DNS override, "ready", and
// the way out.
#include "run.h"

#include <chrono>
#include <thread>

#include "child.h"
#include "cloexec.h"
#include "core.h"
#include "dns.h"
#include "lines.h"

namespace broker {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view readyLine = "ready";

// The core's standard streams: one pipe for its output and error, one for
// its input.
struct corePipes {
  zguard::fd OutRead, OutWrite, InRead, InWrite;
};

bool makeCorePipes(corePipes& p) {
  int fds[2];
  if (!zcloexec::makePipe(fds)) return false;
  p.OutRead = zguard::fd(fds[0]);
  p.OutWrite = zguard::fd(fds[1]);
  if (!zcloexec::makePipe(fds)) return false;
  p.InRead = zguard::fd(fds[0]);
  p.InWrite = zguard::fd(fds[1]);
  return true;
}

// Starts the verified core on the pipes and hands it to the watchdog; the
// process id of a core that runs and is watched (`ended` is its exit
// notifier), or nothing, and then nothing of it is left.
std::optional<pid_t> startWatchedCore(const std::string& xrayPath, verifiedFile& exe, corePipes& p, watchdog& dog,
                                      zguard::fd& ended) {
  // No core runs without the watchdog: once it has gone, none is started.
  if (!watchdogAlive(dog)) return std::nullopt;
  childSetup c = coreInvocation(xrayPath);
  c.In = p.InRead.N;
  c.Out = c.Err = p.OutWrite.N;
  auto pid = startCore(std::move(c), exe);
  // The started core holds its image; the private copy, if it is a file,
  // goes with its directory (and so on every way out).
  exe.File.reset();
  exe.Copy.reset();
  // Only the core holds these ends now, so the output reaches its end when
  // the core ends, and its input ends when the feeding task closes it.
  p.OutWrite.reset();
  p.InRead.reset();
  if (!pid) return std::nullopt;

  // Until its exit is collected the core is the broker's child, so its exit
  // notifier and the watchdog are sure to watch this core. On macOS it is
  // still suspended here and resumes only once the watchdog watches it; on
  // Linux it gets no byte of its profile before that.
  ended = exitNotifier(*pid);
  if (!ended || !watchChild(dog, *pid, ended.N) || !resumeCore(*pid)) {
    killChild(*pid);
    return std::nullopt;
  }
  return pid;
}

// The run's two tasks and what they share with the runner.
struct coreTasks {
  coreProcess Proc;
  zsync::notice Started = zsync::makeNotice();
  zsync::latch Exited = zsync::makeLatch();
  zsync::latch Fed = zsync::makeLatch();
  std::thread Feeder, Watcher;
};

// Starts the feeding task and the output watcher; when either cannot be
// started, the core is killed and collected and nothing of it is left.
bool startTasks(coreTasks& t, pid_t pid, corePipes& p, int ended, const std::string& profile) {
  t.Proc.Pid = pid;
  bool fed = zsync::startTask(t.Feeder, [w = std::move(p.InWrite), ended, &profile, fed = t.Fed]() mutable {
    // The input ends and the watcher learns it, whichever way this returns.
    zguard::defer done([&] {
      w.reset();
      zsync::give(fed);
    });
    feedCore(w.N, ended, profile);
  });
  if (!fed) {
    killChild(pid);
    return false;
  }
  bool watched = zsync::startTask(t.Watcher, [out = std::move(p.OutRead), ended, &t]() mutable {
    watchOutput(std::move(out), ended, t.Proc, t.Started, t.Fed, t.Exited);
  });
  if (!watched) {
    killChild(pid);
    t.Feeder.join();
    return false;
  }
  return true;
}

}  // namespace

reason run(int conn, const zsync::latch& stop, const std::string& xrayPath, verifiedFile& exe,
           const std::string& profile, watchdog& dog) {
  corePipes pipes;
  if (!makeCorePipes(pipes)) return reason::resources;
  if (zsync::given(stop)) return reason::stop;
  zguard::fd ended;
  auto pid = startWatchedCore(xrayPath, exe, pipes, dog, ended);
  if (!pid) return watchdogAlive(dog) ? reason::coreStart : reason::noWatchdog;
  coreTasks tasks;
  if (!startTasks(tasks, *pid, pipes, ended.N, profile)) return reason::resources;
  zguard::defer joinTasks([&] {
    tasks.Watcher.join();
    tasks.Feeder.join();
  });
  zguard::defer terminate([&] { terminateCore(tasks.Proc, tasks.Exited); });

  const auto limit = zsync::clock::now() + startLimit;
  switch (zsync::waitFirst({zsync::onNotice(tasks.Started), zsync::onLatch(stop), zsync::onLatch(tasks.Exited)},
                           limit)) {
    case 0:
      break;
    case 1:
      return reason::stop;
    case 2:
      return reason::coreEnded;
    default:
      return reason::startLimit;
  }

  auto dns = setupDNS(stop, dog);
  if (!dns) return zsync::given(stop) ? reason::stop : reason::dns;
  zguard::defer restore([&] { restoreDNS(*dns); });

  // The core may have ended while setupDNS ran, and the stop signal may
  // have come together with its success.
  if (zsync::given(stop)) return reason::stop;
  if (zsync::given(tasks.Exited)) return reason::coreEnded;
  if (!zlines::writeLine(conn, readyLine)) return reason::readyWrite;
  return zsync::waitFirst({zsync::onLatch(stop), zsync::onLatch(tasks.Exited)}) == 0 ? reason::stop
                                                                                      : reason::coreExited;
}

}  // namespace broker
