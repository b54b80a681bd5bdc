// The temporary DNS override: a dictionary published in the dynamic store by
// a long-lived system-configuration tool process, confirmed by queries, and
// removed by ending that process.
#include "dns.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "child.h"
#include "io.h"
#include "lines.h"
#include "platform.h"

namespace broker {

namespace {

constexpr std::string_view tunnelResolver = "198.18.0.1";
// A query's output is searched whole; the tool prints a few hundred bytes,
// and anything past this bound is read and dropped.
constexpr std::size_t queryOutputLimit = 1 << 20;

// One confirmation query: "show KEY" and end of input; confirmed when the
// tool exited with status 0 and printed the resolver address anywhere.
bool queryConfirms(const std::string& tool, const std::string& key) {
  int p[2];
  if (!makePipe(p)) return false;
  zguard::fd inRead(p[0]), inWrite(p[1]);
  // The command is far below the pipe's capacity, so it is written before
  // the start and the input is complete at once.
  if (!zio::writeAll(inWrite.n, "show " + key + "\n")) return false;
  inWrite.reset();
  if (!makePipe(p)) return false;
  zguard::fd outRead(p[0]), outWrite(p[1]);
  if (!makePipe(p)) return false;
  zguard::fd errRead(p[0]), errWrite(p[1]);

  childSetup c;
  c.Path = tool;
  c.Argv = {tool};
  c.In = inRead.n;
  c.Out = outWrite.n;
  c.Err = errWrite.n;
  auto pid = spawnChild(c);
  inRead.reset();
  outWrite.reset();
  errWrite.reset();
  if (!pid) return false;

  // Both outputs are read until their ends, the error output dropped; a
  // tool that takes longer than the query limit is killed and collected.
  const auto limit = std::chrono::steady_clock::now() + dnsQueryLimit;
  auto left = [&] {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
    return ms.count() < 0 ? std::chrono::milliseconds(0) : ms;
  };
  std::string out;
  char buf[4096];
  pollfd pf[2] = {{outRead.n, POLLIN, 0}, {errRead.n, POLLIN, 0}};
  int open = 2;
  bool late = false;
  while (open > 0) {
    int n = ::poll(pf, 2, static_cast<int>(left().count()));
    if (n == 0) {
      late = true;
      break;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (auto& f : pf) {
      if (f.fd < 0 || f.revents == 0) continue;
      ssize_t r = ::read(f.fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        f.fd = -1;
        --open;
        continue;
      }
      if (f.fd == outRead.n && out.size() < queryOutputLimit) out.append(buf, static_cast<std::size_t>(r));
    }
  }
  outRead.reset();
  errRead.reset();
  if (!late) {
    childEnd end = reapWithin(*pid, left());
    if (end.Ended) {
      const auto& st = end.Status;  // none: it is gone without a status
      return st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0 && out.find(tunnelResolver) != std::string::npos;
    }
  }
  killChild(*pid);  // still running, so still the broker's to kill
  return false;
}

// The pause between queries is part of the schedule itself: a timed wait
// on no event.
void pauseBetweenQueries() {
  zsync::waitFirst({}, zsync::clock::now() + std::chrono::milliseconds(dnsPauseMs));
}

}  // namespace

std::string dnsKey() { return "State:/Network/Service/ZavlenVPN-" + std::to_string(::getpid()) + "/DNS"; }

std::string publishingInput(const std::string& key) {
  std::string s =
      "d.init\n"
      "d.add ServerAddresses * 198.18.0.1\n"
      "d.add SupplementalMatchDomains * \"\"\n"
      "d.add SearchOrder # 1\n"
      "add ";
  s += key;
  s += " temporary\n";
  return s;
}

std::optional<dnsOverride> setupDNS(const std::string& tool) {
  const std::string key = dnsKey();
  int p[2];
  if (!makePipe(p)) return std::nullopt;
  zguard::fd inRead(p[0]), inWrite(p[1]);
  childSetup c;
  c.Path = tool;
  c.Argv = {tool};
  c.In = inRead.n;
  auto pid = spawnChild(c);
  inRead.reset();
  if (!pid) return std::nullopt;  // the writing end closes with the scope

  dnsOverride o;
  o.Input = std::move(inWrite);
  o.Pid = *pid;
  // The input stays open after this write: the tool keeps the temporary key
  // alive until it reads the end of its input.
  if (zio::writeAll(o.Input.n, publishingInput(key))) {
    for (int i = 0; i < dnsQueries; ++i) {
      if (queryConfirms(tool, key)) return o;
      pauseBetweenQueries();
    }
  }
  restoreDNS(o);
  return std::nullopt;
}

void restoreDNS(dnsOverride& o) {
  o.Input.reset();
  if (o.Pid > 0 && !reapWithin(o.Pid, dnsToolEndLimit).Ended) {
    killChild(o.Pid);
  }
  o.Pid = -1;
}

}  // namespace broker
