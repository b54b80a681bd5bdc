// Starting and collecting the library's children.
#include "child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "guard.h"
#include "process.h"

namespace zclient {

// Starts a child process from a childSetup, ends it together with its group, and reduces its wait
// status to one number. startChild builds file actions and attributes, then spawns; the pid it
// returns goes to killAndCollect, whose status exitValue can decode. Failures to start are
// reported through errno.
std::optional<pid_t> startChild(const childSetup& c) {
  if (c.Argv.empty() || c.Argv[0].empty() || c.Argv[0][0] != '/') {
    errno = EINVAL;
    return std::nullopt;
  }
  posix_spawn_file_actions_t fa;
  // The posix_spawn family returns its error number, so it is copied into errno by hand.
  if (int rc = posix_spawn_file_actions_init(&fa); rc != 0) {
    errno = rc;
    return std::nullopt;
  }
  zguard::defer destroyActions([&] { posix_spawn_file_actions_destroy(&fa); });
  posix_spawnattr_t attr;
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    errno = rc;
    return std::nullopt;
  }
  zguard::defer destroyAttr([&] { posix_spawnattr_destroy(&attr); });

  // A process group of its own: a terminal's Ctrl-C reaches only the
  // application, and the whole group can be ended.
  const int from[3] = {c.In, c.Out, -1};
  bool ok = zproc::cleanSignals(attr, static_cast<short>(POSIX_SPAWN_SETPGROUP | spawnFlags()));
  // With In = 5 and Out = -1, descriptor 0 becomes a copy of 5, while 1 and 2 open the null device
  // for writing.
  for (int target = 0; ok && target < 3; ++target) {
    ok = (from[target] >= 0 ? posix_spawn_file_actions_adddup2(&fa, from[target], target)
                            : posix_spawn_file_actions_addopen(&fa, target, "/dev/null",
                                                               target == 0 ? O_RDONLY : O_WRONLY, 0)) == 0;
  }
  // File actions run in the order added: closing first would lose the source descriptors before
  // they are duplicated.
  ok = ok && closeOthers(fa) && posix_spawn_file_actions_addchdir_np(&fa, "/") == 0;
  if (!ok) {
    errno = ENOMEM;
    return std::nullopt;
  }
  std::vector<char*> argv, envp;
  for (const auto& a : c.Argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : c.Env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn, not posix_spawnp: the path is used as given, never searched.
  if (int rc = posix_spawn(&pid, c.Argv[0].c_str(), &fa, &attr, argv.data(), envp.data()); rc != 0) {
    errno = rc;
    return std::nullopt;
  }
  return pid;
}

// The pid must be an uncollected child's, so collecting comes last. If collecting fails, the bare
// SIGKILL value reads as a status of death by that signal, which exitValue turns into -9.
int killAndCollect(pid_t pid) {
  (void)::kill(-pid, SIGKILL);
  (void)::kill(pid, SIGKILL);
  return zproc::collect(pid).value_or(SIGKILL);
}

int exitValue(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return status;
}

}  // namespace zclient
