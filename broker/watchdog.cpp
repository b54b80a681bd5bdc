// The watchdog: one process per broker that ends the broker's children (the
// cores and publishing tools) when the broker has gone, however it went. The
// broker's side (start, hand-over, end) and the watchdog's whole life; the
// platform's waits and signals are in watchdog_linux.cpp and
// watchdog_darwin.cpp.
#include "watchdog.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "child.h"
#include "cloexec.h"
#include "io.h"
#include "settings.h"
#include "verify.h"

namespace broker {

namespace {

using namespace std::chrono_literals;

// The lifeline's one message, broker to watchdog: a child to watch (on Linux
// its pidfd comes with it). The answer is one byte.
struct childMessage {
  std::int32_t Pid = -1;
};
constexpr char watching = 1, notWatching = 0;

// Where the broker's private copies lie: the place and the directory's
// name in it (removeCoreCopies).
struct copyPlace {
  const char* Place;
  const char* Name;
};

constexpr int lifelineFd = 3;     // the lifeline's descriptor in the watchdog
constexpr auto grace = 4s;        // from SIGTERM to SIGKILL
constexpr auto answerLimit = 5s;  // the watchdog answers in microseconds
constexpr auto endLimit = 1s;     // with no core left it ends at once

// A write to a peer that has gone fails instead of raising SIGPIPE (which
// both processes ignore as well).
constexpr int sendFlags = MSG_NOSIGNAL;

// ---- in the watchdog --------------------------------------------------

// Only the lifeline, the null device as 0, 1 and 2 (so that no number the
// watchdog later receives or opens is taken for a standard stream), and
// nothing of the broker's signal state: the signals that a terminal or a
// kill of the broker's process group can bring are ignored, so only the end
// of the lifeline (or SIGKILL) ends it.
bool isolateWatchdog(int line, int limit) {
  sigset_t none;
  sigemptyset(&none);
  resetSignals(none);
  struct sigaction act {};
  sigemptyset(&act.sa_mask);
  act.sa_handler = SIG_IGN;
  for (int s : {SIGPIPE, SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU})
    (void)::sigaction(s, &act, nullptr);

  // 0, 1 and 2 are taken in the broker, so the line is above them; the
  // broker's own end of it is closed here with everything else.
  if (line < lifelineFd || (line != lifelineFd && ::dup2(line, lifelineFd) != lifelineFd)) return false;
  closeFrom(lifelineFd + 1, limit);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return false;
  for (int n = 0; n < 3; ++n)
    if (null != n && ::dup2(null, n) != n) return false;
  if (null > 2) ::close(null);
  return true;
}

// Frees the places of the children that have ended.
void dropEnded(watchState& s) {
  for (heldChild& c : s.Held) {
    if (c.Pid <= 0 || !c.Ended) continue;
    releaseHeld(c);
    c = heldChild{};
  }
}

// The next message and the descriptor that came with it (or -1); false at
// the end of the lifeline.
bool receiveChild(int line, childMessage& m, int& passed) {
  passed = -1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  iovec io{&m, sizeof m};
  msghdr h{};
  h.msg_iov = &io;
  h.msg_iovlen = 1;
  h.msg_control = control;
  h.msg_controllen = sizeof control;
  const ssize_t n = zio::uninterrupted([&] { return ::recvmsg(line, &h, receiveFlags()); });
  if (n <= 0) return false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      if (passed < 0) {
        passed = fd;
      } else {
        ::close(fd);
      }
    }
  }
  const auto got = static_cast<std::size_t>(n);
  // The rest of a message that came in pieces.
  if (got < sizeof m && zio::readAll(line, reinterpret_cast<char*>(&m) + got, sizeof m - got) != sizeof m - got) {
    if (passed >= 0) ::close(passed);
    return false;
  }
  return true;
}

// Takes a child into a free place. The ends that came meanwhile are taken
// first: the previous run's core has ended before this one started, so its
// place is free again (and on macOS its exit is taken before a process that
// may have been given its process id is registered).
bool takeChild(watchState& s, pid_t pid, int passed) {
  if (awaitWatch(s, false, 0) >= 0) dropEnded(s);
  heldChild* place = nullptr;
  for (heldChild& c : s.Held)
    if (c.Pid <= 0) place = &c;
  if (pid <= 0 || place == nullptr) {
    if (passed >= 0) ::close(passed);
    return false;
  }
  if (!holdChild(s, *place, pid, passed)) return false;
  // Not collected yet (the broker waits for this answer), so the number of
  // the group it leads, if it leads one, is its own.
  place->Leader = ::getpgid(pid) == pid;
  return true;
}

bool anyHeld(const watchState& s) {
  for (const heldChild& c : s.Held)
    if (c.Pid > 0) return true;
  return false;
}

// Once the broker has gone: what the cores that have ended left in their
// groups is killed, and their places are freed. A leader's end is reported
// before anyone can collect it, and after that the group's number stays
// taken for as long as any member of the group lives; so this reaches that
// group, or once it is empty nobody, unless in the microseconds since the
// report the leader was collected, its number handed out again and taken by
// a new group leader.
void endLeftovers(watchState& s) {
  for (const heldChild& c : s.Held)
    if (c.Pid > 0 && c.Ended && c.Leader) (void)::kill(-c.Pid, SIGKILL);
  dropEnded(s);
}

