/*
 * Runs a broker under test against a loopback listener and watches what it says, logs and leaves
 * behind. makeLayout fills a temporary directory, startBroker listens, spawns the broker there,
 * accepts its connection and reads its first line, and finish closes the connection and expects a
 * silent exit with status 0. The session carries listener, connection, reader and process from
 * step to step, so reading and sending work only after acceptBroker has succeeded. The remaining
 * helpers bind and parse a datagram log socket, bound waits on processes and threads by a
 * deadline, and build profiles and digest lists.
 */
#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "digest.h"
#include "io.h"

namespace ztest {

std::string testBroker() { return ZAVLEN_TEST_BROKER; }
std::string standinXray() { return ZAVLEN_STANDIN_XRAY; }
std::string scutilStandin() { return ZAVLEN_SCUTIL_STANDIN; }
std::string probeProgram() { return ZAVLEN_PROBE; }
std::string testProbe() { return ZAVLEN_TEST_PROBE; }

// mkdtemp replaces the X characters in place, so tmpl holds the real path only after the call.
tempDir::tempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zavlen-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  Path = tmpl;
}

// The error_code overload reports a failed removal in ec instead of throwing, since an exception
// leaving a destructor ends the program.
tempDir::~tempDir() {
  std::error_code ec;
  std::filesystem::remove_all(Path, ec);
}

// A bufferBytes of 0 or less keeps the system's default receive buffer.
logSocket bindLog(const std::string& dir, int bufferBytes) {
  logSocket s;
  s.Path = dir + "/zavlen-log";
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The >= keeps one byte for the terminating zero: with a 108-byte sun_path, the longest path
  // accepted is 107 characters.
  if (s.Path.size() >= sizeof a.sun_path) throw std::runtime_error("log socket path too long: " + s.Path);
  std::memcpy(a.sun_path, s.Path.c_str(), s.Path.size() + 1);
  s.Fd = zguard::fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.Fd) throw std::runtime_error("socket failed");
  if (bufferBytes > 0) ::setsockopt(s.Fd.N, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
  if (::bind(s.Fd.N, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("cannot bind " + s.Path);
  return s;
}

// For "<30>name[42]: hello" this gives Priority 30, Ident "name", Pid 42 and Text "hello". Text
// runs to the end of the datagram and may be empty.
std::optional<logLine> parseLogLine(std::string_view d) {
  logLine l;
  l.Raw = std::string(d);
  if (d.empty() || d[0] != '<') return std::nullopt;
  auto close = d.find('>');
  auto open = d.find('[');
  auto end = d.find("]: ");
  // All three marks must be present and in order. Without the order check, the length subtractions
  // below could wrap around, the offsets being unsigned.
  if (close == std::string_view::npos || open == std::string_view::npos || end == std::string_view::npos ||
      !(close < open && open < end))
    return std::nullopt;
  // stoi and stol throw when there is no number or it is out of range; such a line counts as
  // malformed.
  try {
    l.Priority = std::stoi(std::string(d.substr(1, close - 1)));
    l.Pid = std::stol(std::string(d.substr(open + 1, end - open - 1)));
  } catch (...) {
    return std::nullopt;
  }
  l.Ident = std::string(d.substr(close + 1, open - close - 1));
  l.Text = std::string(d.substr(end + 3));
  return l;
}

// Empties the queue without waiting: each recv takes one datagram, and the loop ends when recv
// fails, as it does on an empty queue. What was sent later needs another call. A datagram over
// 4096 bytes is cut to that size.
std::vector<logLine> takeLog(const logSocket& s) {
  std::vector<logLine> out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(s.Fd.N, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) break;
    std::string_view d(buf, static_cast<std::size_t>(n));
    if (auto l = parseLogLine(d)) {
      out.push_back(*l);
    } else {
      // A malformed datagram is kept with just Raw filled in, so a test sees it rather than losing
      // it.
      logLine bad;
      bad.Raw = std::string(d);
      out.push_back(bad);
    }
  }
  return out;
}

// Leaves the filler datagrams queued in s, so takeLog will return them as malformed entries. The
// path is copied unchecked because bindLog has already refused one that is too long.
void fillLog(const logSocket& s) {
  zguard::fd w(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, s.Path.c_str(), s.Path.size() + 1);
  const std::string filler(512, 'f');
  // The queue is full when a send would wait; the count only bounds a
  // socket that never fills.
  for (int i = 0; i < 100000; ++i) {
    if (::sendto(w.N, filler.data(), filler.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&a), sizeof a) < 0)
      return;
  }
  throw std::runtime_error("the log socket never filled");
}

