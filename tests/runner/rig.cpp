#include "rig.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "io.h"

namespace zrig {

std::string jsonQuote(const std::string& s) {
  std::string r = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      r += '\\';
      r += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      (void)std::snprintf(buf, sizeof buf, "\\u%04x", c);
      r += buf;
    } else {
      r += static_cast<char>(c);
    }
  }
  return r + "\"";
}

std::string coreProfile(const std::string& record, const std::string& events,
                        const std::optional<std::vector<std::string>>& steps) {
  std::string m = "\"standin\":{\"record\":" + jsonQuote(record) + ",\"events\":" + jsonQuote(events);
  // An empty list still writes "steps":[], which differs from leaving the member out.
  if (steps) {
    m += ",\"steps\":[";
    for (std::size_t i = 0; i < steps->size(); ++i) {
      if (i != 0) m += ",";
      m += jsonQuote((*steps)[i]);
    }
    m += "]";
  }
  return ztest::profileWith(m + "}");
}

rig::rig() { ztest::makeLayout(lay); }

rig::~rig() {
  // The broker is ended before the events are read, so it can start no further tool while the loop
  // below looks for hung ones.
  s.Conn.reset();
  ztest::killAndReap(s.Proc);
  // Resolved, because /proc/PID/exe gives the resolved path and a path through a link would never
  // match it.
  const std::string tool = std::filesystem::canonical(ztest::scutilStandin()).string();
  for (const auto& e : eventLines()) {
    if (e.rfind("hang ", 0) != 0) continue;
    const pid_t p = static_cast<pid_t>(std::stol(e.substr(5)));
    // Through a pidfd, and only while it is still that tool, so that no
    // other process that took the number is ever signalled.
    zguard::fd f(static_cast<int>(::syscall(SYS_pidfd_open, p, 0)));
    std::error_code ec;
    if (!f || std::filesystem::read_symlink("/proc/" + std::to_string(p) + "/exe", ec).string() != tool) continue;
    ::syscall(SYS_pidfd_send_signal, f.N, SIGKILL, nullptr, 0);
    (void)ztest::waitGone(p, 10s);
    ztest::collectIfChild(p);
  }
}

std::string rig::events() const { return store.Path + "/events"; }

std::size_t rig::add(const std::optional<std::vector<std::string>>& steps) {
  // The number is taken before the push, so the first record is record.0 and each record shares
  // its position with its profile.
  records.push_back(store.Path + "/record." + std::to_string(records.size()));
  profiles.push_back(coreProfile(records.back(), events(), steps));
  return profiles.size() - 1;
}

bool rig::start(const std::vector<std::string>& env, const std::vector<std::string>& wrapper) {
  ztest::startOptions o;
  o.Wrapper = wrapper;
  o.Env = {"PATH=/usr/bin:/bin", "ZAVLEN_TEST_STORE=" + store.Path};
  o.Env.insert(o.Env.end(), env.begin(), env.end());
  o.OwnGroup = ownGroup;
  return ztest::startBroker(s, lay, ztest::listFor(profiles), o);
}

std::string rig::key() const { return "State:/Network/Service/ZavlenVPN-" + std::to_string(s.Proc.Pid) + "/DNS"; }

// The slashes would otherwise name directories, so a key ending in 4711/DNS gives a file name
// ending in 4711_DNS.
std::string rig::keyFile() const {
  std::string k = key();
  for (char& c : k)
    if (c == '/') c = '_';
  return store.Path + "/key-" + k;
}

std::vector<std::string> rig::eventLines() const {
  std::vector<std::string> out;
  std::istringstream in(ztest::readFile(events()));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::optional<std::string> rig::awaitEvent(const std::string& prefix, ms timeout) const {
  // The watch on the directory is set before the first look, so a line written between a look and
  // the poll still wakes it, and the events file need not exist yet. A watch that cannot be set
  // gives nothing, just like a timeout.
  zguard::fd in(::inotify_init1(IN_CLOEXEC));
  if (!in || ::inotify_add_watch(in.N, store.Path.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO) < 0) return {};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const auto& e : eventLines())
      if (e.rfind(prefix, 0) == 0) return e;
    // Cut to whole milliseconds: less than one left counts as none. The deadline is fixed outside
    // the loop, so wakes caused by other files in the store do not lengthen the wait.
    auto left = std::chrono::duration_cast<ms>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{in.N, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return {};
    char buf[4096];
    // Takes the queued events away; left there, they would make every later poll return at once.
    ssize_t n = ::read(in.N, buf, sizeof buf);
    (void)n;
  }
}

// The file's size is the count, one byte for each query: 4 bytes mean 4 queries. No file means
// none.
int rig::queries() const {
  struct stat st {};
  if (::stat((store.Path + "/queries").c_str(), &st) != 0) return 0;
  return static_cast<int>(st.st_size);
}

