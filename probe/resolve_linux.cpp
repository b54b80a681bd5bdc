// Linux twin of the interface's own resolver: the probe's own DNS client,
// over a UDP socket bound to the measured interface, asks the servers that
// the file named after the interface in the resolver directory lists. An
// interface without such a file has the system resolver instead, as on a
// machine that gives it no servers of its own.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "dns.h"
#include "guard.h"
#include "io.h"
#include "sync.h"

namespace zprobe {
namespace {

// A resolver file is a few lines; anything larger is no resolver file.
constexpr std::size_t maxResolverFile = 65536;
// System-resolver lookups that run at once. Each needs a thread of its own
// (the call cannot be given up), so they are few, however many workers
// there are: as many as the default number of workers, which is what the
// probe always allowed.
constexpr int systemLookups = static_cast<int>(defaultWorkers);

std::optional<std::string> readResolverFile(const std::string& path) {
  // Without waiting: a named pipe or a device there is no resolver file.
  zguard::fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st{};
  if (!f || ::fstat(f.n, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text(maxResolverFile + 1, '\0');
  auto n = zio::readAll(f.n, text.data(), text.size());
  if (!n || *n > maxResolverFile) return std::nullopt;
  text.resize(*n);
  return text;
}

std::optional<std::uint16_t> randomId() {
  std::uint16_t id = 0;
  if (::getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) return std::nullopt;
  return id;
}

// Asks one server until `end`: the verdict of its reply, or ignore when
// none came.
dns::reply askServer(const nameService& s, const ipAddress& server, const std::string& host,
                     clock::time_point end) {
  dns::reply none;
  zguard::fd sock(openSocket(SOCK_DGRAM));
  if (!sock || bind(sock.n, s.Index) != 0) return none;
  auto id = randomId();
  if (!id) return none;
  std::string q = dns::query(*id, host);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  std::memcpy(&to.sin_addr, server.Bytes.data(), 4);
  if (::sendto(sock.n, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
      static_cast<ssize_t>(q.size()))
    return none;
  for (;;) {
    if (!zio::readyBefore(sock.n, POLLIN, end)) return none;
    char buf[4096];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(sock.n, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return none;
    }
    // Only the server's own address and port can answer.
    if (len != sizeof from || from.sin_family != AF_INET || from.sin_port != to.sin_port ||
        from.sin_addr.s_addr != to.sin_addr.s_addr)
      continue;
    dns::reply r = dns::readReply(std::string_view(buf, static_cast<std::size_t>(n)), *id, host);
    if (r.Verdict != dns::verdict::ignore) return r;
  }
}

std::optional<ipAddress> ownLookup(const nameService& s, const std::string& host, clock::time_point end) {
  for (std::size_t i = 0; i < s.Servers.size(); ++i) {
    clock::time_point now = clock::now();
    if (now >= end) return std::nullopt;
    // A silent server gets its share of what is left, so that the next one
    // is still asked in time.
    clock::time_point serverEnd = now + (end - now) / static_cast<int>(s.Servers.size() - i);
    dns::reply r = askServer(s, s.Servers[i], host, serverEnd);
    if (r.Verdict == dns::verdict::answer) return r.First;
  }
  return std::nullopt;
}

// ---- the system resolver ------------------------------------------------

std::optional<ipAddress> systemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return std::nullopt;
  zguard::defer release([res] { ::freeaddrinfo(res); });
  // Only the first address counts, whatever follows it.
  if (res == nullptr || res->ai_addr == nullptr || res->ai_addr->sa_family != AF_INET) return std::nullopt;
  ipAddress a;
  a.Family = AF_INET;
  std::memcpy(a.Bytes.data(), &reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr, 4);
  return a;
}

// One lookup, shared by the measurement that waits for it and the thread
// that makes it, so that either can go first: a measurement whose budget
// ends leaves, and the thread finishes into a slot nobody reads.
struct lookup {
  std::string Host;
  clock::time_point End;
  std::mutex M;
  std::condition_variable Done;
  bool Finished = false;
  std::optional<ipAddress> First;
};

// At most systemLookups threads, started when needed and kept for the rest
// of the run. A lookup still queued when its budget has ended is dropped
// unasked.
struct lookupPool {
  std::mutex M;
  std::condition_variable Work;
  std::deque<std::shared_ptr<lookup>> Queue;
  int Threads = 0, Idle = 0;
};

lookupPool& pool() {
  // Never destroyed: its threads may still be inside the resolver when the
  // program ends.
  static auto* p = new lookupPool;  // NOLINT(cppcoreguidelines-owning-memory)
  return *p;
}

void lookupThread(lookupPool& p) {
  for (;;) {
    std::shared_ptr<lookup> l;
    {
      std::unique_lock<std::mutex> lock(p.M);
      ++p.Idle;
      p.Work.wait(lock, [&p] { return !p.Queue.empty(); });
      --p.Idle;
      l = std::move(p.Queue.front());
      p.Queue.pop_front();
    }
    if (clock::now() >= l->End) continue;
    std::optional<ipAddress> first = systemResolve(l->Host);
    std::lock_guard<std::mutex> lock(l->M);
    l->First = first;
    l->Finished = true;
    l->Done.notify_all();
  }
}

std::optional<ipAddress> systemLookup(const std::string& host, clock::time_point end) {
  auto l = std::make_shared<lookup>();
  l->Host = host;
  l->End = end;
  lookupPool& p = pool();
  {
    std::lock_guard<std::mutex> lock(p.M);
    p.Queue.push_back(l);
    // The pool's tasks are never joined: one may be inside the resolver
    // when the program ends.
    std::thread t;
    if (p.Idle == 0 && p.Threads < systemLookups && zsync::startTask(t, [&p] { lookupThread(p); })) {
      t.detach();
      ++p.Threads;
    }
    p.Work.notify_one();
  }
  std::unique_lock<std::mutex> lock(l->M);
  if (!l->Done.wait_until(lock, end, [&l] { return l->Finished; })) return std::nullopt;
  return l->First;
}

}  // namespace

nameService nameServiceFor(const netif& n, std::string_view dir) {
  nameService s;
  s.Index = n.Index;
  // Interface names hold no "/" and are never "." or "..".
  if (dir.empty() || n.Name.empty()) return s;
  if (auto text = readResolverFile(std::string(dir) + "/" + n.Name)) s.Servers = dns::nameservers(*text);
  return s;
}

std::optional<ipAddress> resolveName(const nameService& s, const std::string& host, clock::time_point end) {
  if (!s.Servers.empty()) return ownLookup(s, host, end);
  return systemLookup(host, end);
}

}  // namespace zprobe
