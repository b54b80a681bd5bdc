// Running the proxy core: the start, the output watcher, the feeding task,
// the termination step, and starting children in general.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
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
  if (c.OwnGroup) flags |= POSIX_SPAWN_SETPGROUP;
  if (posix_spawnattr_setflags(&attr, static_cast<short>(flags)) != 0 ||
      posix_spawnattr_setsigdefault(&attr, &all) != 0 || posix_spawnattr_setsigmask(&attr, &none) != 0 ||
      (c.OwnGroup && posix_spawnattr_setpgroup(&attr, 0) != 0))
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
  return reapWithin(pid, zio::clock::now() + limit);
}

childEnd reapWithin(pid_t pid, zio::clock::time_point deadline, int abandon) {
  zguard::fd ended = exitNotifier(pid);
  if (ended) {
    pollfd p[2] = {{ended.n, POLLIN, 0}, {abandon, POLLIN, 0}};
    const int n = zio::waitUntil(p, abandon >= 0 ? 2 : 1, deadline);
    if (n == 0 || (n > 0 && p[0].revents == 0)) return {};
  }
  return childEnd{true, reapChild(pid)};
}

void killChild(pid_t pid) {
  ::kill(pid, SIGKILL);
  reapChild(pid);
}

bool signalGroup(pid_t leader, int sig) {
  (void)::kill(-leader, sig);
  return ::getpgid(leader) == leader;
}

bool stopProcess(pid_t pid) {
  return signalGroup(pid, SIGTERM) || ::kill(pid, SIGTERM) == 0;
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
};

// The core leads its own process group; the signal goes to the whole group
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
// process group (its number is still the core's until it is collected) and
// collects the core without waiting. So nothing the core started in its
// group outlives the run. A core that is no longer the broker's child
// (ECHILD) counts as collected: it is never signalled again.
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
      (void)::kill(-p.Pid, SIGKILL);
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
                 const zsync::latch& fed, const zsync::latch& exited) {
  try {
    followOutput(out.n, ended, proc, started);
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
void terminateCore(coreProcess& proc, const zsync::latch& exited) {
  if (zsync::given(exited)) return;
  signalCore(proc, SIGTERM);
  if (zsync::waitFirst({zsync::onLatch(exited)}, zsync::clock::now() + killAfter) == 0) return;
  signalCore(proc, SIGKILL);
  zsync::await(exited);
}

}  // namespace

void run(int conn, const zsync::latch& stop, const std::string& xrayPath, verifiedFile& exe,
         const std::string& profile, watchdog& dog) {
  const std::string dir = directoryOf(xrayPath);
  childSetup c;
  c.Path = xrayPath;
  c.Argv = {xrayPath, "run", "-config", "stdin:"};
  c.Dir = dir;
  c.Env = prepare(dir);
  c.OwnGroup = true;

  int fds[2];
  if (!makePipe(fds)) return;
  zguard::fd outRead(fds[0]), outWrite(fds[1]);
  if (!makePipe(fds)) return;
  zguard::fd inRead(fds[0]), inWrite(fds[1]);

  if (zsync::given(stop)) return;
  // No core runs without the watchdog: once it has gone, none is started.
  if (!watchdogAlive(dog)) return;
  c.In = inRead.n;
  c.Out = c.Err = outWrite.n;
  auto pid = startCore(std::move(c), exe);
  exe.file.reset();
  // Only the core holds these ends now, so the output reaches its end when
  // the core ends, and its input ends when the feeding task closes it.
  outWrite.reset();
  inRead.reset();
  if (!pid) return;

  // Until its exit is collected the core is the broker's child, so its exit
  // notifier and the watchdog are sure to watch this core. On macOS it is
  // still suspended here and resumes only once the watchdog watches it; on
  // Linux it gets no byte of its profile before that.
  zguard::fd ended = exitNotifier(*pid);
  if (!ended || !watchCore(dog, *pid, ended.n) || !resumeCore(*pid)) {
    killChild(*pid);
    return;
  }

  coreProcess proc;
  proc.Pid = *pid;
  auto started = zsync::makeNotice();
  auto exited = zsync::makeLatch();
  auto fed = zsync::makeLatch();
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
    return;
  }
  try {
    watcher = std::thread(watchOutput, std::move(outRead), ended.n, std::ref(proc), started, fed, exited);
  } catch (...) {
    killChild(*pid);  // a task of the run could not be created
    feeder.join();
    return;
  }
  zguard::defer joinTasks([&] {
    watcher.join();
    feeder.join();
  });
  zguard::defer terminate([&] { terminateCore(proc, exited); });

  const auto limit = zsync::clock::now() + startLimit;
  if (zsync::waitFirst({zsync::onNotice(started), zsync::onLatch(stop), zsync::onLatch(exited)}, limit) != 0)
    return;

  auto dns = setupDNS(stop, dog);
  if (!dns) return;
  zguard::defer restore([&] { restoreDNS(*dns); });

  // The core may have ended while setupDNS ran, and the stop signal may
  // have come with its success.
  if (zsync::given(exited) || zsync::given(stop)) return;
  if (!zlines::writeLine(conn, "ready")) return;
  zsync::waitFirst({zsync::onLatch(stop), zsync::onLatch(exited)});
}

}  // namespace broker