// The closing fchmod sets the exact mode: open applies the umask to it, and ignores it for a file
// that already exists.
void writeFile(const std::string& path, std::string_view content, unsigned mode) {
  int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (f < 0) throw std::runtime_error("cannot write " + path);
  zguard::fd owned(f);
  if (!zio::writeAll(f, content)) throw std::runtime_error("cannot write " + path);
  ::fchmod(f, mode);
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ticketText(char digit) { return "zavlen-v1:" + std::string(64, digit); }

// Needs a directory without these files, since copy_file and create_symlink throw when the target
// exists. With copyBroker the broker is a separate file; otherwise its path leads to the shared
// one.
void makeLayout(layout& l, bool copyBroker) {
  l.Broker = l.Dir.Path + "/broker";
  l.Xray = l.Dir.Path + "/xray";
  if (copyBroker) {
    std::filesystem::copy_file(testBroker(), l.Broker);
  } else {
    std::filesystem::create_symlink(testBroker(), l.Broker);
  }
  std::filesystem::copy_file(standinXray(), l.Xray);
  l.TicketContent = ticketText();
  l.Ticket = l.Dir.Path + "/zavlen-session-test";
  writeFile(l.Ticket, l.TicketContent);
}

// The port is left 0, so the kernel picks a free one at bind; getsockname then reads it back for
// Port.
listener listenLoopback() {
  listener l;
  l.Fd = zguard::fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(l.Fd.N, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l.Fd.N, 8) != 0)
    throw std::runtime_error("cannot listen");
  socklen_t len = sizeof a;
  ::getsockname(l.Fd.N, reinterpret_cast<sockaddr*>(&a), &len);
  l.Port = ntohs(a.sin_port);
  return l;
}

// The child gets exactly env, not the runner's environment, and argv[0] is taken as a path without
// a PATH search. The caller must collect the child, through waitExit or killAndReap.
process spawnProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& outDir, const std::string& cwd, bool ownGroup) {
  static int serial = 0;
  process p;
  // The serial number gives each process its own output files even when several share one outDir.
  int n = ++serial;
  p.OutPath = outDir + "/stdout." + std::to_string(n);
  p.ErrPath = outDir + "/stderr." + std::to_string(n);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, p.OutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, p.ErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order added. The output files are opened before the directory changes,
  // so a relative outDir refers to the runner's directory, but a relative argv[0] is looked up
  // from cwd.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  // Nothing the test runner left open without close-on-exec reaches it.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // These arrays borrow the strings of argv and env and must end in a null pointer.
  std::vector<char*> av, ev;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (ownGroup) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means the child's own pid: a child with pid 500 leads group 500, apart from the
    // runner's group.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  int rc = posix_spawn(&p.Pid, argv[0].c_str(), &fa, &attr, av.data(), ev.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return p;
}

namespace {

// Turns a timeout into a fixed point in time, so retries within one wait do not extend it.
zio::clock::time_point after(ms timeout) { return zio::clock::now() + timeout; }

std::string seconds(ms t) {
  std::ostringstream o;
  o << static_cast<double>(t.count()) / 1000 << " s";
  return o.str();
}

// How a wait status reads in a message.
std::string describeStatus(int st) {
  // For example, a raw status of 256 reads as "exit status 1" and 9 as "killed by signal 9".
  if (WIFEXITED(st)) return "exit status " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return "killed by signal " + std::to_string(WTERMSIG(st));
  return "wait status " + std::to_string(st);
}

}  // namespace

