// macOS: binding a socket to an interface with IP_BOUND_IF, and the
// close-on-exec socket it binds.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "bind.h"

namespace zprobe {

int bindToInterface(int fd, int index) {
  // IP_BOUND_IF (25) at level IPPROTO_IP (0), a 4-byte signed index.
  int value = index;
  if (::setsockopt(fd, IPPROTO_IP, IP_BOUND_IF, &value, sizeof value) != 0) return errno;
  return 0;
}

int openSocket(int type) {
  // socket(2) here takes no type flags: set them right after creation.
  int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return -1;
  int status = ::fcntl(fd, F_GETFL);
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || status < 0 || ::fcntl(fd, F_SETFL, status | O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace zprobe
