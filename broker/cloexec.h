// Descriptors close-on-exec from the start: pipes, local socket pairs and
// the control connection's socket. Every descriptor the broker makes is
// close-on-exec, so that a child gets none but 0, 1 and 2.
#pragma once

#include "guard.h"

namespace broker {

// ---- cloexec_linux.cpp / cloexec_darwin.cpp: what differs ---------------

// A pipe whose two ends are close-on-exec.
bool makePipe(int fds[2]);

// A connected pair of local stream sockets, both ends close-on-exec.
bool makeSocketPair(int fds[2]);

// An IPv4 stream socket, close-on-exec; a write to a peer that has gone
// raises no SIGPIPE where the system has a socket option for that (macOS).
zguard::fd streamSocket();

}  // namespace broker
