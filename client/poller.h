// The session's pollable descriptor: one descriptor that is readable while
// any descriptor added to it is readable (level-triggered), close-on-exec.
#pragma once

#include "guard.h"

namespace zclient {

// ---- poller_linux.cpp (epoll) / poller_darwin.cpp (kqueue): what differs

zguard::fd makePoller();
bool pollerAdd(int poller, int fd);
void pollerRemove(int poller, int fd);
// After the descriptors were served: lets the poller forget what is no
// longer ready, so that it is not readable for nothing. (A kqueue keeps an
// event queued, and itself readable, until kevent() looks at it again;
// epoll looks again whenever it is polled.)
void pollerSettle(int poller);

}  // namespace zclient