std::vector<std::string> recordValues(const std::string& record, const std::string& name) {
  std::vector<std::string> out;
  std::istringstream in(ztest::readFile(record));
  for (std::string line; std::getline(in, line);) {
    // The tab belongs to the match, so "fd" does not also pick up the "fdid" lines.
    if (line.compare(0, name.size() + 1, name + "\t") == 0) out.push_back(line.substr(name.size() + 1));
  }
  return out;
}

// Looks at the name itself without following a link, so a dangling link exists too.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

::testing::AssertionResult waitForFile(const std::string& path, ms timeout) {
  auto slash = path.rfind('/');
  std::string dir = path.substr(0, slash);
  // Non-blocking, because the loop below reads until the queue is empty and would otherwise hang
  // on the last read.
  zguard::fd in(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!in || ::inotify_add_watch(in.N, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0)
    return ::testing::AssertionFailure() << "cannot watch " << dir << " for " << path;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (exists(path)) return ::testing::AssertionSuccess() << path << " exists";
    if (!zio::readyBefore(in.N, POLLIN, deadline))
      return ::testing::AssertionFailure() << path << " did not appear within " << timeout.count() << " ms";
    char buf[4096];
    while (::read(in.N, buf, sizeof buf) > 0) {
    }
  }
}

fileWatch watchFile(const std::string& path, std::uint32_t mask) {
  fileWatch w{zguard::fd(::inotify_init1(IN_CLOEXEC))};
  // A failed watch leaves the descriptor empty, which nextEvent answers with 0, the same as a
  // timeout.
  if (w.in && ::inotify_add_watch(w.in.N, path.c_str(), mask) < 0) w.in.reset();
  return w;
}

std::uint32_t nextEvent(fileWatch& w, ms timeout) {
  if (!w.in || !zio::readyBefore(w.in.N, POLLIN, std::chrono::steady_clock::now() + timeout)) return 0;
  // One event at a time; a watch on a file carries no name.
  inotify_event e{};
  if (::read(w.in.N, &e, sizeof e) != static_cast<ssize_t>(sizeof e)) return 0;
  return e.mask;
}

namespace {

// The number after "name:" in a /proc file of such lines; -1 when absent.
long long procField(const std::string& file, const std::string& name) {
  // The conversion skips the blanks after the colon: "Threads:" followed by a tab and 7 gives 7.
  std::istringstream in(ztest::readFile(file));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + ":", 0) == 0) return std::strtoll(line.c_str() + name.size() + 1, nullptr, 10);
  return -1;
}

}  // namespace

long long charsRead(pid_t pid) { return procField("/proc/" + std::to_string(pid) + "/io", "rchar"); }

bool readToEnd(pid_t pid, const std::string& path, long long size) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  const auto target = std::filesystem::canonical(path, ec);
  for (const auto& e : std::filesystem::directory_iterator(proc + "/fd", ec)) {
    // A descriptor may be closed between the listing and this look. That error skips the entry,
    // even when the target is empty because its own path could not be resolved.
    std::error_code lec;
    if (std::filesystem::read_symlink(e.path(), lec) != target || lec) continue;
    if (procField(proc + "/fdinfo/" + e.path().filename().string(), "pos") >= size) return true;
  }
  return false;
}

std::string copyDirOf(pid_t broker) { return std::string(ZAVLEN_CORE_PLACE) + "/zavlen-" + std::to_string(broker); }

// Ended children that were not yet collected still have a /proc entry and are included.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long p = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || p <= 0) continue;
    std::string stat = ztest::readFile("/proc/" + std::string(e->d_name) + "/stat");
    // The program name stands in parentheses and may itself hold blanks or parentheses, so the
    // fields are counted from the last one: in "12 (a) b) S 7" the state is S and the parent 7.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream in(stat.substr(close + 2));
    std::string state;
    long ppid = 0;
    in >> state >> ppid;
    if (ppid == pid) out.push_back(static_cast<pid_t>(p));
  }
  ::closedir(d);
  return out;
}

// Told apart by name alone, which a fork keeps and an exec replaces, so a child forked but not yet
// executing its program matches as well.
pid_t watchdogOf(pid_t broker) {
  const std::string name = statusLine(broker, "Name");
  for (pid_t c : childrenOf(broker))
    if (statusLine(c, "Name") == name) return c;
  return -1;
}

bool onlyTheWatchdog(pid_t broker) {
  const auto children = childrenOf(broker);
  return children.size() == 1 && children[0] == watchdogOf(broker);
}

std::string statusLine(pid_t pid, const std::string& name) {
  std::istringstream in(ztest::readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) != 0) continue;
    auto v = line.find_first_not_of(" \t", name.size() + 1);
    // A field without a value and a missing field both come out empty.
    return v == std::string::npos ? "" : line.substr(v);
  }
  return "";
}

// Returns -1 when the process's descriptors cannot be listed. Asked about the calling process, the
// count would include the descriptor that the listing itself holds.
int openDescriptors(pid_t pid) {
  int n = 0;
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

int threads(pid_t pid) { return static_cast<int>(procField("/proc/" + std::to_string(pid) + "/status", "Threads")); }

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace zrig
