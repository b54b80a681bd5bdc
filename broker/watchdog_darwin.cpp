// macOS: the watchdog watches each child's exit on one kqueue with the
// lifeline and signals by process id.
#include <libproc.h>
#include <signal.h>
#include <sys/event.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "watchdog.h"

namespace broker {

int descriptorLimit() {
  // Taken right before the fork, with nothing opened in between; the list
  // of open descriptors when it can be had (descriptorLimitFrom).
  std::vector<int> open;
  const int count = proc_pidinfo(::getpid(), PROC_PIDLISTFDS, 0, nullptr, 0) / static_cast<int>(sizeof(proc_fdinfo));
  if (count > 0) {
    std::vector<proc_fdinfo> fds(static_cast<std::size_t>(count) + 16);
    int bytes = proc_pidinfo(::getpid(), PROC_PIDLISTFDS, 0, fds.data(), static_cast<int>(fds.size() * sizeof(proc_fdinfo)));
    for (std::size_t i = 0; bytes > 0 && i < static_cast<std::size_t>(bytes) / sizeof(proc_fdinfo); ++i)
      open.push_back(fds[i].proc_fd);
  }
  return descriptorLimitFrom(open, ::getdtablesize());
}

// macOS 13's sys/socket.h has no MSG_CMSG_CLOEXEC; the watchdog executes
// nothing, so a received descriptor cannot leak through an exec.
int receiveFlags() { return 0; }

void closeFrom(int lowest, int limit) {
  for (int n = lowest; n < limit; ++n) ::close(n);
}

int notifierToPass(int) {
  // A kqueue cannot be passed to another process: the watchdog registers its
  // own watch of the core's exit.
  return -1;
}

namespace {

bool watchExit(int kq, pid_t pid) {
  struct kevent change;
  EV_SET(&change, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  return ::kevent(kq, &change, 1, nullptr, 0, nullptr) == 0;
}

}  // namespace

bool openWatch(watchState& s) {
  // One kqueue for the lifeline and every core's exit.
  s.Queue = ::kqueue();
  if (s.Queue < 0) return false;
  struct kevent change;
  EV_SET(&change, static_cast<uintptr_t>(s.Line), EVFILT_READ, EV_ADD, 0, 0, nullptr);
  return ::kevent(s.Queue, &change, 1, nullptr, 0, nullptr) == 0;
}

bool holdChild(watchState& s, heldChild& c, pid_t pid, int passed) {
  // The broker has not collected the core, which is still suspended and
  // waits for this answer, so the process id is still the core's: a
  // registration that succeeds watches this core. One that fails (the core
  // is a zombie already) leaves it unguarded, and the broker then gives it
  // up. The exit of a core held before under the same process id was taken
  // before this (takeChild), so its registration cannot be confused with this.
  if (passed >= 0) ::close(passed);
  for (const heldChild& h : s.Held)
    if (h.Pid == pid) return false;
  if (!watchExit(s.Queue, pid)) return false;
  c.Pid = pid;
  c.Handle = -1;
  c.Ended = false;
  return true;
}

int awaitWatch(watchState& s, bool, int ms) {
  // The lifeline's reading stays registered until it is closed, so it is
  // reported whether asked for or not; the caller takes what it needs.
  struct kevent events[watchdogPlaces + 1];
  timespec limit{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  int n = ::kevent(s.Queue, nullptr, 0, events, watchdogPlaces + 1, ms < 0 ? nullptr : &limit);
  if (n < 0) return errno == EINTR ? 0 : -1;
  int lineReady = 0;
  for (int i = 0; i < n; ++i) {
    const struct kevent& e = events[i];
    if (e.filter == EVFILT_READ && s.Line >= 0 && e.ident == static_cast<uintptr_t>(s.Line)) {
      lineReady = 1;
    } else if (e.filter == EVFILT_PROC && (e.fflags & NOTE_EXIT) != 0) {
      for (heldChild& c : s.Held)
        if (c.Pid > 0 && e.ident == static_cast<uintptr_t>(c.Pid)) c.Ended = true;
    }
  }
  return lineReady;
}

void signalHeld(const heldChild& c, int sig) {
  // By process id: the caller has just found the exit not yet reported.
  (void)::kill(c.Pid, sig);
}

void releaseHeld(heldChild&) {}  // the one-shot registration went with the exit

}  // namespace broker
