// Linux: the flags given when the descriptor is made.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cloexec.h"

namespace zcloexec {

// The flag is part of the creating call, so there is no gap in which another thread's fork and
// exec could carry the ends along.
bool makePipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

bool makeSocketPair(int fds[2]) { return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0; }

zguard::fd streamSocket(bool nonBlocking) {
  return zguard::fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0));
}

zguard::fd acceptConnection(int listener, int* port) {
  sockaddr_in from{};
  socklen_t len = sizeof from;
  // The connection gets its own flags here, because on Linux accepted sockets do not take over the
  // listener's non-blocking mode.
  zguard::fd c(::accept4(listener, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC | SOCK_NONBLOCK));
  // Without a connection *port keeps its old value.
  if (c) *port = ntohs(from.sin_port);
  return c;
}

void noSigpipe(int) {}

}  // namespace zcloexec
