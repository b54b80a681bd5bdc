// macOS: no pipe2 and no SOCK_CLOEXEC, so the flag is set right after the
// descriptor is made. Children are started with POSIX_SPAWN_CLOEXEC_DEFAULT,
// so none can inherit a descriptor in between.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cloexec.h"

namespace broker {
namespace {

bool bothCloseOnExec(int fds[2]) {
  if (::fcntl(fds[0], F_SETFD, FD_CLOEXEC) == 0 && ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) == 0) return true;
  ::close(fds[0]);
  ::close(fds[1]);
  return false;
}

}  // namespace

bool makePipe(int fds[2]) { return ::pipe(fds) == 0 && bothCloseOnExec(fds); }

bool makeSocketPair(int fds[2]) { return ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0 && bothCloseOnExec(fds); }

zguard::fd streamSocket() {
  zguard::fd s(::socket(AF_INET, SOCK_STREAM, 0));
  if (!s) return s;
  ::fcntl(s.n, F_SETFD, FD_CLOEXEC);
  // No SIGPIPE for a write to a peer that has gone; set before the connect.
  int one = 1;
  ::setsockopt(s.n, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
  return s;
}

}  // namespace broker
