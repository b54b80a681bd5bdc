// Linux: epoll.
#include <sys/epoll.h>

#include "poller.h"

namespace zclient {

// Backs the poller with an epoll instance; without EPOLLET, a descriptor is reported for as long
// as it has unread input.
zguard::fd makePoller() { return zguard::fd(::epoll_create1(EPOLL_CLOEXEC)); }

bool pollerAdd(int poller, int fd) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  return ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void pollerRemove(int poller, int fd) { (void)::epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr); }

void pollerSettle(int) {}

}  // namespace zclient
