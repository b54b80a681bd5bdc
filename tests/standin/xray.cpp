// Stand-in proxy core for the tests. It reads its configuration from
// standard input to the end, like the real core with "-config stdin:", and
// then behaves as the configuration's "standin" member says:
//
//   "record": path   writes what it was given (argv, working directory,
//                    environment, open descriptors, process group, signal
//                    mask and ignored signals, the file it runs from and the
//                    seals on it, its process id, its resource limits, its
//                    scheduling priority and file mode mask) to this file, and its standard
//                    input to path + ".stdin"; both appear complete (renamed
//                    into place)
//   "events": path   appends "core-sigterm" when SIGTERM arrives
//   "steps": [...]   run in order, then wait for signals:
//       "1:TEXT" / "2:TEXT"  write TEXT as is on standard output / error
//       "s:MS"               sleep MS milliseconds
//       "L:N"                write N bytes 'x' without a line feed on stdout
//       "F:N"                write N bytes of 100-byte lines on stdout
//       "x:CODE"             exit with CODE now
//       "T:ignore"           keep running after SIGTERM (it is still noted)
//       "I:SIGNO"            ignore the signal of that number from now on
//       "G:PATH"             leave a child behind that holds standard output
//                            and error open and runs until it is killed; its
//                            process id appears in PATH
//       "D:PATH"             leave a child behind that ignores SIGTERM, holds
//                            nothing of the run (its standard streams are the
//                            null device) and runs until it is killed; its
//                            process id appears in PATH
//   "closeInput": true  (anywhere in the first bytes read) closes standard
//                    input at once and reads no more; put it before a long
//                    member so the broker is still feeding when it happens
//   With no steps it prints a start line on standard output at once.
//
// A single self-contained file: it is compiled while configuring, and its
// digest is what the test broker expects.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

// glibc declares it in unistd.h; macOS declares it in no header.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace {

volatile sig_atomic_t ignoreTerm = 0;
int eventsFd = -1;

void onTerm(int) {
  if (eventsFd >= 0) {
    const char note[] = "core-sigterm\n";
    ssize_t w = ::write(eventsFd, note, sizeof note - 1);
    (void)w;
  }
  if (ignoreTerm == 0) _exit(0);
}

// The stand-ins are built alone, without lib/ (this one at configure time),
// so they keep their own retries of interrupted calls.
void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void appendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Parses the JSON string starting at s[i] == '"'; i ends after it.
bool jsonString(const std::string& s, size_t& i, std::string& out) {
  if (i >= s.size() || s[i] != '"') return false;
  ++i;
  while (i < s.size()) {
    char c = s[i++];
    if (c == '"') return true;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i >= s.size()) return false;
    char e = s[i++];
    switch (e) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        if (i + 4 > s.size()) return false;
        unsigned cp = static_cast<unsigned>(std::strtoul(s.substr(i, 4).c_str(), nullptr, 16));
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
          unsigned lo = static_cast<unsigned>(std::strtoul(s.substr(i + 2, 4).c_str(), nullptr, 16));
          i += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        appendUtf8(out, cp);
        break;
      }
      default: out += e;
    }
  }
  return false;
}

void skipSpace(const std::string& s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
}

// The position after `"name":`, or npos.
size_t member(const std::string& s, const char* name) {
  std::string key = std::string("\"") + name + "\"";
  size_t p = s.find(key);
  if (p == std::string::npos) return p;
  p += key.size();
  skipSpace(s, p);
  if (p >= s.size() || s[p] != ':') return std::string::npos;
  ++p;
  skipSpace(s, p);
  return p;
}

std::string stringMember(const std::string& s, const char* name) {
  std::string out;
  size_t p = member(s, name);
  if (p != std::string::npos) jsonString(s, p, out);
  return out;
}

