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
#include <thread>

#include "child.h"
#include "cloexec.h"
#include "io.h"
#include "lines.h"

namespace broker {

namespace {

constexpr std::string_view tunnelResolver = "198.18.0.1";
// A query's output is searched whole; the tool prints a few hundred bytes,
// and anything past this bound is read and dropped.
constexpr std::size_t queryOutputLimit = 1 << 20;

// The run's stop signal as a descriptor, so that the waits on the tools'
// descriptors end on it too: a task of its own waits for the signal (or the
// end of the confirmation) and then closes the writing end of a pipe, whose
// reading end is then readable for good.
struct stopDescriptor {
  zguard::fd Read;
  zsync::latch Over = zsync::makeLatch();
  std::thread Task;
  stopDescriptor() = default;
  stopDescriptor(const stopDescriptor&) = delete;
  stopDescriptor& operator=(const stopDescriptor&) = delete;
  ~stopDescriptor() {
    zsync::give(Over);
    if (Task.joinable()) Task.join();
  }
};

bool watchStop(stopDescriptor& d, const zsync::latch& stop) {
  int p[2];
  if (!zcloexec::makePipe(p)) return false;
  d.Read = zguard::fd(p[0]);
  // Without the task the confirmation could not be stopped: it fails.
  return zsync::startTask(d.Task, [w = zguard::fd(p[1]), stop, over = d.Over]() mutable {
    zsync::waitFirst({zsync::onLatch(stop), zsync::onLatch(over)});
    w.reset();
  });
}

// One confirmation query: "show KEY" and end of input; confirmed when the
// tool exited with status 0 and printed the resolver address anywhere. A
// query still running when `stopped` becomes readable is killed and
// collected at once, and is not confirmed.
bool queryConfirms(const std::string& tool, const std::string& key, int stopped) {
  int p[2];
  if (!zcloexec::makePipe(p)) return false;
  zguard::fd inRead(p[0]), inWrite(p[1]);
  // The command is far below the pipe's capacity, so it is written before
  // the start and the input is complete at once.
  if (!zio::writeAll(inWrite.N, "show " + key + "\n")) return false;
  inWrite.reset();
  if (!zcloexec::makePipe(p)) return false;
  zguard::fd outRead(p[0]), outWrite(p[1]);
  if (!zcloexec::makePipe(p)) return false;
  zguard::fd errRead(p[0]), errWrite(p[1]);

  childSetup c;
  c.Path = tool;
  c.Argv = {tool};
  c.In = inRead.N;
  c.Out = outWrite.N;
  c.Err = errWrite.N;
  auto pid = spawnChild(c);
  inRead.reset();
  outWrite.reset();
  errWrite.reset();
  if (!pid) return false;

  // Both outputs are read until their ends, the error output dropped; a
  // tool that takes longer than the query limit is killed and collected.
  const auto limit = zio::clock::now() + dnsQueryLimit;
  std::string out;
  char buf[4096];
  pollfd pf[3] = {{outRead.N, POLLIN, 0}, {errRead.N, POLLIN, 0}, {stopped, POLLIN, 0}};
  int open = 2;
  bool cut = false;  // past the limit, stopped, or the wait failed
  while (open > 0) {
    if (zio::waitUntil(pf, 3, limit) <= 0 || pf[2].revents != 0) {
      cut = true;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      pollfd& f = pf[i];
      if (f.fd < 0 || f.revents == 0) continue;
      const ssize_t r = zio::uninterrupted([&] { return ::read(f.fd, buf, sizeof buf); });
      if (r <= 0) {
        f.fd = -1;
        --open;
        continue;
      }
      if (i == 0 && out.size() < queryOutputLimit) out.append(buf, static_cast<std::size_t>(r));
    }
  }
  outRead.reset();
  errRead.reset();
  if (!cut) {
    childEnd end = reapWithin(*pid, limit, stopped);
    if (end.Ended) {
      const auto& st = end.Status;  // none: it is gone without a status
      return st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0 && out.find(tunnelResolver) != std::string::npos;
    }
  }
  killChild(*pid);  // still running, so still the broker's to kill
  return false;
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

std::optional<dnsOverride> setupDNS(const std::string& tool, const zsync::latch& stop, watchdog& dog) {
  const std::string key = dnsKey();
  stopDescriptor stopped;
  if (!watchStop(stopped, stop)) return std::nullopt;
  int p[2];
  if (!zcloexec::makePipe(p)) return std::nullopt;
  zguard::fd inRead(p[0]), inWrite(p[1]);
  childSetup c;
  c.Path = tool;
  c.Argv = {tool};
  c.In = inRead.N;
  auto pid = spawnChild(c);
  inRead.reset();
  if (!pid) return std::nullopt;  // the writing end closes with the scope

  dnsOverride o;
  o.Input = std::move(inWrite);
  o.Pid = *pid;
  // The watchdog holds the tool as it holds the core, so that a tool that
  // outlives the end of its input still ends (and its key with it) if the
  // broker is killed. Without the watchdog's "watching" nothing is published.
  zguard::fd ended = exitNotifier(*pid);
  if (!ended || !watchChild(dog, *pid, ended.N)) {
    o.Input.reset();
    killChild(o.Pid);
    return std::nullopt;
  }
  ended.reset();
  // The input stays open after this write: the tool keeps the temporary key
  // alive until it reads the end of its input. The schedule ends early on
  // the stop signal: the query in flight is killed, the entry removed.
  if (zio::writeAll(o.Input.N, publishingInput(key))) {
    for (int i = 0; i < dnsQueries && !zsync::given(stop); ++i) {
      if (queryConfirms(tool, key, stopped.Read.N)) return o;
      if (zsync::waitFirst({zsync::onLatch(stop)}, zsync::clock::now() + std::chrono::milliseconds(dnsPauseMs)) == 0)
        break;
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