::testing::AssertionResult waitGone(pid_t pid, ms timeout) {
  // pidfd gives an event to wait on; no sleeping loop.
  zguard::fd f(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!f) {
    // ESRCH: no such process; newer kernels say ENOENT for one that has
    // already ended but is not yet collected.
    if (errno == ESRCH || errno == ENOENT) return ::testing::AssertionSuccess() << "process " << pid << " is gone";
    return ::testing::AssertionFailure() << "cannot watch process " << pid << ": " << std::strerror(errno);
  }
  // A pidfd turns readable when the process ends, even before it is collected. This collects
  // nothing, so it also works for processes that are not children.
  if (zio::readyBefore(f.N, POLLIN, after(timeout)))
    return ::testing::AssertionSuccess() << "process " << pid << " ended";
  return ::testing::AssertionFailure() << "process " << pid << " still runs " << seconds(timeout) << " later";
}

::testing::AssertionResult waitExit(process& p, ms timeout) {
  // A collected pid may be reused by the system, so it must not be waited for again.
  if (p.Status || p.Pid <= 0) return ::testing::AssertionSuccess() << "process " << p.Pid << " ended";
  auto gone = waitGone(p.Pid, timeout);
  if (!gone) return gone;
  int st = 0;
  // The process has already ended, so waitpid does not block here. Status stays unset if it was
  // not this process's child.
  if (::waitpid(p.Pid, &st, 0) == p.Pid) p.Status = st;
  return ::testing::AssertionSuccess() << "process " << p.Pid << " ended";
}

::testing::AssertionResult waitStopped(pid_t pid, ms timeout) {
  // The wait for a stop has no descriptor to wait on: a task of its own does
  // it, and a child that never stops is killed to end that wait.
  auto done = zsync::makeLatch();
  // The waiter thread writes info, rc and err; they are read only after the join.
  siginfo_t info{};
  int rc = -1, err = 0;
  std::thread waiter([&] {
    // WEXITED also ends the wait if the child dies instead of stopping. WNOWAIT leaves the state
    // in place, so waitExit can still collect the child later.
    rc = zio::uninterrupted([&] { return ::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT); });
    // errno belongs to each thread, so it has to be copied out here.
    err = errno;
    zsync::give(done);
  });
  auto came = givenWithin(done, timeout, "");
  // Without the kill, waitid could block forever and the join with it.
  if (!came) ::kill(pid, SIGKILL);
  waiter.join();
  if (!came) return ::testing::AssertionFailure() << "process " << pid << " did not stop within " << seconds(timeout);
  if (rc != 0) return ::testing::AssertionFailure() << "cannot wait for process " << pid << ": " << std::strerror(err);
  if (info.si_code != CLD_STOPPED)
    return ::testing::AssertionFailure() << "process " << pid << " ended (code " << info.si_code << ") instead of stopping";
  return ::testing::AssertionSuccess() << "process " << pid << " stopped";
}

// Does nothing for a process never started or already collected, so it may follow finish.
void killAndReap(process& p) {
  if (p.Status || p.Pid <= 0) return;
  ::kill(p.Pid, SIGKILL);
  waitExit(p, 10s);
}

::testing::AssertionResult givenWithin(const zsync::latch& l, ms timeout, std::string_view what) {
  if (zsync::waitFirst({zsync::onLatch(l)}, after(timeout)) == 0) return ::testing::AssertionSuccess() << what;
  return ::testing::AssertionFailure() << what << ": not within " << seconds(timeout);
}

// _Exit runs no destructors and flushes no streams, hence the explicit flushes; temporary
// directories stay behind.
void abandon(std::string_view what) {
  ADD_FAILURE() << what << "; the test cannot go on, and ends here";
  (void)std::fflush(stdout);
  (void)std::fflush(stderr);
  std::_Exit(1);
}

// A join has no timeout, so the latch is awaited first; the thread must give done when its work is
// over. After a timeout the failure is recorded, release may unblock the thread, and a second full
// timeout follows before the run is abandoned.
void joinWithin(std::thread& t, const zsync::latch& done, ms timeout, std::string_view what,
                const std::function<void()>& release) {
  if (!t.joinable()) return;
  auto came = givenWithin(done, timeout, what);
  if (!came) {
    ADD_FAILURE() << came.message();
    if (release) release();
    if (!givenWithin(done, timeout, what)) abandon(std::string(what) + ": not even once released");
  }
  t.join();
}

