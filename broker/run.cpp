// Running the proxy core: the start, the output watcher, the feeding task,
// the termination step, and starting children in general.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "runner.h"

// glibc declares it in unistd.h; macOS declares it in no header.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace broker {

using namespace std::chrono_literals;

// ---- children ---------------------------------------------------------

std::optional<pid_t> spawnChild(const childSetup& c) {
  posix_spawn_file_actions_t fa;
  if (posix_spawn_file_actions_init(&fa) != 0) return std::nullopt;
  zguard::defer destroyActions([&] { posix_spawn_file_actions_destroy(&fa); });
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return std::nullopt;
  zguard::defer destroyAttr([&] { posix_spawnattr_destroy(&attr); });

  // The broker ignores SIGPIPE; its children start with every disposition at
  // its default and nothing blocked.
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  int flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | platformSpawnFlags();
  if (c.Suspended) flags |= suspendedSpawnFlag();
  if (posix_spawnattr_setflags(&attr, static_cast<short>(flags)) != 0 ||
      posix_spawnattr_setsigdefault(&attr, &all) != 0 || posix_spawnattr_setsigmask(&attr, &none) != 0)
    return std::nullopt;

  // Descriptors 0, 1 and 2 only: everything the broker opens is
  // close-on-exec, dup2 onto the standard numbers clears that flag, and the
  // rest is closed in the child.
  const int from[3] = {c.In, c.Out, c.Err};
  for (int target = 0; target < 3; ++target) {
    int rc = from[target] >= 0
                 ? posix_spawn_file_actions_adddup2(&fa, from[target], target)
                 : posix_spawn_file_actions_addopen(&fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    if (rc != 0) return std::nullopt;
  }
  if (!closeOthers(fa, c.Keep)) return std::nullopt;
  // glibc (2.29 on) and macOS (10.15 on) both provide the working-directory
  // action, so the directory is set in the child before the exec.
  if (c.Dir && posix_spawn_file_actions_addchdir_np(&fa, c.Dir->c_str()) != 0) return std::nullopt;

  std::vector<char*> argv, envp;
  for (const auto& a : c.Argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (c.Env) {
    for (const auto& e : *c.Env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  // posix_spawn, not posix_spawnp: the path is used as given, never searched.
  int rc = posix_spawn(&pid, c.Path.c_str(), &fa, &attr, argv.data(), c.Env ? envp.data() : environ);
  if (rc != 0) return std::nullopt;
  return pid;
}

std::optional<int> reapChild(pid_t pid) {
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &st, 0);
  } while (r < 0 && errno == EINTR);
  if (r != pid) return std::nullopt;  // ECHILD: no longer the broker's, gone
  return st;
}

childEnd reapWithin(pid_t pid, std::chrono::milliseconds limit) {
  zguard::fd ended = exitNotifier(pid);
  if (ended) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{ended.n, POLLIN, 0};
      int n = ::poll(&p, 1, left.count() < 0 ? 0 : static_cast<int>(left.count()));
      if (n == 0) return {};
      if (n > 0 || errno != EINTR) break;
    }
  }
  return childEnd{true, reapChild(pid)};
}

void killChild(pid_t pid) {
  ::kill(pid, SIGKILL);
  reapChild(pid);
}

// ---- the watchdog -------------------------------------------------------

