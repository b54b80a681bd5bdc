// Stand-in system-configuration tool for the tests. It emulates the dynamic
// store for the commands the broker writes: "d.init", "d.add NAME * VALUES"
// (array), "d.add NAME # N" (number), "add KEY temporary" and "show KEY".
//
// The store is the directory $ZAVLEN_TEST_STORE, which must exist: without
// the variable, or when it names no directory, the tool says so on standard
// error and exits with status 1 at once, reading nothing and making nothing
// (so a broker that uses it answers "idle" with no "ready"). A key is a
// file there ("key-" and the key with every '/' written as '_'); a temporary
// key is removed when the process that added it reads the end of its input,
// or when it is ended by SIGTERM, as the real store drops a temporary key
// with the process that added it (a killed broker closes that input too).
// Only a tool killed outright (SIGKILL) leaves its key file behind.
//
// Also in the store directory:
//   events        one line per event: "publisher PID", "add KEY",
//                 "remove KEY", "show KEY found|missing|bad-exit", "quit PID"
//   input.PID     every byte the process read
//   queries       one byte per "show" so far (its size counts them)
//
// Knobs (environment):
//   ZAVLEN_TEST_SCUTIL_FAIL=N     the first N queries say the key is missing
//   ZAVLEN_TEST_SCUTIL_BADEXIT=N  the next N print the entry but exit 1
//   ZAVLEN_TEST_SCUTIL_QUIT=1     end at once, reading nothing
//   ZAVLEN_TEST_SCUTIL_HANG=query      a query never answers and never ends
//   ZAVLEN_TEST_SCUTIL_HANG=publisher  the publisher keeps running (and its
//                                      key) after the end of its input, and
//                                      ignores SIGTERM from its start; "hang
//                                      PID" notes it
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

std::string store;
volatile sig_atomic_t terminated = 0;

void onTerm(int) { terminated = 1; }

std::string knob(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

int refuse(const std::string& why) {
  const std::string text = "scutil-standin: " + why + "\n";
  ssize_t w = ::write(2, text.data(), text.size());
  (void)w;
  return 1;
}

void appendTo(const std::string& path, const std::string& text) {
  int f = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (f < 0) return;
  ssize_t w = ::write(f, text.data(), text.size());
  (void)w;
  ::close(f);
}

void event(const std::string& text) { appendTo(store + "/events", text + "\n"); }

std::string keyFile(std::string key) {
  for (char& c : key)
    if (c == '/') c = '_';
  return store + "/key-" + key;
}

bool readFile(const std::string& path, std::string& out) {
  int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f < 0) return false;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(f);
  return true;
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> w;
  std::string cur;
  bool any = false;
  for (char c : line) {
    if (c == ' ' || c == '\t') {
      if (any) w.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur += c;
      any = true;
    }
  }
  if (any) w.push_back(cur);
  return w;
}

struct value {
  char Kind = 's';  // 's' string, '#' number, '*' array
  std::vector<std::string> Items;
};

std::string unquote(const std::string& s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

// The dictionary as the real tool shows it.
std::string render(const std::map<std::string, value>& dict) {
  std::string r = "<dictionary> {\n";
  for (const auto& [name, v] : dict) {
    if (v.Kind == '*') {
      r += "  " + name + " : <array> {\n";
      for (size_t i = 0; i < v.Items.size(); ++i) r += "    " + std::to_string(i) + " : " + v.Items[i] + "\n";
      r += "  }\n";
    } else {
      r += "  " + name + " : " + (v.Items.empty() ? "" : v.Items[0]) + "\n";
    }
  }
  return r + "}\n";
}

int queryNumber() {
  std::string path = store + "/queries";
  appendTo(path, "q");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 1;
  return static_cast<int>(st.st_size);
}

}  // namespace

