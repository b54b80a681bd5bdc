// macOS: POSIX_SPAWN_CLOEXEC_DEFAULT, a kqueue for the poller,
// close-on-exec and non-blocking set right after each descriptor is made.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/event.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform.h"

namespace zclient {

namespace {

bool closeOnExec(int fd) { return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0; }

bool bothCloseOnExec(int fds[2]) {
  if (closeOnExec(fds[0]) && closeOnExec(fds[1])) return true;
  ::close(fds[0]);
  ::close(fds[1]);
  return false;
}

bool prepare(int fd) {
  const int fl = ::fcntl(fd, F_GETFL);
  return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 && fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

}  // namespace

// Only the descriptors named in the file actions (0, 1, 2) are inherited.
short spawnFlags() { return POSIX_SPAWN_CLOEXEC_DEFAULT; }
bool closeOthers(posix_spawn_file_actions_t&) { return true; }

zguard::fd makePoller() {
  // A kqueue is itself readable while it has events pending.
  zguard::fd kq(::kqueue());
  if (kq && ::fcntl(kq.n, F_SETFD, FD_CLOEXEC) != 0) kq.reset();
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

bool makePipe(int fds[2]) { return ::pipe(fds) == 0 && bothCloseOnExec(fds); }

bool makeSocketPair(int fds[2]) {
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0 || !bothCloseOnExec(fds)) return false;
  // A write to a reader that has gone fails rather than raising SIGPIPE.
  const int on = 1;
  (void)::setsockopt(fds[0], SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
  (void)::setsockopt(fds[1], SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
  return true;
}

int streamSocket() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s >= 0 && !prepare(s)) {
    ::close(s);
    return -1;
  }
  return s;
}

int acceptConnection(int listener, int* port) {
  sockaddr_in from{};
  socklen_t len = sizeof from;
  int c = ::accept(listener, reinterpret_cast<sockaddr*>(&from), &len);
  if (c >= 0 && !prepare(c)) {
    ::close(c);
    return -1;
  }
  if (c >= 0) {
    // A write to a peer that has gone fails rather than raising SIGPIPE.
    const int on = 1;
    (void)::setsockopt(c, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
    *port = ntohs(from.sin_port);
  }
  return c;
}

}  // namespace zclient