// Sends `sig` to every process still held (a core: its whole group), each
// right after a wait without waiting has found it not ended: its end is
// reported before anyone can collect it, so whenever its process id could
// have passed to another process, this finds the end.
void signalAllHeld(watchState& s, int sig) {
  for (heldChild& c : s.Held) {
    if (c.Pid <= 0 || awaitWatch(s, false, 0) < 0 || c.Ended) continue;
    // A leader that has left its group is signalled on its own as well.
    if (!c.Leader || !signalGroup(c.Pid, sig)) signalHeld(c, sig);
  }
  endLeftovers(s);
}

// The broker has gone (or the watchdog cannot wait any more): its private
// copies of the core go first; then SIGTERM to every process held (a core:
// its whole group), SIGKILL to those still there 4 s later, and to what a
// core leaves in its group as soon as the core has ended.
[[noreturn]] void endHeld(watchState& s, const copyPlace& copies) {
  removeCoreCopies(copies.Place, copies.Name);
  // The lifeline's end stays readable; from here on only the cores count.
  ::close(s.Line);
  s.Line = -1;
  signalAllHeld(s, SIGTERM);
  const auto end = zio::clock::now() + grace;
  while (anyHeld(s)) {
    const int left = zio::millisUntil(end);
    if (left <= 0 || awaitWatch(s, false, left) < 0) break;
    endLeftovers(s);
  }
  signalAllHeld(s, SIGKILL);
  ::_exit(0);
}

// The watchdog's whole life, in a copy of the broker that never returns and
// never executes anything. It makes only plain system calls.
[[noreturn]] void watchChildren(int line, int limit, const copyPlace& copies) {
  if (!isolateWatchdog(line, limit)) ::_exit(1);
  watchState s;
  s.Line = lifelineFd;
  if (!openWatch(s)) ::_exit(1);
  for (;;) {
    const int ready = awaitWatch(s, true, -1);
    if (ready < 0) endHeld(s, copies);  // no core stays unguarded
    dropEnded(s);
    if (ready == 0) continue;
    childMessage m;
    int passed = -1;
    if (!receiveChild(s.Line, m, passed)) endHeld(s, copies);  // the end of the lifeline
    const char answer = takeChild(s, static_cast<pid_t>(m.Pid), passed) ? watching : notWatching;
    const ssize_t w = zio::uninterrupted([&] { return ::send(s.Line, &answer, 1, sendFlags); });
    if (w != 1) endHeld(s, copies);
  }
}

// ---- in the broker ------------------------------------------------------

void lose(watchdog& w) { w.Line.reset(); }

bool sendChild(int line, pid_t child, int pass) {
  childMessage m;
  m.Pid = static_cast<std::int32_t>(child);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  iovec io{&m, sizeof m};
  msghdr h{};
  h.msg_iov = &io;
  h.msg_iovlen = 1;
  if (pass >= 0) {
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &pass, sizeof pass);
  }
  const ssize_t n = zio::uninterrupted([&] { return ::sendmsg(line, &h, sendFlags); });
  if (n <= 0) return false;
  // The rest of a message sent in pieces goes without the descriptor.
  const auto sent = static_cast<std::size_t>(n);
  return zio::writeAll(line, std::string_view(reinterpret_cast<const char*>(&m) + sent, sizeof m - sent));
}

// The watchdog's answer: watching, not watching, or nothing (it has gone, or
// it does not answer within the limit).
std::optional<char> awaitAnswer(int line) {
  pollfd f{line, POLLIN, 0};
  if (zio::waitUntil(&f, 1, zio::clock::now() + answerLimit) <= 0) return std::nullopt;
  char answer = 0;
  if (zio::readAll(line, &answer, 1) != 1 || (answer != watching && answer != notWatching)) return std::nullopt;
  return answer;
}

}  // namespace

int descriptorLimitFrom(const std::vector<int>& open, int tableSize) {
  if (open.empty()) return tableSize;
  int top = 0;
  for (int n : open)
    if (n >= top) top = n + 1;
  return top + 16;
}

bool startWatchdog(watchdog& w) {
  int fds[2];
  if (!zcloexec::makeSocketPair(fds)) return false;
  zguard::fd mine(fds[0]), theirs(fds[1]);
  if (mine.N < lifelineFd || theirs.N < lifelineFd) return false;
  const int limit = descriptorLimit();
  // Where this broker's private copies of the core lie, for the watchdog to
  // remove once the broker has gone.
  const std::string& place = coreCopyPlace();
  const std::string name = coreCopyName(::getpid());
  // The broker has a single task here, so this copy of it is whole; its
  // code still keeps to plain system calls.
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) watchChildren(theirs.N, limit, copyPlace{place.c_str(), name.c_str()});
  w.Pid = pid;
  w.Line = std::move(mine);
  return true;
}

bool watchdogAlive(watchdog& w) {
  if (!w.Line) return false;
  // It writes only answers, so anything to read here is its end.
  pollfd f{w.Line.N, POLLIN, 0};
  if (zio::waitUntil(&f, 1, zio::clock::now()) == 0) return true;
  lose(w);
  return false;
}

bool watchChild(watchdog& w, pid_t child, int ended) {
  if (!w.Line) return false;
  if (!sendChild(w.Line.N, child, notifierToPass(ended))) {
    lose(w);
    return false;
  }
  auto answer = awaitAnswer(w.Line.N);
  if (!answer) {
    lose(w);
    return false;
  }
  return *answer == watching;
}

void endWatchdog(watchdog& w) {
  w.Line.reset();
  if (w.Pid <= 0) return;
  if (!reapWithin(w.Pid, endLimit).Ended) killChild(w.Pid);
  w.Pid = -1;
}

}  // namespace broker
