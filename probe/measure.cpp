// The measure command: read and check the request, admit targets, and time
// TCP connects to them through one interface with a few workers (three
// unless the request asks for more) under an overall deadline.
#include "measure.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "admission.h"
#include "bind.h"
#include "descriptors.h"
#include "guard.h"
#include "interfaces.h"
#include "io.h"
#include "refusal.h"
#include "resolve.h"
#include "roundtrip.h"
#include "sync.h"

namespace zprobe {
namespace {

// The work queue: complete before the workers start, so taking never waits.
struct job {
  const endpoint* Target = nullptr;
  std::optional<std::int64_t>* Slot = nullptr;
};
struct jobQueue {
  std::vector<job> Jobs;
  std::size_t Next = 0;
  std::mutex M;
};

std::optional<job> take(jobQueue& q) {
  std::lock_guard<std::mutex> lock(q.M);
  if (q.Next == q.Jobs.size()) return std::nullopt;
  return q.Jobs[q.Next++];
}

struct shared {
  const deadline* Overall = nullptr;
  const nameService* Names = nullptr;
  jobQueue Queue;
  std::mutex ResultM;
  zsync::counter Running;
};

void worker(shared& s) {
  zguard::defer done([&s] { zsync::lower(s.Running); });
  for (;;) {
    std::optional<job> j = take(s.Queue);
    if (!j) return;
    if (clock::now() >= s.Overall->End) return;
    std::optional<std::int64_t> outcome = measure(*s.Overall, *j->Target, *s.Names);
    std::lock_guard<std::mutex> lock(s.ResultM);
    *j->Slot = outcome;
  }
}

}  // namespace

deadline makeDeadline(clock::time_point now, clock::duration limit) { return deadline{now + limit}; }

std::int64_t roundMillis(clock::duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  std::int64_t ms = ns < 0 ? 0 : (ns + 500000) / 1000000;
  return std::max<std::int64_t>(ms, 1);
}

std::optional<std::int64_t> median(std::vector<std::int64_t> samples) {
  if (samples.size() < 2) return std::nullopt;
  std::sort(samples.begin(), samples.end());
  return samples[1];
}

namespace {

// One SYN: the elapsed time when its connection opened in one round trip,
// or why not.
struct synOutcome {
  std::optional<clock::duration> Elapsed;
  bool Unanswered = false;  // no answer before the SYN's timeout ran out
};

synOutcome oneSyn(const sockaddr_in& to, int index, clock::time_point limit) {
  synOutcome out;
  clock::time_point start = clock::now();
  zguard::fd sock(openSocket(SOCK_STREAM));
  if (!sock) return out;
  if (bindToInterface(sock.N, index) != 0) return out;
  if (::connect(sock.N, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    // An interrupted connect goes on in the background, like one in progress.
    if (errno != EINPROGRESS && errno != EINTR) return out;
    // The SYN is out: the wait ends before it could be sent again.
    synReading syn = readSynSent(sock.N);
    pollfd p{sock.N, POLLOUT, 0};
    int ready = zio::waitUntil(&p, 1, attemptEnd(start, limit, syn));
    if (ready <= 0) {
      out.Unanswered = ready == 0;
      return out;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(sock.N, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return out;
    clock::duration elapsed = clock::now() - start;
    readOpened(sock.N, syn);
    if (oneRoundTrip(elapsed, syn)) out.Elapsed = elapsed;
    return out;
  }
  // Opened at once: the socket is closed without a byte sent either way.
  out.Elapsed = clock::now() - start;
  return out;
}

}  // namespace

std::optional<clock::duration> connectOnce(const ipAddress& addr, std::uint16_t port, int index,
                                           clock::time_point limit) {
  if (addr.Family != AF_INET) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  std::memcpy(&to.sin_addr, addr.Bytes.data(), 4);
  // A SYN lost on the way is followed, while the attempt lasts, by a fresh
  // one from a new socket, when the kernel would have sent it again: the
  // same packet at the same moment, but the connection it opens is timed
  // from its own start.
  for (;;) {
    synOutcome o = oneSyn(to, index, limit);
    if (!o.Unanswered || clock::now() >= limit) return o.Elapsed;
  }
}

std::optional<std::int64_t> measure(const deadline& overall, const endpoint& target,
                                    const nameService& names) {
  if (target.Port < 1 || target.Port > 65535) return std::nullopt;
  if (!validName(target.Host)) return std::nullopt;
  clock::time_point budgetEnd = std::min(clock::now() + budgetLimit, overall.End);
  std::optional<ipAddress> addr = resolveFirst(names, target.Host, budgetEnd);
  if (!addr || !isPublic(*addr)) return std::nullopt;
  auto port = static_cast<std::uint16_t>(target.Port);
  std::vector<std::int64_t> samples;
  samples.reserve(maxAttempts);
  for (int i = 0; i < maxAttempts; ++i) {
    clock::time_point now = clock::now();
    if (now >= budgetEnd) break;
    // A third of what is left for the first attempt, half for the second,
    // the rest for the third.
    auto attempt = (budgetEnd - now) / (maxAttempts - i);
    if (auto elapsed = connectOnce(*addr, port, names.Index, now + attempt))
      samples.push_back(roundMillis(*elapsed));
    if (i == 1 && samples.empty()) break;
  }
  return median(std::move(samples));
}

resultMap run(const deadline& overall, const request& req, std::string_view resolverDir) {
  resultMap results;
  shared s;
  s.Overall = &overall;
  s.Queue.Jobs.reserve(req.Targets.size());
  for (const endpoint& e : req.Targets) {
    if (e.ID.empty() || e.ID.size() > maxIDLength) continue;
    auto [it, fresh] = results.try_emplace(e.ID);
    if (!fresh) continue;
    s.Queue.Jobs.push_back(job{&e, &it->second});
  }
  if (req.Index < 1 || req.Index > 2147483647) return results;
  auto list = interfaces();
  if (!list) return results;
  const netif* chosen = nullptr;
  for (const netif& n : *list)
    if (n.Index == req.Index) chosen = &n;
  if (!usable(chosen)) return results;
  const nameService names = nameServiceFor(*chosen, resolverDir);
  s.Names = &names;

  // The request was checked: 1 to maxWorkers. More workers than targets
  // would have nothing to do.
  std::int64_t workers = std::clamp<std::int64_t>(req.Workers, 1, maxWorkers);
  workers = std::min<std::int64_t>(workers, static_cast<std::int64_t>(std::max<std::size_t>(s.Queue.Jobs.size(), 1)));
  // No more at once than the descriptors left can serve: a target to be
  // looked up by name needs its lookup's, one given as an address only its
  // connection.
  long perTarget = 1;
  for (const job& j : s.Queue.Jobs)
    if (!numericForm(j.Target->Host)) perTarget = descriptorsPerLookup;
  workers = workersWithin(workers, spareDescriptors(), perTarget);
  s.Running = zsync::makeCounter();
  std::thread tasks[maxWorkers];
  int started = 0;
  for (std::int64_t i = 0; i < workers; ++i) {
    zsync::raise(s.Running);
    if (!zsync::startTask(tasks[started], [&s] { worker(s); })) {
      zsync::lower(s.Running);
      continue;
    }
    ++started;
  }
  zsync::awaitZero(s.Running);
  for (int i = 0; i < started; ++i) tasks[i].join();
  return results;
}

std::optional<resultMap> measureCommand(int fd, std::string_view resolverDir) {
  std::string input;
  input.resize(maxInput + 1);
  auto have = zio::readAll(fd, input.data(), input.size());
  if (!have) return refused(refusal::requestRead);
  if (*have > maxInput) return refused(refusal::requestSize);
  input.resize(*have);
  request req;
  if (auto f = zjson::decodeFailure(input, req); f != zjson::failure::none) return refused(decodeRefusal(f));
  if (req.Targets.size() > maxTargets) return refused(refusal::targetsCount);
  if (req.Workers < 1 || req.Workers > maxWorkers) return refused(refusal::workersRange);
  deadline overall = makeDeadline(clock::now(), overallLimit);
  return run(overall, req, resolverDir);
}

}  // namespace zprobe
