// Linux twin of the interface's own resolver: the probe's own DNS client,
// over a UDP socket (and TCP for a truncated reply) bound to the measured
// interface, asks the servers that the file named after the interface in
// the resolver directory lists. An interface without such a file has the
// system resolver instead, as on a machine that gives it no servers of its
// own.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "bind.h"
#include "dns.h"
#include "guard.h"
#include "io.h"
#include "names.h"
#include "resolve.h"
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
  if (!f || ::fstat(f.N, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text(maxResolverFile + 1, '\0');
  auto n = zio::readAll(f.N, text.data(), text.size());
  if (!n || *n > maxResolverFile) return std::nullopt;
  text.resize(*n);
  return text;
}

std::optional<std::uint16_t> randomId() {
  std::uint16_t id = 0;
  if (::getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) return std::nullopt;
  return id;
}

}  // namespace

// What the run has learnt of each server, shared by every lookup: whether
// it stayed silent through a lookup (then the others are asked first for
// the rest of the run, until it answers again), its last round trip, and
// whether it refused EDNS.
struct serverRecords {
  struct server {
    std::atomic<bool> Silent{false}, Plain{false};
    std::atomic<std::int64_t> RoundTripMicros{-1};
  };
  std::array<server, dns::maxServers> Servers;
};

namespace {

// One server within one lookup.
struct peer {
  sockaddr_in To{};
  int Attempts = 0;      // queries sent to it
  bool Replied = false;  // any reply of its to this query
  bool Done = false;     // its reply ended its part: no address there
  bool Plain = false;    // asked without EDNS
  clock::time_point FirstSent, LastSent;
};

sockaddr_in serverAddress(const ipAddress& a) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  std::memcpy(&to.sin_addr, a.Bytes.data(), 4);
  return to;
}

bool sendQuery(int sock, const peer& p, const std::string& q) {
  return ::sendto(sock, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&p.To), sizeof p.To) ==
         static_cast<ssize_t>(q.size());
}

// The TCP exchange with a server whose UDP reply was truncated: a
// connection through the same interface, the framed query, the framed
// reply. One at a time per lookup.
struct tcpExchange {
  zguard::fd Sock;
  std::size_t Server = 0;
  bool Connected = false;
  std::string In;
  clock::time_point End;
};
// How long a TCP exchange may take before the lookup goes on without it:
// a handshake and an exchange with a server a few hundred milliseconds
// away.
constexpr auto tcpLimit = std::chrono::milliseconds(1500);

bool startTcp(tcpExchange& t, std::size_t server, const peer& p, int index, clock::time_point end) {
  t = tcpExchange{};
  t.Sock = zguard::fd(openSocket(SOCK_STREAM));
  if (!t.Sock || bindToInterface(t.Sock.N, index) != 0) return false;
  t.Server = server;
  t.End = std::min(end, clock::now() + tcpLimit);
  if (::connect(t.Sock.N, reinterpret_cast<const sockaddr*>(&p.To), sizeof p.To) == 0) return true;
  // An interrupted connect goes on in the background, like one in progress.
  return errno == EINPROGRESS || errno == EINTR;
}

