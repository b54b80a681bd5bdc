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
  if (r != pid) return std::nullopt;
  return st;
}

std::optional<int> reapWithin(pid_t pid, std::chrono::milliseconds limit) {
  zguard::fd ended = exitNotifier(pid);
  if (!ended) return reapChild(pid);
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{ended.n, POLLIN, 0};
    int n = ::poll(&p, 1, left.count() < 0 ? 0 : static_cast<int>(left.count()));
    if (n == 0) return std::nullopt;
    if (n > 0 || errno != EINTR) return reapChild(pid);
  }
}

void killChild(pid_t pid) {
  ::kill(pid, SIGKILL);
  reapChild(pid);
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

// The core's process, shared by the watcher (which collects the exit) and
// the termination step (which signals it). Both act only under the lock, and
// nothing is signalled once the exit has been collected, so a process id
// that the system has reused is never signalled.
struct coreProcess {
  std::mutex M;
  pid_t Pid = -1;
  bool Reaped = false;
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

// Waits for the end of a child without collecting it, then collects it
// under the lock.
void collectCore(coreProcess& p) {
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(p.Pid), &info, WEXITED | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  std::lock_guard<std::mutex> lock(p.M);
  reapChild(p.Pid);
  p.Reaped = true;
}

void watchOutput(zguard::fd out, coreProcess& proc, const zsync::notice& started, const zsync::signal& fed,
                 const zsync::signal& exited) {
  auto r = zlines::makeReader(out.n, lineCapacity);
  for (;;) {
    std::string_view line;
    auto st = zlines::readLine(r, line);
    if (st == zlines::status::line) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (isStartLine(line)) zsync::offer(started);
      continue;
    }
    if (st == zlines::status::end && !line.empty() && isStartLine(line)) zsync::offer(started);
    break;
  }
  // Whatever ended the line reading, the rest is read and dropped so that
  // the core never blocks on a full pipe.
  for (;;) {
    ssize_t n = ::read(out.n, r.buf.get(), r.capacity);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  collectCore(proc);
  // Once the core has ended its input has no reader, so the feeding ends.
  zsync::await(fed);
  out.reset();
  zsync::give(exited);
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

  coreProcess proc;
  proc.Pid = *pid;
  auto started = zsync::makeNotice();
  auto exited = zsync::makeSignal();
  auto fed = zsync::makeSignal();
  std::thread feeder, watcher;
  try {
    feeder = std::thread([w = std::move(inWrite), &profile, fed]() mutable {
      zlines::writeAll(w.n, profile);
      w.reset();
      zsync::give(fed);
    });
  } catch (...) {
    killChild(*pid);  // a task of the run could not be created
    return;
  }
  try {
    watcher = std::thread(watchOutput, std::move(outRead), std::ref(proc), started, fed, exited);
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
