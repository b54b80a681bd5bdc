// The broker's entry: command line, ticket file, control-channel handshake,
// location of the proxy core, and the acceptance rules for profiles.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "digest.h"
#include "hex.h"
#include "json.h"
#include "runner.h"

namespace broker {
namespace {

constexpr std::string_view ticketMagic = "zavlen-v1:";
constexpr std::string_view ticketPrefix = "zavlen-session-";
constexpr std::size_t ticketSize = 74;
constexpr std::size_t controlBuffer = std::size_t{4} << 20;
constexpr auto connectTimeout = std::chrono::seconds(3);
constexpr auto handshakeTime = std::chrono::seconds(12);

// Descriptors 0, 1 and 2 are kept taken, so that nothing of the broker's own
// ever gets those numbers and is handed to a child as its standard streams.
void holdStandardDescriptors() {
  for (int n = 0; n <= 2; ++n) {
    if (::fcntl(n, F_GETFD) != -1 || errno != EBADF) continue;
    int d = ::open("/dev/null", O_RDWR);  // lowest free number: n itself
    if (d >= 0 && d != n) ::close(d);
  }
}

int streamSocket() {
#ifdef SOCK_CLOEXEC
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s >= 0) ::fcntl(s, F_SETFD, FD_CLOEXEC);
  return s;
#endif
}

// One connection attempt to 127.0.0.1:port, given up after the timeout or
// as soon as `latch` becomes readable.
zguard::fd connectLoopback(std::uint16_t port, int latch) {
  zguard::fd s(streamSocket());
  if (!s) return {};
#ifdef SO_NOSIGPIPE
  int one = 1;
  ::setsockopt(s.n, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  int flags = ::fcntl(s.n, F_GETFL);
  if (flags < 0 || ::fcntl(s.n, F_SETFL, flags | O_NONBLOCK) < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.n, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return {};
    auto deadline = std::chrono::steady_clock::now() + connectTimeout;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p[2] = {{s.n, POLLOUT, 0}, {latch, POLLIN, 0}};
      int n = ::poll(p, 2, static_cast<int>(left.count()));
      if (n > 0 && p[1].revents != 0) return {};
      if (n > 0) break;
      if (n < 0 && errno != EINTR) return {};
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.n, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return {};
  }
  if (::fcntl(s.n, F_SETFL, flags) < 0) return {};
  return s;
}

void setWriteTimeout(int fd, std::chrono::seconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<decltype(tv.tv_sec)>(t.count());
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // error ignored
}

std::string_view lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<std::uint16_t> parsePort(std::string_view arg) {
  if (arg.empty()) return std::nullopt;
  unsigned long v = 0;
  for (char c : arg) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  if (v < 1024) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::optional<std::string> startDirectory() {
  // Determined once: the first call comes at start, before anything could
  // change it.
  static const std::optional<std::string> dir = []() -> std::optional<std::string> {
    std::vector<char> buf(4096);
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
      if (errno != ERANGE || buf.size() > (1u << 20)) return std::nullopt;
      buf.resize(buf.size() * 2);
    }
    return std::string(buf.data());
  }();
  return dir;
}

std::optional<arguments> parseArguments(int argc, const char* const* argv) {
  if (argc != 4) return std::nullopt;
  auto port = parsePort(argv[1]);
  if (!port) return std::nullopt;
  std::string_view commitment = argv[3];
  if (commitment.size() != 64) return std::nullopt;
  return arguments{*port, argv[2], std::string(commitment)};
}

std::optional<std::string> ticket(const std::string& path) {
  std::string_view name = lastElement(path);
  if (name.size() < ticketPrefix.size() || name.substr(0, ticketPrefix.size()) != ticketPrefix) return std::nullopt;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(ticketSize))
    return std::nullopt;
  // Open what was examined: no symbolic link in the last element, no
  // waiting on a special file swapped in, and the same file as above.
  zguard::fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!f) return std::nullopt;
  struct stat opened {};
  if (::fstat(f.n, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev ||
      opened.st_ino != st.st_ino)
    return std::nullopt;
  std::array<char, ticketSize + 1> buf{};
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(f.n, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != ticketSize) return std::nullopt;
  std::string_view content(buf.data(), ticketSize);
  if (content.substr(0, ticketMagic.size()) != ticketMagic) return std::nullopt;
  if (!zhex::allDigits(content.substr(ticketMagic.size()))) return std::nullopt;
  return zdigest::digest(content);
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view e = path.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::optional<std::string> xrayPathFor(std::string_view exe, const std::optional<std::string>& cwd) {
  if (exe.empty()) return std::nullopt;
  std::string full;
  if (exe.front() == '/') {
    full = exe;
  } else {
    if (!cwd) return std::nullopt;
    if (exe.size() > 2 && exe.substr(0, 2) == "./") exe.remove_prefix(2);
    full = *cwd + "/" + std::string(exe);
  }
  std::string dir = full.substr(0, full.rfind('/') + 1);
  return cleanPath(cleanPath(dir) + "/xray");
}

bool accept(std::string_view profile) {
  profileShape shape;
  if (!zjson::decode(profile, shape)) return false;
  return shape.Inbounds.size() == 1 && shape.Inbounds[0].Protocol == "tun" && shape.Log.Access == "none" &&
         shape.Log.Error.empty() && !shape.Outbounds.empty();
}

void resetSignals(const sigset_t& mask) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int s = 1; s < NSIG; ++s) {
    if (s == SIGKILL || s == SIGSTOP) continue;
    (void)::sigaction(s, &dfl, nullptr);  // the numbers the C library keeps refuse; that is fine
  }
  (void)::sigprocmask(SIG_SETMASK, &mask, nullptr);
}

