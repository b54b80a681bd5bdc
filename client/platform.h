// What differs between macOS and Linux for the library, and only that:
// platform_darwin.cpp and its Linux twin platform_linux.cpp implement it.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include "guard.h"

namespace zclient {

// Extra posix_spawn flags, and the file actions that keep every descriptor
// above 2 from reaching the child (those the application opened without
// close-on-exec too).
short spawnFlags();
bool closeOthers(posix_spawn_file_actions_t& fa);

// One descriptor that is readable while any descriptor added to it is
// readable (level-triggered), close-on-exec; and adding and removing one.
zguard::fd makePoller();
bool pollerAdd(int poller, int fd);
void pollerRemove(int poller, int fd);
// After the descriptors were served: lets the poller forget what is no
// longer ready, so that it is not readable for nothing. (A kqueue keeps an
// event queued, and itself readable, until kevent() looks at it again;
// epoll looks again whenever it is polled.)
void pollerSettle(int poller);

// A pipe and a connected pair of local stream sockets, close-on-exec; a
// TCP socket, close-on-exec and non-blocking.
bool makePipe(int fds[2]);
bool makeSocketPair(int fds[2]);
int streamSocket();
// accept(2) giving a close-on-exec, non-blocking descriptor, or -1.
int acceptConnection(int listener, int* port);

}  // namespace zclient