namespace {

constexpr int watchdogGrace = 4000;  // ms from SIGTERM to SIGKILL

// What the forked watchdog needs, prepared before the fork.
struct watchPlan {
  pid_t Core = -1;
  int Ended = -1;     // the broker's exit notifier of the core, if inherited
  int Lifeline = -1;  // reading end
  int Report = -1;    // writing end
  int Limit = 0;      // every open descriptor is numbered below this
};

// Waits up to `ms` milliseconds (-1: no limit) for `fd` to become readable.
// Async-signal-safe.
bool readableWithin(int fd, int ms) {
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    int left = ms;
    if (ms > 0) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      long spent = (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
      left = spent >= ms ? 0 : ms - static_cast<int>(spent);
    }
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, left);
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// The watchdog's whole life. It is a copy of a broker with other tasks,
// whose locks may be held for good in this copy, so from the fork on it
// makes only async-signal-safe calls and never returns.
[[noreturn]] void guardCore(const watchPlan& p) {
  struct sigaction act {};
  sigemptyset(&act.sa_mask);
  act.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s)
    if (s != SIGKILL && s != SIGSTOP) (void)::sigaction(s, &act, nullptr);
  act.sa_handler = SIG_IGN;  // a report to a broker that has gone fails instead
  (void)::sigaction(SIGPIPE, &act, nullptr);
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);

  // It keeps the lifeline (as 0), the report (as 1) and the inherited exit
  // notifier (as 2); everything else of the broker's is closed.
  if (::dup2(p.Lifeline, 0) != 0 || ::dup2(p.Report, 1) != 1) ::_exit(1);
  if (p.Ended < 0) {
    ::close(2);
  } else if (::dup2(p.Ended, 2) != 2) {
    ::_exit(1);
  }
  closeFrom(3, p.Limit);

  const int ended = watchExitInChild(p.Core, p.Ended < 0 ? -1 : 2);
  if (ended < 0) ::_exit(1);  // the broker reads no report and gives the core up
  // A broker that has gone by now reads nothing; its lifeline says the rest.
  const char armed = 1;
  (void)::write(1, &armed, 1);
  ::close(1);

  for (;;) {
    pollfd f[2] = {{ended, POLLIN, 0}, {0, POLLIN, 0}};
    int n = ::poll(f, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ::_exit(1);
    if (f[0].revents != 0) ::_exit(0);  // the core has ended
    if (f[1].revents != 0) break;       // the broker writes nothing: this is its end
  }
  // The core's end is reported before anyone can collect it, so whenever its
  // process id could have passed to another process, this test sees the end.
  if (readableWithin(ended, 0)) ::_exit(0);
  signalFromWatchdog(ended, p.Core, SIGTERM);
  if (readableWithin(ended, watchdogGrace)) ::_exit(0);
  signalFromWatchdog(ended, p.Core, SIGKILL);
  ::_exit(0);
}

}  // namespace

std::optional<watchdog> startWatchdog(pid_t core, int ended) {
  int fds[2];
  if (!makePipe(fds)) return std::nullopt;
  zguard::fd lifeRead(fds[0]), lifeWrite(fds[1]);
  if (!makePipe(fds)) return std::nullopt;
  zguard::fd reportRead(fds[0]), reportWrite(fds[1]);
  // 0, 1 and 2 are always taken in the broker, so these are above them.
  if (lifeRead.n < 3 || reportWrite.n < 3 || ended < 3) return std::nullopt;
  watchPlan plan;
  plan.Core = core;
  plan.Ended = exitNotifierInherited() ? ended : -1;
  plan.Lifeline = lifeRead.n;
  plan.Report = reportWrite.n;
  plan.Limit = descriptorLimit();

  pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) guardCore(plan);
  watchdog w;
  w.Pid = pid;
  w.Lifeline = std::move(lifeWrite);
  lifeRead.reset();
  reportWrite.reset();
  // One byte once it watches the core's end, then the end of the report (it
  // holds nothing of it any more); the end without the byte means that it
  // could not.
  char armed[2];
  std::size_t got = 0;
  for (;;) {
    ssize_t n = ::read(reportRead.n, armed, sizeof armed);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != 1) {
    endWatchdog(w);
    return std::nullopt;
  }
  return w;
}

void endWatchdog(watchdog& w) {
  // Only ever after the core has been collected (or before it ran): its
  // watchdog has nothing left to do and is still the broker's to end.
  if (w.Pid > 0) killChild(w.Pid);
  w.Pid = -1;
  w.Lifeline.reset();
}