namespace {

// ---- ending on a signal -------------------------------------------------
// SIGTERM, SIGHUP and SIGINT end the broker as the controller closing the
// connection does. They are blocked in every thread of the broker and taken
// by one task in sigwait, so no handler ever runs. The task shuts the read
// side of the control connection (a handshake read sees its end), closes
// the latch (a connect attempt in progress gives up) and gives the quit
// signal (the profile loop ends, stopping a run through its termination
// step).
struct quitState {
  std::mutex M;
  bool Quit = false;
  bool Closing = false;  // the broker is ending; the task returns
  int Conn = -1;         // the control connection while it is open
  zguard::fd LatchRead, LatchWrite;
  zsync::latch Given = zsync::makeLatch();
};

sigset_t quitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  return set;
}

void awaitQuitSignals(quitState& q, sigset_t set) {
  try {
    for (;;) {
      int sig = 0;
      if (::sigwait(&set, &sig) != 0) return;
      std::lock_guard<std::mutex> lock(q.M);
      if (q.Closing) return;
      if (q.Quit) continue;
      q.Quit = true;
      if (q.Conn >= 0) ::shutdown(q.Conn, SHUT_RD);
      q.LatchWrite.reset();
      zsync::give(q.Given);
    }
  } catch (...) {
    // Nothing here allocates; should anything fail, the task just ends.
  }
}

// The control connection, known to the signal task while it is open; false
// when a quit signal has already come.
bool attachConnection(quitState& q, int fd) {
  std::lock_guard<std::mutex> lock(q.M);
  if (q.Quit) return false;
  q.Conn = fd;
  return true;
}

void detachConnection(quitState& q) {
  std::lock_guard<std::mutex> lock(q.M);
  q.Conn = -1;
}

void handshakeAndServe(const arguments& args, const std::string& ticketDigest, quitState& q, watchdog& dog) {
  zguard::fd conn = connectLoopback(args.port, q.LatchRead.n);
  if (!conn) return;
  if (!attachConnection(q, conn.n)) return;
  // On every way out the connection is shut down first, so that a read
  // still blocked in the line reader returns, and then closed.
  zguard::defer shut([&] {
    detachConnection(q);
    ::shutdown(conn.n, SHUT_RDWR);
  });

  auto deadline = std::chrono::steady_clock::now() + handshakeTime;
  setWriteTimeout(conn.n, handshakeTime);
  if (!zlines::writeLine(conn.n, ticketDigest)) return;

  zlines::reader reader = zlines::makeReader(conn.n, controlBuffer);
  reader.deadline = deadline;
  std::string_view line;
  if (zlines::readLine(reader, line) != zlines::status::line) return;
  const std::string listLine(line);
  std::string listDigest = zdigest::digest(listLine);
  if (listDigest != args.commitment) return;

  auto exe = startPath();
  if (!exe) return;
  auto xrayPath = xrayPathFor(*exe, startDirectory());
  if (!xrayPath) return;

  reader.deadline.reset();
  setWriteTimeout(conn.n, std::chrono::seconds(0));

  const int c = conn.n;
  const std::string xray = *xrayPath;
  watchdog* d = &dog;
  profileRunner runner = [c, xray, d](const zsync::latch& stop, const std::string& profile) {
    auto exe = verify(xray, expectedXrayDigest(), stop);
    if (!exe) return;
    run(c, stop, xray, *exe, profile, *d);
  };
  serveProfiles(conn.n, reader, listLine, runner, q.Given);
}

}  // namespace

int entry(int argc, char** argv) {
  try {
    // Whatever the broker inherited goes (an inherited ignored SIGCHLD, for
    // one, would let the system collect the broker's children behind its
    // back). Only the quit signals stay blocked, from here on in every task
    // (each inherits the mask), for the signal task below to take with
    // sigwait; one that is already pending ends the broker like a later one.
    const sigset_t quit = quitSignals();
    resetSignals(quit);
    // A write to a peer that has gone fails with an error instead.
    (void)::signal(SIGPIPE, SIG_IGN);
    holdStandardDescriptors();
    startDirectory();  // determined once, at start

    // A command line or ticket that is refused ends the broker before it has
    // started anything.
    auto args = parseArguments(argc, argv);
    if (!args) return 0;
    auto ticketDigest = ticket(args->ticketPath);
    if (!ticketDigest) return 0;

    // The watchdog is forked here, while the broker has a single task. It
    // ends with the broker's way out, after everything else; without it no
    // core ever runs.
    watchdog dog;
    (void)startWatchdog(dog);
    zguard::defer endDog([&] { endWatchdog(dog); });

    quitState q;
    int latch[2];
    if (makePipe(latch)) {
      q.LatchRead = zguard::fd(latch[0]);
      q.LatchWrite = zguard::fd(latch[1]);
    }
    std::thread signals;
    try {
      signals = std::thread(awaitQuitSignals, std::ref(q), quit);
    } catch (...) {
      // Without the task the signals keep their default action.
      (void)::pthread_sigmask(SIG_UNBLOCK, &quit, nullptr);
    }
    zguard::defer stopSignals([&] {
      if (!signals.joinable()) return;
      {
        std::lock_guard<std::mutex> lock(q.M);
        q.Closing = true;
      }
      (void)::pthread_kill(signals.native_handle(), SIGHUP);
      signals.join();
    });
    handshakeAndServe(*args, *ticketDigest, q, dog);
  } catch (...) {
    // A failed allocation or thread start ends the broker quietly too.
  }
  return 0;
}

}  // namespace broker
