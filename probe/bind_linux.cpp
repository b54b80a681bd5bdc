// Linux twin of binding a socket to an interface, so that the probe runs
// and is tested here: the socket and the binding by index.
#include <sys/socket.h>

#include <cerrno>

#include "bind.h"

namespace zprobe {

int bindToInterface(int fd, int index) {
  // The index form of SO_BINDTODEVICE: route lookups for this socket only
  // consider routes out of that interface, as IP_BOUND_IF does on macOS.
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) != 0) return errno;
  return 0;
}

int openSocket(int type) { return ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

}  // namespace zprobe