std::vector<std::string> stringsMember(const std::string& s, const char* name) {
  std::vector<std::string> out;
  size_t p = member(s, name);
  if (p == std::string::npos || s[p] != '[') return out;
  ++p;
  for (;;) {
    skipSpace(s, p);
    if (p >= s.size() || s[p] == ']') break;
    std::string v;
    if (!jsonString(s, p, v)) break;
    out.push_back(v);
    skipSpace(s, p);
    if (p < s.size() && s[p] == ',') ++p;
  }
  return out;
}

std::string readAll(int fd) {
  std::string s;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
    if (s.find("\"closeInput\":true") != std::string::npos) {
      ::close(fd);
      break;
    }
  }
  return s;
}

void writeFileAtomically(const std::string& path, const std::string& content) {
  std::string tmp = path + ".part";
  int f = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (f < 0) return;
  writeAll(f, content.data(), content.size());
  ::close(f);
  // A failed rename leaves the file unwritten, which the tests see.
  (void)::rename(tmp.c_str(), path.c_str());
}

std::string describe(int argc, char** argv) {
  std::string r;
  for (int i = 0; i < argc; ++i) r += std::string("argv\t") + argv[i] + "\n";
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) != nullptr) r += std::string("cwd\t") + cwd + "\n";
  for (char** e = environ; *e != nullptr; ++e) r += std::string("env\t") + *e + "\n";
  // Descriptors open at start, read before this program opened any.
  DIR* d = ::opendir("/proc/self/fd");
  if (d != nullptr) {
    int own = ::dirfd(d);
    std::vector<int> fds;
    while (dirent* ent = ::readdir(d)) {
      if (ent->d_name[0] == '.') continue;
      int n = static_cast<int>(std::strtol(ent->d_name, nullptr, 10));
      if (n != own) fds.push_back(n);
    }
    ::closedir(d);
    for (int n : fds) r += "fd\t" + std::to_string(n) + "\n";
  }
  // What 0, 1 and 2 refer to, as device:inode.
  for (int n = 0; n < 3; ++n) {
    struct stat st {};
    if (::fstat(n, &st) == 0)
      r += "fdid\t" + std::to_string(n) + "\t" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "\n";
  }
  // The file this process runs, and the seals on it where there can be any.
  char exe[4096];
  ssize_t len = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len > 0) r += "exe\t" + std::string(exe, static_cast<size_t>(len)) + "\n";
#ifdef F_GET_SEALS
  int self = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (self >= 0) {
    r += "seals\t" + std::to_string(::fcntl(self, F_GET_SEALS)) + "\n";
    ::close(self);
  }
#endif
  r += "pid\t" + std::to_string(::getpid()) + "\n";
  r += "pgid\t" + std::to_string(::getpgrp()) + "\n";
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  for (int s = 1; s < 32; ++s) {
    if (sigismember(&mask, s) == 1) r += "blocked\t" + std::to_string(s) + "\n";
    struct sigaction sa {};
    if (sigaction(s, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) r += "ignored\t" + std::to_string(s) + "\n";
  }
  // Limits as "limit NAME SOFT HARD", then the priority and the mask.
  const struct {
    const char* name;
    int which;
  } limits[] = {
      {"core", RLIMIT_CORE},         {"stack", RLIMIT_STACK},     {"nofile", RLIMIT_NOFILE},
      {"cpu", RLIMIT_CPU},           {"fsize", RLIMIT_FSIZE},     {"data", RLIMIT_DATA},
      {"as", RLIMIT_AS},             {"memlock", RLIMIT_MEMLOCK}, {"nproc", RLIMIT_NPROC},
#ifdef RLIMIT_SIGPENDING
      {"sigpending", RLIMIT_SIGPENDING},
#endif
#ifdef RLIMIT_MSGQUEUE
      {"msgqueue", RLIMIT_MSGQUEUE},
#endif
#ifdef RLIMIT_LOCKS
      {"locks", RLIMIT_LOCKS},
#endif
#ifdef RLIMIT_NICE
      {"nice", RLIMIT_NICE},
#endif
#ifdef RLIMIT_RTPRIO
      {"rtprio", RLIMIT_RTPRIO},
#endif
#ifdef RLIMIT_RTTIME
      {"rttime", RLIMIT_RTTIME},
#endif
  };
  auto value = [](rlim_t v) { return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v); };
  for (const auto& l : limits) {
    rlimit lim{};
    if (::getrlimit(l.which, &lim) == 0)
      r += std::string("limit\t") + l.name + "\t" + value(lim.rlim_cur) + "\t" + value(lim.rlim_max) + "\n";
  }
  errno = 0;
  const int prio = ::getpriority(PRIO_PROCESS, 0);
  if (errno == 0) r += "priority\t" + std::to_string(prio) + "\n";
  const mode_t fileMask = ::umask(0);
  (void)::umask(fileMask);
  std::string octal;  // four octal digits
  for (int shift = 9; shift >= 0; shift -= 3) octal += static_cast<char>('0' + ((fileMask >> shift) & 7));
  r += "umask\t" + octal + "\n";
  return r;
}

