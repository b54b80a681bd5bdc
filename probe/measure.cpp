// The measure command: read and check the request, admit targets, and time
// TCP connects to them through one interface with three workers under an
// overall deadline.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "guard.h"
#include "probe.h"
#include "sync.h"

namespace zprobe {
namespace {

// Starts fn on a new thread; false when no thread could be made (nothing
// here throws). Detached threads are never joined; joinable ones come back
// through `id`. Whatever fn throws (a failed allocation) ends its thread
// quietly, after fn's way-out steps have run.
template <class F>
bool startThread(F fn, pthread_t* id) {
  auto* owned = new (std::nothrow) F(std::move(fn));
  if (owned == nullptr) return false;
  auto entry = [](void* p) -> void* {
    std::unique_ptr<F> f(static_cast<F*>(p));
    try {
      (*f)();
    } catch (...) {
      // The thread's work counts as failed: its target stays null.
    }
    return nullptr;
  };
  pthread_t t;
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) {
    delete owned;
    return false;
  }
  zguard::defer attrDone([&attr] { ::pthread_attr_destroy(&attr); });
  if (id == nullptr) ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (::pthread_create(&t, &attr, entry, owned) != 0) {
    delete owned;
    return false;
  }
  if (id != nullptr) *id = t;
  return true;
}

// What a resolver thread hands back. Shared by the waiting measurement and
// the thread, so that either can go first: a measurement whose budget ends
// leaves, and the thread finishes into a slot nobody reads.
struct resolution {
  std::mutex M;
  std::condition_variable Done;
  bool Finished = false;
  std::optional<ipAddress> First;
};

std::optional<ipAddress> systemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return std::nullopt;
  zguard::defer release([res] { ::freeaddrinfo(res); });
  // Only the first address counts, whatever follows it.
  if (res == nullptr || res->ai_addr == nullptr) return std::nullopt;
  ipAddress a;
  if (res->ai_addr->sa_family == AF_INET) {
    a.Family = AF_INET;
    std::memcpy(a.Bytes.data(), &reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr, 4);
  } else if (res->ai_addr->sa_family == AF_INET6) {
    a.Family = AF_INET6;
    std::memcpy(a.Bytes.data(), &reinterpret_cast<const sockaddr_in6*>(res->ai_addr)->sin6_addr, 16);
  } else {
    return std::nullopt;
  }
  return unmapped(a);
}

int pollMillis(clock::time_point now, clock::time_point limit) {
  if (limit <= now) return 0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(limit - now).count();
  // Round up so that the wait never ends before the limit.
  auto ms = (ns + 999999) / 1000000;
  return ms > 60000 ? 60000 : static_cast<int>(ms);
}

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
  std::int64_t Index = 0;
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
    std::optional<std::int64_t> outcome = measure(*s.Overall, *j->Target, s.Index);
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

std::optional<numericHost> numericForm(const std::string& host) {
  in_addr a{};
  if (::inet_aton(host.c_str(), &a) == 0) return std::nullopt;
  numericHost n;
  n.Address.Family = AF_INET;
  std::memcpy(n.Address.Bytes.data(), &a, 4);
  char text[INET_ADDRSTRLEN];
  // The whole host is compared, so text after a NUL byte makes it differ.
  n.Canonical = ::inet_ntop(AF_INET, &a, text, sizeof text) != nullptr && host == text;
  return n;
}

std::optional<ipAddress> resolveFirst(const std::string& host, clock::time_point end) {
  if (auto n = numericForm(host)) {
    // Text such as 010.0.0.1 is neither a name nor the literal it looks
    // like, and most likely means another address than the parser reads
    // (10.0.0.1, not 8.0.0.1): it is contacted under neither.
    if (!n->Canonical) return std::nullopt;
    return n->Address;
  }
  if (clock::now() >= end) return std::nullopt;
  // The resolver call cannot be interrupted: it runs on a thread of its own
  // that may outlive this wait.
  auto slot = std::make_shared<resolution>();
  bool started = startThread(
      [slot, host] {
        std::optional<ipAddress> first = systemResolve(host);
        std::lock_guard<std::mutex> lock(slot->M);
        slot->First = first;
        slot->Finished = true;
        slot->Done.notify_all();
      },
      nullptr);
  if (!started) return std::nullopt;
  std::unique_lock<std::mutex> lock(slot->M);
  if (!slot->Done.wait_until(lock, end, [&] { return slot->Finished; })) return std::nullopt;
  return slot->First;
}

std::optional<clock::duration> connectOnce(const ipAddress& addr, std::uint16_t port, int index,
                                           clock::time_point limit) {
  if (addr.Family != AF_INET) return std::nullopt;
  clock::time_point start = clock::now();
  zguard::fd sock(openSocket(SOCK_STREAM, true));
  if (!sock) return std::nullopt;
  if (bind(sock.n, index) != 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  std::memcpy(&to.sin_addr, addr.Bytes.data(), 4);
  if (::connect(sock.n, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return std::nullopt;
    pollfd p{sock.n, POLLOUT, 0};
    for (;;) {
      clock::time_point now = clock::now();
      if (now >= limit) return std::nullopt;
      int r = ::poll(&p, 1, pollMillis(now, limit));
      if (r > 0) break;
      if (r < 0 && errno != EINTR) return std::nullopt;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(sock.n, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return std::nullopt;
  }
  // Opened: the socket is closed without a byte sent either way.
  return clock::now() - start;
}

std::optional<std::int64_t> measure(const deadline& overall, const endpoint& target,
                                    std::int64_t index) {
  if (target.Port < 1 || target.Port > 65535) return std::nullopt;
  if (!validName(target.Host)) return std::nullopt;
  clock::time_point budgetEnd = std::min(clock::now() + budgetLimit, overall.End);
  std::optional<ipAddress> addr = resolveFirst(target.Host, budgetEnd);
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
    if (auto elapsed = connectOnce(*addr, port, static_cast<int>(index), now + attempt))
      samples.push_back(roundMillis(*elapsed));
    if (i == 1 && samples.empty()) break;
  }
  return median(std::move(samples));
}

resultMap run(const deadline& overall, const request& req) {
  resultMap results;
  shared s;
  s.Overall = &overall;
  s.Index = req.Index;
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

  s.Running = zsync::makeCounter();
  pthread_t ids[workerCount];
  int started = 0;
  for (int i = 0; i < workerCount; ++i) {
    zsync::raise(s.Running);
    if (!startThread([&s] { worker(s); }, &ids[started])) {
      zsync::lower(s.Running);
      continue;
    }
    ++started;
  }
  zsync::awaitZero(s.Running);
  for (int i = 0; i < started; ++i) ::pthread_join(ids[i], nullptr);
  return results;
}

std::optional<resultMap> measureCommand(int fd) {
  std::string input;
  input.resize(maxInput + 1);
  std::size_t have = 0;
  while (have < input.size()) {
    ssize_t n = ::read(fd, input.data() + have, input.size() - have);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    have += static_cast<std::size_t>(n);
  }
  if (have > maxInput) return std::nullopt;
  input.resize(have);
  request req;
  if (!zjson::decode(input, req)) return std::nullopt;
  if (req.Targets.size() > maxTargets) return std::nullopt;
  deadline overall = makeDeadline(clock::now(), overallLimit);
  return run(overall, req);
}

}  // namespace zprobe
