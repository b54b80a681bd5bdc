#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

tempDir::tempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zavlen-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path = tmpl;
}

tempDir::~tempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

void writeFile(const std::string& path, std::string_view content, unsigned mode) {
  int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (f < 0) throw std::runtime_error("cannot write " + path);
  zguard::fd owned(f);
  if (!zio::writeAll(f, content)) throw std::runtime_error("cannot write " + path);
  ::fchmod(f, mode);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ticketText(char digit) { return "zavlen-v1:" + std::string(64, digit); }

void makeLayout(layout& l, bool copyBroker) {
  l.broker = l.dir.path + "/broker";
  l.xray = l.dir.path + "/xray";
  if (copyBroker) {
    std::filesystem::copy_file(testBroker(), l.broker);
  } else {
    std::filesystem::create_symlink(testBroker(), l.broker);
  }
  std::filesystem::copy_file(standinXray(), l.xray);
  l.ticketContent = ticketText();
  l.ticket = l.dir.path + "/zavlen-session-test";
  writeFile(l.ticket, l.ticketContent);
}

listener listenLoopback() {
  listener l;
  l.fd = zguard::fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(l.fd.n, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l.fd.n, 8) != 0)
    throw std::runtime_error("cannot listen");
  socklen_t len = sizeof a;
  ::getsockname(l.fd.n, reinterpret_cast<sockaddr*>(&a), &len);
  l.port = ntohs(a.sin_port);
  return l;
}

process spawnProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& outDir, const std::string& cwd, bool ownGroup) {
  static int serial = 0;
  process p;
  int n = ++serial;
  p.outPath = outDir + "/stdout." + std::to_string(n);
  p.errPath = outDir + "/stderr." + std::to_string(n);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, p.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, p.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  // Nothing the test runner left open without close-on-exec reaches it.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::vector<char*> av, ev;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (ownGroup) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  int rc = posix_spawn(&p.pid, argv[0].c_str(), &fa, &attr, av.data(), ev.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return p;
}

bool waitGone(pid_t pid, ms timeout) {
  // pidfd gives an event to wait on; no sleeping loop.
  zguard::fd f(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!f) return errno == ESRCH;
  pollfd p{f.n, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

bool waitExit(process& p, ms timeout) {
  if (p.status) return true;
  if (p.pid <= 0) return true;
  if (!waitGone(p.pid, timeout)) return false;
  int st = 0;
  if (::waitpid(p.pid, &st, 0) == p.pid) p.status = st;
  return true;
}

void killAndReap(process& p) {
  if (p.status || p.pid <= 0) return;
  ::kill(p.pid, SIGKILL);
  waitExit(p, 10s);
}

void adoptOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

void collectIfChild(pid_t pid) {
  int st = 0;
  ::waitpid(pid, &st, WNOHANG);
}

bool quietSuccess(const process& p) {
  return p.status && WIFEXITED(*p.status) && WEXITSTATUS(*p.status) == 0 && readFile(p.outPath).empty() &&
         readFile(p.errPath).empty();
}

session::~session() {
  conn.reset();
  killAndReap(proc);
}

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

std::string profileWith(std::string_view extra) {
  std::string p = R"({"log":{"access":"none","loglevel":"warning"},"inbounds":[{"protocol":"tun","tag":"tun-in"}],)"
                  R"("outbounds":[{"protocol":"freedom"}])";
  if (!extra.empty()) {
    p += ",";
    p += extra;
  }
  return p + "}";
}

bool startBroker(session& s, layout& l, const std::string& listLine, const startOptions& opt) {
  s.lay = &l;
  s.lis = listenLoopback();
  std::vector<std::string> argv = opt.wrapper;
  argv.push_back(l.broker);
  if (!opt.argv.empty()) {
    argv.insert(argv.end(), opt.argv.begin(), opt.argv.end());
  } else {
    argv.push_back(opt.portPrefix + std::to_string(s.lis.port));
    argv.push_back(l.ticket);
    argv.push_back(opt.commitment.value_or(zdigest::digest(listLine)));
  }
  s.proc = spawnProcess(argv, opt.env, l.dir.path, l.dir.path, opt.ownGroup);
  pollfd pf{s.lis.fd.n, POLLIN, 0};
  if (::poll(&pf, 1, 5000) <= 0) return false;
  s.conn = zguard::fd(::accept4(s.lis.fd.n, nullptr, nullptr, SOCK_CLOEXEC));
  if (!s.conn) return false;
  s.reader = zlines::makeReader(s.conn.n, 1 << 20);
  auto first = readLine(s, 5s);
  if (!first) return false;
  s.firstLine = *first;
  return !opt.sendList || sendLine(s, listLine);
}

std::optional<std::string> readLine(session& s, ms timeout) {
  s.reader->deadline = std::chrono::steady_clock::now() + timeout;
  std::string_view line;
  if (zlines::readLine(*s.reader, line) != zlines::status::line) return std::nullopt;
  return std::string(line);
}

bool closesQuietly(session& s, ms timeout) {
  s.reader->deadline = std::chrono::steady_clock::now() + timeout;
  std::string_view line;
  auto st = zlines::readLine(*s.reader, line);
  return st == zlines::status::end && line.empty();
}

bool sendRaw(session& s, std::string_view bytes) { return zio::writeAll(s.conn.n, bytes); }

bool sendLine(session& s, std::string_view line) { return zlines::writeLine(s.conn.n, line); }

bool finish(session& s, ms timeout) {
  s.conn.reset();
  if (!waitExit(s.proc, timeout)) return false;
  return quietSuccess(s.proc);
}

}  // namespace ztest