void flood(long long total) {
  std::string chunk;
  for (int i = 0; i < 655; ++i) chunk += std::string(99, 'y') + "\n";
  while (total > 0) {
    size_t n = total < static_cast<long long>(chunk.size()) ? static_cast<size_t>(total) : chunk.size();
    writeAll(1, chunk.data(), n);
    total -= static_cast<long long>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string described = describe(argc, argv);
  std::string config = readAll(0);
  std::string record = stringMember(config, "record");
  std::string events = stringMember(config, "events");
  std::vector<std::string> steps = stringsMember(config, "steps");
  if (member(config, "steps") == std::string::npos)
    steps.push_back("1:2026/01/01 00:00:00 [Warning] core: Xray 1.8.24 started\n");

  if (!events.empty()) eventsFd = ::open(events.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  struct sigaction sa {};
  sa.sa_handler = onTerm;
  sigaction(SIGTERM, &sa, nullptr);
  if (!record.empty()) {
    writeFileAtomically(record + ".stdin", config);
    writeFileAtomically(record, described);
  }

  for (const std::string& st : steps) {
    if (st.size() < 2 || st[1] != ':') {
      if (st == "T:ignore") ignoreTerm = 1;
      continue;
    }
    std::string arg = st.substr(2);
    switch (st[0]) {
      case '1': writeAll(1, arg.data(), arg.size()); break;
      case '2': writeAll(2, arg.data(), arg.size()); break;
      case 's': {
        long ms = std::strtol(arg.c_str(), nullptr, 10);
        timespec ts{ms / 1000, (ms % 1000) * 1000000L};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
        break;
      }
      case 'L': {
        std::string x(static_cast<size_t>(std::strtoll(arg.c_str(), nullptr, 10)), 'x');
        writeAll(1, x.data(), x.size());
        break;
      }
      case 'F': flood(std::strtoll(arg.c_str(), nullptr, 10)); break;
      case 'x': return static_cast<int>(std::strtol(arg.c_str(), nullptr, 10));
      case 'T': ignoreTerm = 1; break;
      case 'I': (void)::signal(static_cast<int>(std::strtol(arg.c_str(), nullptr, 10)), SIG_IGN); break;
      case 'G':
      case 'D': {
        pid_t child = ::fork();
        if (child == 0) {
          if (st[0] == 'D') {
            (void)::signal(SIGTERM, SIG_IGN);
            int null = ::open("/dev/null", O_RDWR);
            for (int n = 0; n < 3; ++n) (void)::dup2(null, n);
            if (null > 2) ::close(null);
            if (eventsFd >= 0) ::close(eventsFd);
          }
          writeFileAtomically(arg, std::to_string(::getpid()));
          for (;;) ::pause();
        }
        break;
      }
      default: break;
    }
  }
  for (;;) ::pause();
}
