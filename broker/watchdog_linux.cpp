// Linux: the watchdog holds each child by its pidfd, waits with poll and
// closes with close_range.
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "watchdog.h"

namespace broker {

int descriptorLimit() {
  // Only for the fallback below (kernels before 5.9): close_range needs no
  // limit.
  int n = ::getdtablesize();
  return n < 3 ? 3 : n;
}

int receiveFlags() { return MSG_CMSG_CLOEXEC; }

void closeFrom(int lowest, int limit) {
  if (::syscall(SYS_close_range, static_cast<unsigned>(lowest), ~0U, 0U) == 0) return;
  for (int n = lowest; n < limit; ++n) ::close(n);
}

int notifierToPass(int ended) {
  // A pidfd refers to its process for good, in whichever process holds it.
  return ended;
}

bool openWatch(watchState&) { return true; }  // poll needs nothing prepared

bool holdChild(watchState&, heldChild& c, pid_t pid, int passed) {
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
    if (s.Held[i].Pid <= 0 || s.Held[i].Ended) continue;
    f[n] = {s.Held[i].Handle, POLLIN, 0};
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
      s.Held[of[k]].Ended = true;
    }
  }
  return lineReady;
}

void signalHeld(const heldChild& c, int sig) {
  // Through the pidfd: once the core has ended it reaches nobody.
  (void)::syscall(SYS_pidfd_send_signal, c.Handle, sig, nullptr, 0U);
}

void releaseHeld(heldChild& c) {
  if (c.Handle >= 0) ::close(c.Handle);
  c.Handle = -1;
}

}  // namespace broker