// ---- the start line ---------------------------------------------------

namespace {

// White space in UTF-8 beyond ASCII: NEL, NO-BREAK SPACE, OGHAM SPACE MARK,
// EN QUAD to HAIR SPACE, LINE and PARAGRAPH SEPARATOR, NARROW NO-BREAK
// SPACE, MEDIUM MATHEMATICAL SPACE, IDEOGRAPHIC SPACE.
constexpr std::string_view wideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

bool asciiSpace(char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); }

std::size_t spaceAtEnd(std::string_view s) {
  if (s.empty()) return 0;
  if (asciiSpace(s.back())) return 1;
  for (auto w : wideSpaces)
    if (s.size() >= w.size() && s.substr(s.size() - w.size()) == w) return w.size();
  return 0;
}

std::size_t spaceAtStart(std::string_view s) {
  if (s.empty()) return 0;
  if (asciiSpace(s.front())) return 1;
  for (auto w : wideSpaces)
    if (s.substr(0, w.size()) == w) return w.size();
  return 0;
}

}  // namespace

bool isStartLine(std::string_view line) {
  if (line.find("core: Xray ") == std::string_view::npos) return false;
  while (std::size_t n = spaceAtEnd(line)) line.remove_suffix(n);
  while (std::size_t n = spaceAtStart(line)) line.remove_prefix(n);
  constexpr std::string_view tail = " started";
  return line.size() >= tail.size() && line.substr(line.size() - tail.size()) == tail;
}

std::string directoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// ---- one run ------------------------------------------------------------