// Moves the exchange on once its socket is ready: the reply when it is
// whole, `ignore` while it is under way, `failed` when the connection ended
// without an answer.
dns::reply stepTcp(tcpExchange& t, const std::string& query, std::uint16_t id, const std::string& host) {
  dns::reply failed{dns::verdict::failed, std::nullopt};
  dns::reply waiting;
  if (!t.Connected) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(t.Sock.N, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return failed;
    t.Connected = true;
    // A few dozen bytes into an empty socket buffer: one send takes them.
    std::string out = dns::framed(query);
    if (::send(t.Sock.N, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return failed;
    return waiting;
  }
  for (;;) {
    char buf[4096];
    const ssize_t n = zio::uninterrupted([&] { return ::recv(t.Sock.N, buf, sizeof buf, 0); });
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? waiting : failed;
    if (n == 0) return failed;
    t.In.append(buf, static_cast<std::size_t>(n));
    auto want = dns::framedLength(t.In);
    if (want && t.In.size() >= 2 + *want) {
      // Over TCP the whole answer is there; a reply still cut, or not this
      // query's, ends the exchange.
      dns::reply r = dns::readReply(std::string_view(t.In).substr(2, *want), id, host);
      return r.Verdict == dns::verdict::answer ? r : failed;
    }
  }
}

// The lookup of one name with the interface's own servers, until `end`:
// the servers in the order the run has learnt (the silent ones last), each
// asked in turn on one socket and again after a doubled wait while no
// reply comes, every reply counted from whichever asked server it comes;
// a truncated reply is fetched again over TCP. At most two descriptors.
lookupResult ownLookup(const nameService& s, const std::string& host, clock::time_point end) {
  lookupResult result;
  serverRecords* rec = s.Records.get();
  const std::size_t n = std::min(s.Servers.size(), dns::maxServers);
  if (n == 0) return result;
  std::vector<bool> silent(n, false);
  std::vector<peer> peers(n);
  for (std::size_t i = 0; i < n; ++i) {
    peers[i].To = serverAddress(s.Servers[i]);
    if (rec != nullptr) {
      silent[i] = rec->Servers[i].Silent.load(std::memory_order_relaxed);
      peers[i].Plain = rec->Servers[i].Plain.load(std::memory_order_relaxed);
    }
  }
  const std::vector<std::size_t> order = dns::askOrder(silent);
  zguard::fd sock(openSocket(SOCK_DGRAM));
  if (!sock || bindToInterface(sock.N, s.Index) != 0) return result;
  auto id = randomId();
  if (!id) return result;
  const std::string withEdns = dns::query(*id, host, true), plain = dns::query(*id, host, false);
  std::string buf(65535, '\0');
  tcpExchange tcp;
  bool tcpOn = false;
  std::optional<ipAddress> partial;  // from a truncated reply
  std::size_t turn = 0;              // position in `order` of the next to ask
  clock::time_point nextSend = clock::now();
  auto ask = [&](std::size_t i) {
    peer& p = peers[i];
    clock::time_point now = clock::now();
    if (p.Attempts == 0) p.FirstSent = now;
    p.LastSent = now;
    ++p.Attempts;
    (void)sendQuery(sock.N, p, p.Plain ? plain : withEdns);
    std::optional<clock::duration> rtt;
    if (rec != nullptr) {
      std::int64_t us = rec->Servers[i].RoundTripMicros.load(std::memory_order_relaxed);
      if (us >= 0) rtt = std::chrono::microseconds(us);
    }
    nextSend = now + dns::gapAfter(p.Attempts - 1, rtt);
  };
  auto dropTcp = [&] {
    tcpOn = false;
    tcp.Sock.reset();
    peers[tcp.Server].Done = true;
    nextSend = clock::now();
  };
  for (;;) {
    clock::time_point now = clock::now();
    if (now >= end) break;
    if (tcpOn && now >= tcp.End) dropTcp();
    bool open = false;
    for (const peer& p : peers) open = open || !p.Done;
    if (!open && !tcpOn) {
      // Every server replied without an address (or only a truncated one).
      result.First = partial;
      result.Final = true;
      break;
    }
    if (open && now >= nextSend) {
      // The next server in turn that can still answer.
      for (std::size_t k = 0; k < order.size(); ++k) {
        std::size_t i = order[(turn + k) % order.size()];
        if (peers[i].Done) continue;
        turn = (turn + k + 1) % order.size();
        ask(i);
        break;
      }
    }
    pollfd fds[2] = {{sock.N, POLLIN, 0},
                     {tcpOn ? tcp.Sock.N : -1, static_cast<short>(tcp.Connected ? POLLIN : POLLOUT), 0}};
    clock::time_point wake = end;
    if (open) wake = std::min(wake, nextSend);
    if (tcpOn) wake = std::min(wake, tcp.End);
    if (zio::waitUntil(fds, 2, wake) < 0) break;
    if (tcpOn && fds[1].revents != 0) {
      dns::reply r = stepTcp(tcp, peers[tcp.Server].Plain ? plain : withEdns, *id, host);
      if (r.Verdict == dns::verdict::answer) {
        result.First = r.First;
        result.Final = true;
        break;
      }
      if (r.Verdict == dns::verdict::failed) dropTcp();
    }
    if ((fds[0].revents & (POLLIN | POLLERR)) == 0) continue;
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t got = zio::uninterrupted(
          [&] { return ::recvfrom(sock.N, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len); });
      if (got < 0) break;  // nothing more now (or an error, which a later reply may mend)
      // Only an asked server's own address and port can answer.
      std::size_t i = n;
      for (std::size_t k = 0; k < n; ++k) {
        if (len == sizeof from && from.sin_family == AF_INET && from.sin_port == peers[k].To.sin_port &&
            from.sin_addr.s_addr == peers[k].To.sin_addr.s_addr && peers[k].Attempts > 0)
          i = k;
      }
      if (i == n) continue;
      peer& p = peers[i];
      dns::reply r = dns::readReply(std::string_view(buf.data(), static_cast<std::size_t>(got)), *id, host);
      if (r.Verdict == dns::verdict::ignore) continue;
      p.Replied = true;
      if (rec != nullptr) {
        auto rtt = std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - p.LastSent).count();
        rec->Servers[i].RoundTripMicros.store(rtt, std::memory_order_relaxed);
      }
      if (r.Verdict == dns::verdict::answer) {
        result.First = r.First;
        result.Final = true;
        break;
      }
      if (r.Verdict == dns::verdict::noEdns && !p.Plain) {
        // Asked again at once without the OPT record, and so for the rest
        // of the run.
        p.Plain = true;
        if (rec != nullptr) rec->Servers[i].Plain.store(true, std::memory_order_relaxed);
        (void)sendQuery(sock.N, p, plain);
        continue;
      }
      if (r.Verdict == dns::verdict::truncated && !p.Done) {
        // No more datagrams to this server: its answer comes over TCP,
        // while the others are asked on as planned.
        if (!partial) partial = r.First;
        p.Done = true;
        if (!tcpOn && startTcp(tcp, i, p, s.Index, end)) {
          tcpOn = true;
          continue;
        }
      }
      // No address from this server: the next one is asked now.
      p.Done = true;
      nextSend = clock::now();
    }
    if (result.Final) break;
  }
  if (rec != nullptr) {
    // A server asked long enough ago that gave nothing back stayed silent;
    // one that replied is heard again.
    clock::time_point now = clock::now();
    for (std::size_t i = 0; i < n; ++i) {
      const peer& p = peers[i];
      if (p.Replied) {
        rec->Servers[i].Silent.store(false, std::memory_order_relaxed);
      } else if (p.Attempts > 0 && now - p.FirstSent >= dns::firstGap) {
        rec->Servers[i].Silent.store(true, std::memory_order_relaxed);
      }
    }
  }
  // The budget ended during a TCP exchange: a complete address of the
  // truncated reply is better than none.
  if (!result.Final && partial) result.First = partial;
  return result;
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
// ends leaves, and the thread finishes into a slot nobody reads. Its own
// lock, not lib/sync's: its thread is never joined and may finish inside
// getaddrinfo after main has returned, while lib/sync's hub is a static
// destroyed at exit; this lock lives in the shared lookup.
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
// unasked. Its own lock for the same reason as a lookup's (a pool that is
// never destroyed, threads that outlive main); besides, lib/sync has no
// queue from many senders to several takers (a rendezvous is one to one and
// holds the sender).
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

lookupResult systemLookup(const std::string& host, clock::time_point end) {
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
  lookupResult r;
  if (!l->Done.wait_until(lock, end, [&l] { return l->Finished; })) return r;
  r.First = l->First;
  r.Final = true;
  return r;
}

}  // namespace

nameService nameServiceFor(const netif& n, std::string_view dir) {
  nameService s;
  s.Index = n.Index;
  s.Cache = makeNameCache();
  // Interface names hold no "/" and are never "." or "..".
  if (dir.empty() || n.Name.empty()) return s;
  if (auto text = readResolverFile(std::string(dir) + "/" + n.Name)) s.Servers = dns::nameservers(*text);
  if (!s.Servers.empty()) s.Records = std::make_shared<serverRecords>();
  return s;
}

lookupResult resolveName(const nameService& s, const std::string& host, clock::time_point end) {
  if (!s.Servers.empty()) return ownLookup(s, host, end);
  return systemLookup(host, end);
}

}  // namespace zprobe
