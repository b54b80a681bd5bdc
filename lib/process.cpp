// A child's clean signal state at its start, and the collection of its exit.
#include "process.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include "io.h"

namespace zproc {

bool cleanSignals(posix_spawnattr_t& attr, short flags) {
  sigset_t all, none;
  sigfillset(&all);
  // The dispositions of SIGKILL and SIGSTOP cannot be changed, so the set to reset leaves them
  // out.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  // The spawn applies the signal sets and the group only if their flag bits are set.
  const int every = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | flags;
  return posix_spawnattr_setflags(&attr, static_cast<short>(every)) == 0 &&
         posix_spawnattr_setsigdefault(&attr, &all) == 0 && posix_spawnattr_setsigmask(&attr, &none) == 0 &&
         ((flags & POSIX_SPAWN_SETPGROUP) == 0 || posix_spawnattr_setpgroup(&attr, 0) == 0);
}

std::optional<int> collect(pid_t pid) {
  int st = 0;
  const pid_t r = zio::uninterrupted([&] { return ::waitpid(pid, &st, 0); });
  // The wait blocks until the child ends, so anything but its own id means nothing was collected.
  if (r != pid) return std::nullopt;
  return st;
}

}  // namespace zproc
