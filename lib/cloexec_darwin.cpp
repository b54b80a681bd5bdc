// macOS: no pipe2, no SOCK_CLOEXEC and no accept4, so the flags are set
// right after the descriptor is made. Children are started with
// POSIX_SPAWN_CLOEXEC_DEFAULT, so none can inherit a descriptor in between.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cloexec.h"

namespace zcloexec {
namespace {

bool bothCloseOnExec(int fds[2]) {
  if (::fcntl(fds[0], F_SETFD, FD_CLOEXEC) == 0 && ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) == 0) return true;
  ::close(fds[0]);
  ::close(fds[1]);
  return false;
}

bool nonBlockingCloseOnExec(int fd) {
  const int fl = ::fcntl(fd, F_GETFL);
  return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 && fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

}  // namespace

bool makePipe(int fds[2]) { return ::pipe(fds) == 0 && bothCloseOnExec(fds); }

bool makeSocketPair(int fds[2]) { return ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0 && bothCloseOnExec(fds); }

zguard::fd streamSocket(bool nonBlocking) {
  zguard::fd s(::socket(AF_INET, SOCK_STREAM, 0));
  if (!s) return s;
  if (!nonBlocking) {
    ::fcntl(s.N, F_SETFD, FD_CLOEXEC);
  } else if (!nonBlockingCloseOnExec(s.N)) {
    s.reset();
  }
  return s;
}

zguard::fd acceptConnection(int listener, int* port) {
  sockaddr_in from{};
  socklen_t len = sizeof from;
  zguard::fd c(::accept(listener, reinterpret_cast<sockaddr*>(&from), &len));
  if (c && !nonBlockingCloseOnExec(c.N)) c.reset();
  if (c) *port = ntohs(from.sin_port);
  return c;
}

void noSigpipe(int fd) {
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
}

}  // namespace zcloexec
