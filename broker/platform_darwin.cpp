// macOS steps of the broker.
#include <libproc.h>
#include <fcntl.h>
#include <mach-o/dyld.h>
#include <sys/acl.h>
#include <sys/event.h>
#include <signal.h>
#include <spawn.h>
#include <sys/param.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include <cerrno>

#include <string>
#include <vector>

#include "launch.h"
#include "platform.h"

namespace broker {

std::optional<std::string> startPath() {
  // The path the executable was started under, as given to exec: not
  // resolved through symbolic links, possibly relative.
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
  return std::string(buf.data());
}

namespace {

// No pipe2 and no SOCK_CLOEXEC here: the flag is set right after. Children
// are started with POSIX_SPAWN_CLOEXEC_DEFAULT, so none can inherit an end in
// between.
bool bothCloseOnExec(int fds[2]) {
  if (::fcntl(fds[0], F_SETFD, FD_CLOEXEC) == 0 && ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) == 0) return true;
  ::close(fds[0]);
  ::close(fds[1]);
  return false;
}

}  // namespace

bool makePipe(int fds[2]) { return ::pipe(fds) == 0 && bothCloseOnExec(fds); }

bool makeSocketPair(int fds[2]) { return ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0 && bothCloseOnExec(fds); }

std::optional<std::uint64_t> descriptorCeiling() {
  // The kernel holds a process to the smaller of its descriptor limit and
  // this, whatever the limit says.
  int most = 0;
  std::size_t size = sizeof most;
  if (::sysctlbyname("kern.maxfilesperproc", &most, &size, nullptr, 0) != 0 || size != sizeof most || most <= 0)
    return std::nullopt;
  return static_cast<std::uint64_t>(most);
}

bool accessListExtends(int fd) {
  // No extended list: nothing and ENOENT. A list is freed whatever it holds.
  errno = 0;
  acl_t list = ::acl_get_fd_np(fd, ACL_TYPE_EXTENDED);
  if (list == nullptr) return extendedAccessListExtends(std::nullopt, errno);
  acl_entry_t entry{};
  const bool any = ::acl_get_entry(list, ACL_FIRST_ENTRY, &entry) == 0;
  (void)::acl_free(list);
  return extendedAccessListExtends(any, 0);
}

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

bool holdCore(watchState& s, heldCore& c, pid_t pid, int passed) {
  // The broker has not collected the core, which is still suspended and
  // waits for this answer, so the process id is still the core's: a
  // registration that succeeds watches this core. One that fails (the core
  // is a zombie already) leaves it unguarded, and the broker then gives it
  // up. The exit of a core held before under the same process id was taken
  // before this (takeCore), so its registration cannot be confused with this.
  if (passed >= 0) ::close(passed);
  for (const heldCore& h : s.Cores)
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
      for (heldCore& c : s.Cores)
        if (c.Pid > 0 && e.ident == static_cast<uintptr_t>(c.Pid)) c.Ended = true;
    }
  }
  return lineReady;
}

void signalHeld(const heldCore& c, int sig) {
  // By process id: the caller has just found the exit not yet reported.
  (void)::kill(c.Pid, sig);
}

void releaseHeld(heldCore&) {}  // the one-shot registration went with the exit

void setTaskStacks(std::size_t) {}  // a task's stack does not follow the stack limit here

bool resumeCore(pid_t pid) { return ::kill(pid, SIGCONT) == 0; }

// Only the descriptors named in the file actions (0, 1, 2) are inherited.
short platformSpawnFlags() { return POSIX_SPAWN_CLOEXEC_DEFAULT; }
short suspendedSpawnFlag() { return POSIX_SPAWN_START_SUSPENDED; }
bool closeOthers(posix_spawn_file_actions_t&, int) { return true; }  // POSIX_SPAWN_CLOEXEC_DEFAULT does it

namespace {

// The regions of the suspended child in address order, up to the first
// that is backed by a file (at most 64).
std::vector<imageRegion> imageRegions(pid_t pid) {
  std::vector<imageRegion> regions;
  uint64_t address = 0;
  for (int i = 0; i < 64; ++i) {
    struct proc_regionwithpathinfo info {};
    int n = proc_pidinfo(pid, PROC_PIDREGIONPATHINFO, address, &info, sizeof info);
    if (n < static_cast<int>(sizeof info)) break;
    imageRegion r;
    r.FileBacked = info.prp_vip.vip_path[0] != '\0';
    r.Dev = static_cast<std::uint64_t>(info.prp_vip.vip_vi.vi_stat.vst_dev);
    r.Ino = static_cast<std::uint64_t>(info.prp_vip.vip_vi.vi_stat.vst_ino);
    regions.push_back(r);
    if (r.FileBacked) break;
    address = info.prp_prinfo.pri_address + info.prp_prinfo.pri_size;
  }
  return regions;
}

fileMark markOf(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_ctimespec.tv_sec),
          static_cast<std::int64_t>(st.st_ctimespec.tv_nsec)};
}

}  // namespace

std::optional<pid_t> startCore(childSetup c, const verifiedFile& exe) {
  // What starts is the private copy that was hashed (copy_file.cpp), by its
  // path in a directory only root may enter. As a second line the child is
  // started suspended, before any of its code ran, and is handed on (still
  // suspended, for resumeCore once its watchdog is in place) only when its
  // image is that copy, unchanged since it was finished; otherwise it is
  // killed and collected.
  if (exe.runPath.empty()) return std::nullopt;
  c.Path = exe.runPath;
  c.Suspended = true;
  auto pid = spawnChild(c);
  if (!pid) return std::nullopt;
  struct stat now {};
  if (::fstat(exe.file.n, &now) == 0 && imageIsCopy(imageRegions(*pid), markOf(exe.copied), markOf(now)))
    return pid;
  killChild(*pid);
  return std::nullopt;
}

}  // namespace broker
