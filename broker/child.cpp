// Child processes: starting, collecting, killing, the polite stop, and the
// signal state a process starts from.
#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "io.h"
#include "process.h"

// glibc declares it in unistd.h; macOS declares it in no header.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace broker {

std::optional<pid_t> spawnChild(const childSetup& c) {
  posix_spawn_file_actions_t fa;
  if (posix_spawn_file_actions_init(&fa) != 0) return std::nullopt;
  zguard::defer destroyActions([&] { posix_spawn_file_actions_destroy(&fa); });
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return std::nullopt;
  zguard::defer destroyAttr([&] { posix_spawnattr_destroy(&attr); });

  // The broker ignores SIGPIPE; its children start with every disposition at
  // its default and nothing blocked.
  int flags = spawnFlags();
  if (c.Suspended) flags |= suspendedSpawnFlag();
  if (c.OwnGroup) flags |= POSIX_SPAWN_SETPGROUP;  // process group 0: its own
  if (!zproc::cleanSignals(attr, static_cast<short>(flags))) return std::nullopt;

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

std::optional<int> reapChild(pid_t pid) { return zproc::collect(pid); }

childEnd reapWithin(pid_t pid, std::chrono::milliseconds limit) {
  return reapWithin(pid, zio::clock::now() + limit);
}

childEnd reapWithin(pid_t pid, std::chrono::steady_clock::time_point deadline, int abandon) {
  zguard::fd ended = exitNotifier(pid);
  if (ended) {
    pollfd p[2] = {{ended.N, POLLIN, 0}, {abandon, POLLIN, 0}};
    // A failed wait falls through to the collection, which waits.
    const int n = zio::waitUntil(p, abandon >= 0 ? 2 : 1, deadline);
    if (n == 0 || (n > 0 && p[0].revents == 0)) return {};
  }
  return childEnd{true, reapChild(pid)};
}

void killChild(pid_t pid) {
  (void)::kill(-pid, SIGKILL);
  (void)::kill(pid, SIGKILL);
  reapChild(pid);
}

bool signalGroup(pid_t leader, int sig) {
  (void)::kill(-leader, sig);
  return ::getpgid(leader) == leader;
}

bool stopProcess(pid_t pid) { return signalGroup(pid, SIGTERM) || ::kill(pid, SIGTERM) == 0; }

void resetSignals(const sigset_t& mask) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int s = 1; s < NSIG; ++s) {
    if (s == SIGKILL || s == SIGSTOP) continue;
    (void)::sigaction(s, &dfl, nullptr);  // the numbers the C library keeps refuse; that is fine
  }
  (void)::sigprocmask(SIG_SETMASK, &mask, nullptr);
}

}  // namespace broker
