// Descriptors close-on-exec from the start: pipes, local socket pairs, TCP
// sockets and accepted connections. Every descriptor both programs and the
// client library make is close-on-exec, so that a child gets none but 0, 1
// and 2.
#pragma once

#include "guard.h"

namespace zcloexec {

// ---- cloexec_linux.cpp / cloexec_darwin.cpp: what differs ---------------

// A pipe whose two ends are close-on-exec.
bool makePipe(int fds[2]);

// A connected pair of local stream sockets, both ends close-on-exec.
bool makeSocketPair(int fds[2]);

// An IPv4 stream socket, close-on-exec, and non-blocking when asked.
zguard::fd streamSocket(bool nonBlocking = false);

// accept(2) giving a close-on-exec, non-blocking descriptor (none on a
// failure, errno set) and the peer's port.
zguard::fd acceptConnection(int listener, int* port);

// A write on the socket `fd` to a peer that has gone fails rather than
// raising SIGPIPE, where the system has a socket option for that (macOS);
// elsewhere nothing: writes there pass MSG_NOSIGNAL.
void noSigpipe(int fd);

}  // namespace zcloexec
