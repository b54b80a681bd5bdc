// Linux: glibc's closefrom spawn action, epoll, the atomic
// close-on-exec flags.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform.h"

namespace zclient {

// Supplies Linux process and socket primitives, setting close-on-exec in the call that makes each
// descriptor, so a child started meanwhile on another thread cannot inherit it. The spawn flags
// stay empty because closeOthers does that work through a file action.
short spawnFlags() { return 0; }

// Spawn actions run in the order added, so a copy from a descriptor numbered 3 or more must be
// added before this one.
bool closeOthers(posix_spawn_file_actions_t& fa) { return posix_spawn_file_actions_addclosefrom_np(&fa, 3) == 0; }

zguard::fd makePoller() { return zguard::fd(::epoll_create1(EPOLL_CLOEXEC)); }

bool pollerAdd(int poller, int fd) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  return ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void pollerRemove(int poller, int fd) { (void)::epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr); }

void pollerSettle(int) {}

bool makePipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

bool makeSocketPair(int fds[2]) { return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0; }

int streamSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

int acceptConnection(int listener, int* port) {
  sockaddr_in from{};
  socklen_t len = sizeof from;
  int c = ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (c >= 0) *port = ntohs(from.sin_port);
  return c;
}

}  // namespace zclient