namespace {

constexpr std::size_t lineCapacity = std::size_t{64} * 1024;
constexpr auto startLimit = 18s;
constexpr auto killAfter = 4s;
// After the core's end its output is read on only this long: whatever
// still holds it then (a process the core left behind) cannot hold the run.
constexpr auto drainTime = 300ms;

// The core's process, shared by the watcher (which collects the exit) and
// the termination step (which signals it). Both act only under the lock, and
// nothing is signalled once the exit has been collected, so a process id
// that the system has reused is never signalled. No wait that can block is
// made under the lock.
struct coreProcess {
  std::mutex M;
  pid_t Pid = -1;
  bool Reaped = false;
  watchdog Dog;  // the watcher's
};

void signalCore(coreProcess& p, int sig) {
  std::lock_guard<std::mutex> lock(p.M);
  if (p.Reaped) return;
  if (sig == SIGTERM) {
    stopProcess(p.Pid);
  } else {
    ::kill(p.Pid, sig);
  }
}

// Collects the core's exit: waits, without the lock, for the exit notifier
// `ended` and then until a wait reports that the core has ended (a stopped
// core is not ended), then collects it under the lock without waiting. A
// core that is no longer the broker's child (ECHILD) counts as collected:
// it is never signalled again.
void collectCore(coreProcess& p, int ended) {
  {
    std::lock_guard<std::mutex> lock(p.M);
    if (p.Reaped) return;
  }
  for (;;) {
    pollfd f{ended, POLLIN, 0};
    if (::poll(&f, 1, -1) >= 0 || errno != EINTR) break;
  }
  for (;;) {
    siginfo_t info{};
    int r = ::waitid(P_PID, static_cast<id_t>(p.Pid), &info, WEXITED | WNOWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0 && info.si_code != CLD_EXITED && info.si_code != CLD_KILLED && info.si_code != CLD_DUMPED) continue;
    std::lock_guard<std::mutex> lock(p.M);
    if (r == 0) {
      int st = 0;
      pid_t w;
      do {
        w = ::waitpid(p.Pid, &st, WNOHANG);
      } while (w < 0 && errno == EINTR);
      if (w == 0) continue;  // not collectable yet: wait again
    }
    p.Reaped = true;
    return;
  }
}

// The start-line rule over the core's output: lines of up to 65,535 bytes
// in a buffer of 64 KiB; a longer line ends the line reading, and the rest
// of the output is only read and dropped.
struct outputLines {
  std::unique_ptr<char[]> Buf = std::make_unique<char[]>(lineCapacity);
  std::size_t Len = 0;  // bytes of the unfinished line
  bool Discarding = false;
};

// Reads what the output has; false at its end (or on a read error).
bool readOutput(outputLines& o, int fd, const zsync::notice& started) {
  if (o.Discarding) {
    ssize_t n = ::read(fd, o.Buf.get(), lineCapacity);
    return n > 0 || (n < 0 && errno == EINTR);
  }
  ssize_t n = ::read(fd, o.Buf.get() + o.Len, lineCapacity - o.Len);
  if (n < 0) return errno == EINTR;
  if (n == 0) {
    // A last line without a line feed still counts.
    if (o.Len > 0 && isStartLine(std::string_view(o.Buf.get(), o.Len))) zsync::offer(started);
    return false;
  }
  const char* b = o.Buf.get();
  std::size_t from = 0, end = o.Len + static_cast<std::size_t>(n);
  for (std::size_t i = o.Len; i < end; ++i) {
    if (b[i] != '\n') continue;
    std::string_view line(b + from, i - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (isStartLine(line)) zsync::offer(started);
    from = i + 1;
  }
  o.Len = end - from;
  if (from > 0 && o.Len > 0) std::memmove(o.Buf.get(), b + from, o.Len);
  if (o.Len == lineCapacity) o.Discarding = true;  // no line feed in 64 KiB
  return true;
}

// Reads the core's output and collects its exit as soon as the exit
// notifier `ended` reports it, whatever the output does; after the exit
// the output is read on for the drain time at most.
void followOutput(int out, int ended, coreProcess& proc, const zsync::notice& started) {
  outputLines lines;
  bool open = true, collected = false;
  zsync::clock::time_point drainEnd;
  while (open || !collected) {
    int timeout = -1;
    if (collected) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(drainEnd - zsync::clock::now()).count();
      timeout = left < 0 ? 0 : static_cast<int>(left);
    }
    pollfd f[2] = {{open ? out : -1, POLLIN, 0}, {collected ? -1 : ended, POLLIN, 0}};
    int n = ::poll(f, 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the drain time is over (or waiting failed)
    if (f[1].revents != 0) {
      collectCore(proc, ended);
      collected = true;
      drainEnd = zsync::clock::now() + drainTime;
    }
    if (f[0].revents != 0 && !readOutput(lines, out, started)) open = false;
  }
}

void watchOutput(zguard::fd out, int ended, coreProcess& proc, const zsync::notice& started,
                 const zsync::signal& fed, const zsync::signal& exited) {
  try {
    followOutput(out.n, ended, proc, started);
  } catch (...) {
    // Without its line buffer the output goes unread; the exit is still
    // collected below.
  }
  try {
    collectCore(proc, ended);
    endWatchdog(proc.Dog);
    out.reset();
    // Once the core has ended the feeding stops too.
    zsync::await(fed);
    zsync::give(exited);
  } catch (...) {
    // Only a failing lock could throw here; nothing is left to do then.
  }
}

// Writes the profile into the core's input, until all is written, the core
// stops reading, or the core has ended (`ended` readable), whatever else
// may still hold the input.
void feedCore(int in, int ended, const std::string& profile) {
  int flags = ::fcntl(in, F_GETFL);
  if (flags < 0 || ::fcntl(in, F_SETFL, flags | O_NONBLOCK) != 0) return;
  std::size_t done = 0;
  while (done < profile.size()) {
    ssize_t w = ::write(in, profile.data() + done, profile.size() - done);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
    pollfd f[2] = {{in, POLLOUT, 0}, {ended, POLLIN, 0}};
    int n = ::poll(f, 2, -1);
    if (n < 0 && errno != EINTR) return;
    if (n > 0 && f[1].revents != 0) return;
  }
}

// The termination step: SIGTERM, and SIGKILL if the core is still there 4
// seconds later. Returns once the watcher has given the exited signal.
void terminateCore(coreProcess& proc, const zsync::signal& exited) {
  if (zsync::given(exited)) return;
  signalCore(proc, SIGTERM);
  if (zsync::waitFirst({zsync::onSignal(exited)}, zsync::clock::now() + killAfter) == 0) return;
  signalCore(proc, SIGKILL);
  zsync::await(exited);
}

}  // namespace

void run(int conn, const zsync::signal& stop, const std::string& xrayPath, verifiedFile& exe,
         const std::string& profile) {
  const std::string dir = directoryOf(xrayPath);
  childSetup c;
  c.Path = xrayPath;
  c.Argv = {xrayPath, "run", "-config", "stdin:"};
  c.Dir = dir;
  c.Env = prepare(dir);

  int fds[2];
  if (!makePipe(fds)) return;
  zguard::fd outRead(fds[0]), outWrite(fds[1]);
  if (!makePipe(fds)) return;
  zguard::fd inRead(fds[0]), inWrite(fds[1]);

  if (zsync::given(stop)) return;
  c.In = inRead.n;
  c.Out = c.Err = outWrite.n;
  auto pid = startCore(std::move(c), exe);
  exe.file.reset();
  // Only the core holds these ends now, so the output reaches its end when
  // the core ends, and its input ends when the feeding task closes it.
  outWrite.reset();
  inRead.reset();
  if (!pid) return;

  // Until its exit is collected the core is the broker's child, so its
  // exit notifier and its watchdog are sure to watch this core. On macOS
  // it is still suspended here and resumes only with its watchdog in place.
  zguard::fd ended = exitNotifier(*pid);
  std::optional<watchdog> dog;
  if (ended) dog = startWatchdog(*pid, ended.n);
  if (!dog || !resumeCore(*pid)) {
    killChild(*pid);
    if (dog) endWatchdog(*dog);
    return;
  }

  coreProcess proc;
  proc.Pid = *pid;
  proc.Dog = std::move(*dog);
  auto started = zsync::makeNotice();
  auto exited = zsync::makeSignal();
  auto fed = zsync::makeSignal();
  std::thread feeder, watcher;
  try {
    feeder = std::thread([w = std::move(inWrite), e = ended.n, &profile, fed]() mutable {
      try {
        feedCore(w.n, e, profile);
        w.reset();
        zsync::give(fed);
      } catch (...) {
        // Nothing here allocates; only a failing lock could throw.
      }
    });
  } catch (...) {
    killChild(*pid);  // a task of the run could not be created
    endWatchdog(proc.Dog);
    return;
  }
  try {
    watcher = std::thread(watchOutput, std::move(outRead), ended.n, std::ref(proc), started, fed, exited);
  } catch (...) {
    killChild(*pid);  // a task of the run could not be created
    endWatchdog(proc.Dog);
    feeder.join();
    return;
  }
  zguard::defer joinTasks([&] {
    watcher.join();
    feeder.join();
  });
  zguard::defer terminate([&] { terminateCore(proc, exited); });

  const auto limit = zsync::clock::now() + startLimit;
  if (zsync::waitFirst({zsync::onNotice(started), zsync::onSignal(stop), zsync::onSignal(exited)}, limit) != 0)
    return;

  auto dns = setupDNS();
  if (!dns) return;
  zguard::defer restore([&] { restoreDNS(*dns); });

  // setupDNS did not watch these; either may have come meanwhile.
  if (zsync::given(exited) || zsync::given(stop)) return;
  if (!zlines::writeLine(conn, "ready")) return;
  zsync::waitFirst({zsync::onSignal(stop), zsync::onSignal(exited)});
}

}  // namespace broker
