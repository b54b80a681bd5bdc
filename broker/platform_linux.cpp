// Linux twin of the broker's operating-system steps.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "broker.h"
#include "runner.h"

namespace broker {

std::optional<std::string> startPath() {
  // The path given to execve, exactly as the caller wrote it.
  // getauxval hands every entry over as an integer; this one is an address.
  const char* p = reinterpret_cast<const char*>(getauxval(AT_EXECFN));  // NOLINT(performance-no-int-to-ptr)
  if (p == nullptr) return std::nullopt;
  return std::string(p);
}

bool makePipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

zguard::fd exitNotifier(pid_t pid) {
  // A pidfd (close-on-exec by nature) becomes readable when the child ends.
  return zguard::fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

std::vector<std::string> prepare(const std::string& workDir) {
  return {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=/var/empty", "XRAY_LOCATION_ASSET=" + workDir};
}

bool stopProcess(pid_t pid) { return ::kill(pid, SIGTERM) == 0; }

int descriptorLimit() {
  // Only for the fallback below: close_range needs no limit.
  int n = ::getdtablesize();
  return n < 3 ? 3 : n;
}

void closeFrom(int lowest, int limit) {
  if (::syscall(SYS_close_range, static_cast<unsigned>(lowest), ~0U, 0U) == 0) return;
  for (int n = lowest; n < limit; ++n) ::close(n);
}

bool exitNotifierInherited() { return true; }

int watchExitInChild(pid_t, int inherited) {
  // The broker's pidfd refers to the core for good: nothing to arm.
  return inherited;
}

void signalFromWatchdog(int notifier, pid_t, int sig) {
  // Through the pidfd: once the core has ended it reaches nobody.
  (void)::syscall(SYS_pidfd_send_signal, notifier, sig, nullptr, 0U);
}

bool resumeCore(pid_t) { return true; }

short platformSpawnFlags() { return 0; }
short suspendedSpawnFlag() { return 0; }

bool closeOthers(posix_spawn_file_actions_t& fa, int keep) {
  // The broker's own descriptors are close-on-exec; this also stops any that
  // it inherited without the flag. A close of a number that is not open is
  // no error for glibc's spawn.
  if (keep < 3) return posix_spawn_file_actions_addclosefrom_np(&fa, 3) == 0;
  for (int n = 3; n < keep; ++n)
    if (posix_spawn_file_actions_addclose(&fa, n) != 0) return false;
  return posix_spawn_file_actions_addclosefrom_np(&fa, keep + 1) == 0;
}

std::optional<pid_t> startCore(childSetup c, const verifiedFile& exe) {
  // The verified descriptor is the sealed private copy of the core (see
  // verify_linux.cpp), and that copy itself is executed: the kernel resolves
  // /proc/self/fd/N in the child, where N is still open until the exec
  // closes it (it is close-on-exec). Nobody else holds the copy and it can no
  // longer change, so the bytes that run are the bytes that were hashed,
  // whatever has happened to the core file or its path since. The program
  // name the core sees stays the xray path. This works for a binary; a
  // script would fail, as its interpreter could no longer open the closed
  // descriptor.
  c.Path = "/proc/self/fd/" + std::to_string(exe.file.n);
  c.Keep = exe.file.n;
  c.Suspended = false;
  return spawnChild(c);
}

}  // namespace broker
