// Linux: the flag given when the descriptor is made.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cloexec.h"

namespace broker {

bool makePipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

bool makeSocketPair(int fds[2]) { return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0; }

zguard::fd streamSocket() { return zguard::fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

}  // namespace broker