int main() {
  store = knob("ZAVLEN_TEST_STORE");
  if (store.empty()) return refuse("ZAVLEN_TEST_STORE is not set; set it to the store directory (mkdir it first)");
  struct stat dir {};
  if (::stat(store.c_str(), &dir) != 0) {
    return refuse("the store directory " + store + " (ZAVLEN_TEST_STORE) does not exist; make it first (mkdir -p " +
                  store + ")");
  }
  if (!S_ISDIR(dir.st_mode)) return refuse("the store " + store + " (ZAVLEN_TEST_STORE) is not a directory");
  const std::string me = std::to_string(::getpid());
  if (knob("ZAVLEN_TEST_SCUTIL_QUIT") == "1") {
    event("quit " + me);
    return 0;
  }
  // Unset or not a number: 0.
  const auto failFirst = std::strtol(knob("ZAVLEN_TEST_SCUTIL_FAIL").c_str(), nullptr, 10);
  const auto badExits = std::strtol(knob("ZAVLEN_TEST_SCUTIL_BADEXIT").c_str(), nullptr, 10);
  const std::string hang = knob("ZAVLEN_TEST_SCUTIL_HANG");

  // SIGTERM ends the reading like the end of the input (a read in progress
  // is interrupted), unless the tool is to hang.
  struct sigaction term {};
  term.sa_handler = hang == "publisher" ? SIG_IGN : onTerm;
  sigemptyset(&term.sa_mask);
  (void)::sigaction(SIGTERM, &term, nullptr);

  std::map<std::string, value> dict;
  std::vector<std::string> temporary;
  int status = 0;
  std::string pending;
  const std::string inputLog = store + "/input." + me;
  char buf[4096];
  for (;;) {
    if (terminated != 0) break;
    ssize_t n = ::read(0, buf, sizeof buf);
    // Its own retry (the stand-ins are built without lib/): an interruption
    // goes back to the check of `terminated` first.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    appendTo(inputLog, std::string(buf, static_cast<size_t>(n)));
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      auto w = words(line);
      if (w.empty()) continue;
      if (w[0] == "d.init") {
        dict.clear();
      } else if (w[0] == "d.add" && w.size() >= 3) {
        value v;
        size_t first = 2;
        if (w[2] == "*" || w[2] == "#") {
          v.Kind = w[2][0];
          first = 3;
        }
        for (size_t i = first; i < w.size(); ++i) v.Items.push_back(unquote(w[i]));
        dict[w[1]] = v;
      } else if (w[0] == "add" && w.size() >= 2) {
        std::string path = keyFile(w[1]);
        std::string part = path + ".part";
        int f = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (f >= 0) {
          std::string text = render(dict);
          ssize_t wr = ::write(f, text.data(), text.size());
          (void)wr;
          ::close(f);
          // A failed rename leaves the key unpublished, which the tests see.
          (void)::rename(part.c_str(), path.c_str());
        }
        if (w.size() >= 3 && w[2] == "temporary") temporary.push_back(w[1]);
        event("publisher " + me);
        event("add " + w[1]);
      } else if (w[0] == "show" && w.size() >= 2) {
        int q = queryNumber();
        if (hang == "query") {
          event("hang " + me);
          for (;;) ::pause();
        }
        std::string text;
        bool found = readFile(keyFile(w[1]), text);
        if (q <= failFirst) found = false;
        if (!found) {
          (void)std::fputs("  No such key\n", stdout);
          event("show " + w[1] + " missing");
        } else {
          (void)std::fputs(text.c_str(), stdout);
          if (q <= failFirst + badExits) {
            status = 1;
            event("show " + w[1] + " bad-exit");
          } else {
            event("show " + w[1] + " found");
          }
        }
      }
    }
  }
  if (hang == "publisher" && !temporary.empty()) {
    event("hang " + me);
    for (;;) ::pause();
  }
  for (const auto& k : temporary) {
    ::unlink(keyFile(k).c_str());
    event("remove " + k);
  }
  return status;
}
