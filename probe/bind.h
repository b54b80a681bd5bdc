// A socket bound to an interface, and the probe's sockets
// (bind_linux.cpp, bind_darwin.cpp: all of it differs).
#pragma once

namespace zprobe {

// Sends a socket's traffic out of the interface with that index whatever
// the routing table prefers; 0 or the errno value.
int bindToInterface(int fd, int index);
// An IPv4 socket, close-on-exec and non-blocking; -1 on failure.
int openSocket(int type);

}  // namespace zprobe
