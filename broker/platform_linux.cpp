// Linux twin of the broker's operating-system steps.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/auxv.h>
#include <sys/socket.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "io.h"
#include "launch.h"
#include "platform.h"

namespace broker {

std::optional<std::string> startPath() {
  // The path given to execve, exactly as the caller wrote it.
  // getauxval hands every entry over as an integer; this one is an address.
  const char* p = reinterpret_cast<const char*>(getauxval(AT_EXECFN));  // NOLINT(performance-no-int-to-ptr)
  if (p == nullptr) return std::nullopt;
  return std::string(p);
}

bool makePipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

bool makeSocketPair(int fds[2]) { return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0; }

std::optional<std::uint64_t> descriptorCeiling() {
  zguard::fd f(::open("/proc/sys/fs/nr_open", O_RDONLY | O_CLOEXEC));
  if (!f) return std::nullopt;
  char text[32];
  auto n = zio::readAll(f.n, text, sizeof text);
  if (!n || *n == 0) return std::nullopt;
  std::uint64_t v = 0;
  std::size_t i = 0;
  for (; i < *n && text[i] >= '0' && text[i] <= '9'; ++i) v = v * 10 + static_cast<std::uint64_t>(text[i] - '0');
  if (i == 0 || i > 19 || v == 0) return std::nullopt;
  return v;
}

bool accessListExtends(int fd) {
  // Room for far more than the three base entries.
  char value[256];
  const ssize_t n = ::fgetxattr(fd, "system.posix_acl_access", value, sizeof value);
  if (n < 0) return posixAccessListExtends(std::nullopt, errno);  // ERANGE: a longer list
  return posixAccessListExtends(std::string_view(value, static_cast<std::size_t>(n)), 0);
}

int descriptorLimit() {
  // Only for the fallback below (kernels before 5.9): close_range needs no
  // limit.
  int n = ::getdtablesize();
  return n < 3 ? 3 : n;
}

void closeFrom(int lowest, int limit) {
  if (::syscall(SYS_close_range, static_cast<unsigned>(lowest), ~0U, 0U) == 0) return;
  for (int n = lowest; n < limit; ++n) ::close(n);
}

int notifierToPass(int ended) {
  // A pidfd refers to its process for good, in whichever process holds it.
  return ended;
}

bool openWatch(watchState&) { return true; }  // poll needs nothing prepared

bool holdCore(watchState&, heldCore& c, pid_t pid, int passed) {
  // The broker opened the pidfd while the core was its uncollected child, so
  // it is the core's. A signal of 0 shows that it is a pidfd at all.
  if (passed < 0) return false;
  if (::syscall(SYS_pidfd_send_signal, passed, 0, nullptr, 0U) != 0) {
    ::close(passed);
    return false;
  }
  c.Pid = pid;
  c.Handle = passed;
  c.Ended = false;
  return true;
}

int awaitWatch(watchState& s, bool line, int ms) {
  // A pidfd becomes readable when its process has ended, before anyone can
  // collect it.
  pollfd f[watchdogPlaces + 1];
  int of[watchdogPlaces + 1];  // the place of each entry; -1 for the lifeline
  nfds_t n = 0;
  if (line && s.Line >= 0) {
    f[n] = {s.Line, POLLIN, 0};
    of[n++] = -1;
  }
  for (int i = 0; i < watchdogPlaces; ++i) {
    if (s.Cores[i].Pid <= 0 || s.Cores[i].Ended) continue;
    f[n] = {s.Cores[i].Handle, POLLIN, 0};
    of[n++] = i;
  }
  int r = ::poll(f, n, ms);
  if (r < 0) return errno == EINTR ? 0 : -1;
  int lineReady = 0;
  for (nfds_t k = 0; k < n; ++k) {
    if (f[k].revents == 0) continue;
    if (of[k] < 0) {
      lineReady = 1;
    } else {
      s.Cores[of[k]].Ended = true;
    }
  }
  return lineReady;
}

void signalHeld(const heldCore& c, int sig) {
  // Through the pidfd: once the core has ended it reaches nobody.
  (void)::syscall(SYS_pidfd_send_signal, c.Handle, sig, nullptr, 0U);
}

void releaseHeld(heldCore& c) {
  if (c.Handle >= 0) ::close(c.Handle);
  c.Handle = -1;
}

void setTaskStacks(std::size_t size) {
  pthread_attr_t a;
  if (pthread_attr_init(&a) != 0) return;
  if (pthread_attr_setstacksize(&a, size) == 0) (void)pthread_setattr_default_np(&a);
  (void)pthread_attr_destroy(&a);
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
  // What starts is the private copy of the core that was hashed (see
  // copy_memfd_linux.cpp and copy_file.cpp), never the core file. The memory file
  // is executed as itself: the kernel resolves /proc/self/fd/N in the child,
  // where N is still open until the exec closes it (it is close-on-exec).
  // Nobody else holds the copy and it can no longer change, so the bytes
  // that run are the bytes that were hashed, whatever has happened to the
  // core file or its path since. This works for a binary; a script would
  // fail, as its interpreter could no longer open the closed descriptor. The
  // private file is executed by its path, in a directory only root may
  // enter. The program name the core sees stays the xray path.
  if (exe.runPath.empty()) {
    c.Path = "/proc/self/fd/" + std::to_string(exe.file.n);
    c.Keep = exe.file.n;
  } else {
    c.Path = exe.runPath;
  }
  c.Suspended = false;
  return spawnChild(c);
}

}  // namespace broker