// GoogleTest finds this by name and uses it to show a lineResult in failure messages.
void PrintTo(const lineResult& l, std::ostream* os) {
  if (l) {
    *os << "\"" << *l << "\"";
  } else {
    *os << "no line (" << l.Why << ")";
  }
}

lineResult readLineFrom(zlines::reader& r, ms timeout) {
  lineResult out;
  r.Deadline = after(timeout);
  std::string_view line;
  switch (zlines::readLine(r, line)) {
    case zlines::status::line:
      out.emplace(line);
      break;
    case zlines::status::end:
      // Closed means a close on a line boundary. If bytes of an unfinished line remain, it stays
      // false and Why gives their number.
      out.Closed = line.empty();
      out.Why = line.empty() ? "the connection was closed"
                             : "the connection was closed after " + std::to_string(line.size()) +
                                   " bytes without a newline";
      break;
    case zlines::status::tooLong:
      out.Why = "a line longer than the reader's buffer";
      break;
    case zlines::status::error:
      // A passed deadline also arrives as an error, so the clock tells it from a real read
      // failure.
      out.Why = zio::clock::now() >= *r.Deadline ? "nothing within " + seconds(timeout)
                                                 : std::string("a read error: ") + std::strerror(errno);
      break;
  }
  return out;
}

// Returns an empty string once body has run, otherwise the reason it did not. unshare moves just
// the calling thread, so a thread of its own keeps the runner's mounts as they were. An exception
// leaving body would end the program.
std::string inOwnMounts(const std::function<void()>& body) {
  std::string why;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNS) != 0) {
      why = std::string("no mount namespace of its own: ") + std::strerror(errno);
      return;
    }
    // Must come before body: on shared mounts, what body mounts would propagate back to the
    // original namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why = std::string("mounts not made private: ") + std::strerror(errno);
      return;
    }
    body();
  });
  t.join();
  return why;
}

// Orphaned descendants are then reparented to this process, which lets waitpid, and so
// collectIfChild, collect them.
void adoptOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

// WNOHANG makes this return at once; a process still running, or not a child, is left as it is.
void collectIfChild(pid_t pid) {
  int st = 0;
  ::waitpid(pid, &st, WNOHANG);
}

::testing::AssertionResult quietSuccess(const process& p) {
  // Needs an earlier waitExit that filled Status; an uncollected process counts as a failure.
  if (!p.Status) return ::testing::AssertionFailure() << "process " << p.Pid << " has not been collected";
  if (!WIFEXITED(*p.Status) || WEXITSTATUS(*p.Status) != 0)
    return ::testing::AssertionFailure() << "process " << p.Pid << " ended with " << describeStatus(*p.Status);
  for (const std::string* f : {&p.OutPath, &p.ErrPath}) {
    const std::string written = readFile(*f);
    if (!written.empty()) {
      return ::testing::AssertionFailure() << "process " << p.Pid << " wrote " << written.size() << " bytes: "
                                           << written.substr(0, 200);
    }
  }
  return ::testing::AssertionSuccess() << "process " << p.Pid << " ended quietly with status 0";
}

// Closes the connection before the kill, and collects the process so that no zombie remains.
session::~session() {
  Conn.reset();
  killAndReap(Proc);
}

// Keeps the order and any duplicates; no profiles give "[]".
std::string listFor(const std::vector<std::string>& profiles) {
  std::string s = "[";
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    if (i > 0) s += ",";
    // Named, not a temporary: g++ 12 at -O3 reports a false -Wrestrict
    // overlap for a literal followed by a temporary string.
    const std::string d = zdigest::digest(profiles[i]);
    s += "\"" + d + "\"";
  }
  return s + "]";
}

// extra is one or more complete JSON members without a leading comma, such as "a":1; they go in
// before the closing brace.
std::string profileWith(std::string_view extra) {
  std::string p = R"({"log":{"access":"none","loglevel":"warning"},"inbounds":[{"protocol":"tun","tag":"tun-in"}],)"
                  R"("outbounds":[{"protocol":"freedom"}])";
  if (!extra.empty()) {
    p += ",";
    p += extra;
  }
  return p + "}";
}

// Pads with spaces before the final brace, so the JSON stays valid. A 150-byte base and a size of
// 200 insert 50 spaces; a size below the base returns it unpadded.
std::string profileOfSize(std::size_t size) {
  std::string p = profileWith();
  if (size > p.size()) p.insert(p.size() - 1, size - p.size(), ' ');
  return p;
}

