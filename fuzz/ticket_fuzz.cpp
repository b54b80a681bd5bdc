// The ticket file's content and the command line, against the rules written
// out plainly here.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "digest.h"
#include "guard.h"
#include "hex.h"
#include "io.h"
#include "launch.h"
#include "lines.h"

namespace {

bool ticketRule(std::string_view c) {
  if (c.size() != 74 || c.substr(0, 10) != "zavlen-v1:") return false;
  for (char ch : c.substr(10))
    if (!zhex::isDigit(ch)) return false;
  return true;
}

// Digits only, leading zeros allowed, value 1024 to 65535.
bool portRule(std::string_view s) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  std::size_t nonZero = s.find_first_not_of('0');
  if (nonZero == std::string_view::npos || s.size() - nonZero > 5) return false;
  unsigned long v = std::stoul(std::string(s.substr(nonZero)));
  return v >= 1024 && v <= 65535;
}

// A private directory for the ticket file, removed at exit. Plain storage,
// so that it outlives every destructor that runs at exit.
char workDir[] = "/tmp/zavlen-fuzz-XXXXXX";
char ticketPath[sizeof workDir + 32];

void removeWork() {
  ::unlink(ticketPath);
  ::rmdir(workDir);
}

bool makeWork() {
  if (::mkdtemp(workDir) == nullptr) return false;
  // The buffer has room for the name; a cleanup that could not be
  // registered only leaves the temporary directory behind.
  (void)std::snprintf(ticketPath, sizeof ticketPath, "%s/zavlen-session-fuzz", workDir);
  (void)std::atexit(removeWork);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // The ticket file holds the input.
  static const bool ready = makeWork();
  if (!ready) return 0;
  const std::string path = ticketPath;
  {
    zguard::fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!f || !zio::writeAll(f.N, in)) return 0;
  }
  auto got = broker::ticketDigestOf(path);
  if (got.has_value() != ticketRule(in)) std::abort();
  if (got && *got != zdigest::digest(in)) std::abort();

  // The command line: the input split at NUL bytes.
  std::vector<std::string> args{"broker"};
  std::size_t start = 0;
  for (std::size_t i = 0; i <= in.size(); ++i) {
    if (i == in.size() || in[i] == '\0') {
      args.emplace_back(in.substr(start, i - start));
      start = i + 1;
    }
  }
  std::vector<const char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  auto parsed = broker::parseArguments(static_cast<int>(args.size()), argv.data());
  bool want = args.size() == 4 && portRule(args[1]) && args[3].size() == 64;
  if (parsed.has_value() != want) std::abort();
  if (parsed && (parsed->TicketPath != args[2] || parsed->Commitment != args[3])) std::abort();
  return 0;
}
