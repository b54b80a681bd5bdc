// macOS: a kqueue, close-on-exec set right after it is made.
#include <fcntl.h>
#include <sys/event.h>

#include "poller.h"

namespace zclient {

zguard::fd makePoller() {
  // A kqueue is itself readable while it has events pending.
  zguard::fd kq(::kqueue());
  if (kq && ::fcntl(kq.N, F_SETFD, FD_CLOEXEC) != 0) kq.reset();
  return kq;
}

bool pollerAdd(int poller, int fd) {
  struct kevent change;
  EV_SET(&change, static_cast<uintptr_t>(fd), EVFILT_READ, EV_ADD, 0, 0, nullptr);
  return ::kevent(poller, &change, 1, nullptr, 0, nullptr) == 0;
}

void pollerRemove(int poller, int fd) {
  struct kevent change;
  EV_SET(&change, static_cast<uintptr_t>(fd), EVFILT_READ, EV_DELETE, 0, 0, nullptr);
  (void)::kevent(poller, &change, 1, nullptr, 0, nullptr);
}

void pollerSettle(int poller) {
  // One look at up to 256 queued events: those no longer ready leave the
  // queue, those still ready stay (level-triggered). More than 256 are
  // settled by the rounds that follow.
  struct kevent seen[256];
  const struct timespec now {};
  (void)::kevent(poller, nullptr, 0, seen, 256, &now);
}

}  // namespace zclient