::testing::AssertionResult startBroker(session& s, layout& l, const std::string& listLine, const startOptions& opt) {
  // Only a pointer is kept, so the layout must outlive any use of it through the session.
  s.Lay = &l;
  // Listening comes before the spawn: the port goes into the broker's arguments, and an early
  // connection waits in the backlog.
  s.Lis = listenLoopback();
  // With a wrapper, Proc is the process started from the wrapper's first word, and the broker's
  // path follows as an argument.
  std::vector<std::string> argv = opt.Wrapper;
  argv.push_back(l.Broker);
  if (!opt.Argv.empty()) {
    argv.insert(argv.end(), opt.Argv.begin(), opt.Argv.end());
  } else {
    argv.push_back(opt.PortPrefix + std::to_string(s.Lis.Port));
    argv.push_back(l.Ticket);
    // The digest covers the list without the line feed that sendLine adds. Setting Commitment
    // allows one that does not match.
    argv.push_back(opt.Commitment.value_or(zdigest::digest(listLine)));
  }
  s.Proc = spawnProcess(argv, opt.Env, l.Dir.Path, l.Dir.Path, opt.OwnGroup);
  auto accepted = acceptBroker(s);
  if (!accepted) return accepted;
  auto first = readLine(s, 5s);
  if (!first) return ::testing::AssertionFailure() << "no line 1 from the broker: " << first.Why;
  s.FirstLine = *first;
  if (!opt.SendList) return ::testing::AssertionSuccess();
  return sendLine(s, listLine);
}

::testing::AssertionResult acceptBroker(session& s, ms timeout) {
  if (!zio::readyBefore(s.Lis.Fd.N, POLLIN, after(timeout)))
    return ::testing::AssertionFailure() << "no connection from the broker within " << seconds(timeout);
  // A non-blocking connection lets reads and writes give up at their deadlines instead of hanging
  // in the call.
  s.Conn = zguard::fd(::accept4(s.Lis.Fd.N, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!s.Conn) return ::testing::AssertionFailure() << "cannot accept the broker's connection: " << std::strerror(errno);
  // The reader uses Conn's descriptor, so no line can be read once Conn is reset.
  s.Reader = zlines::makeReader(s.Conn.N, 1 << 20);
  return ::testing::AssertionSuccess();
}

lineResult readLine(session& s, ms timeout) { return readLineFrom(*s.Reader, timeout); }

::testing::AssertionResult closesQuietly(session& s, ms timeout) {
  auto l = readLine(s, timeout);
  if (l) return ::testing::AssertionFailure() << "the line \"" << l->substr(0, 200) << "\" came instead of the close";
  if (!l.Closed) return ::testing::AssertionFailure() << "no quiet close of the connection: " << l.Why;
  return ::testing::AssertionSuccess() << "the connection was closed with nothing more written";
}

::testing::AssertionResult sendWithin(int fd, std::string_view bytes, ms timeout) {
  if (zio::writeAll(fd, bytes, after(timeout))) return ::testing::AssertionSuccess();
  // Running out of time shows as EAGAIN, because the peer's unread data left no room; other errors
  // are reported by name.
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    return ::testing::AssertionFailure() << "the reader did not take " << bytes.size() << " bytes within "
                                         << seconds(timeout);
  }
  return ::testing::AssertionFailure() << "sending " << bytes.size() << " bytes failed: " << std::strerror(errno);
}

::testing::AssertionResult sendRaw(session& s, std::string_view bytes) { return sendWithin(s.Conn.N, bytes); }

::testing::AssertionResult sendLine(session& s, std::string_view line) {
  std::string l(line);
  l += '\n';
  return sendRaw(s, l);
}

::testing::AssertionResult finish(session& s, ms timeout) {
  // The close comes first because it is the event the broker is expected to end on.
  s.Conn.reset();
  auto ended = waitExit(s.Proc, timeout);
  if (!ended) return ::testing::AssertionFailure() << "the broker did not end after the close: " << ended.message();
  return quietSuccess(s.Proc);
}

}  // namespace ztest
