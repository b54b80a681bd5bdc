// The lab's world: a SYN-ACK delay responder that gives every destination
// its own round trip, and DNS servers that answer from a table or
// misbehave. Test code; Linux only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <cstring>
#include <mutex>
#include <queue>
#include <random>
#include <thread>

#include "io.h"
#include "lab.h"

namespace zlab {
namespace {

// Runs fn on a thread inside the namespace and waits for it.
template <class F>
void inNamespace(const netns& ns, F fn) {
  std::thread t([&] {
    zguard::fd nsfd(::open(("/run/netns/" + ns.Name).c_str(), O_RDONLY | O_CLOEXEC));
    if (!nsfd || ::setns(nsfd.N, CLONE_NEWNET) != 0) return;
    fn();
  });
  t.join();
}

std::uint16_t checksum(const unsigned char* p, std::size_t n, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>((p[i] << 8) | p[i + 1]);
  if (n % 2 != 0) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
  while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

// A TCP segment from `from` to `to` with the given fields, options
// included in `options`.
std::string segment(std::uint32_t from, std::uint32_t to, std::uint16_t sport, std::uint16_t dport, std::uint32_t seq,
                    std::uint32_t ack, std::uint8_t flags, const std::string& options) {
  std::string pkt(20 + 20 + options.size(), '\0');
  auto* ip = reinterpret_cast<iphdr*>(pkt.data());
  ip->version = 4;
  ip->ihl = 5;
  ip->tot_len = htons(static_cast<std::uint16_t>(pkt.size()));
  ip->frag_off = htons(0x4000);
  ip->ttl = 64;
  ip->protocol = IPPROTO_TCP;
  ip->saddr = from;
  ip->daddr = to;
  ip->check = htons(checksum(reinterpret_cast<unsigned char*>(pkt.data()), 20));
  auto* t = reinterpret_cast<unsigned char*>(pkt.data() + 20);
  auto* tcp = reinterpret_cast<tcphdr*>(t);
  tcp->source = sport;
  tcp->dest = dport;
  tcp->seq = htonl(seq);
  tcp->ack_seq = htonl(ack);
  tcp->doff = static_cast<std::uint16_t>((20 + options.size()) / 4);
  t[13] = flags;
  tcp->window = htons(65535);
  std::copy(options.begin(), options.end(), t + 20);
  // The pseudo-header: addresses, protocol, length.
  std::size_t len = 20 + options.size();
  std::uint32_t sum = 0;
  const auto* a = reinterpret_cast<const unsigned char*>(&ip->saddr);
  const auto* b = reinterpret_cast<const unsigned char*>(&ip->daddr);
  sum += static_cast<std::uint32_t>((a[0] << 8) | a[1]) + static_cast<std::uint32_t>((a[2] << 8) | a[3]);
  sum += static_cast<std::uint32_t>((b[0] << 8) | b[1]) + static_cast<std::uint32_t>((b[2] << 8) | b[3]);
  sum += IPPROTO_TCP + static_cast<std::uint32_t>(len);
  tcp->check = htons(checksum(t, len, sum));
  return pkt;
}

constexpr std::uint8_t finFlag = 0x01, synFlag = 0x02, rstFlag = 0x04, ackFlag = 0x10;

// A thread of the lab's that runs until its stop descriptor is written,
// which its owner does on the way out.
struct stoppable {
  zguard::fd Stop{::eventfd(0, EFD_CLOEXEC)};
  std::thread Loop;
  stoppable() = default;
  stoppable(const stoppable&) = delete;
  stoppable& operator=(const stoppable&) = delete;
  ~stoppable() {
    std::uint64_t one = 1;
    if (Stop) (void)::write(Stop.N, &one, sizeof one);
    if (Loop.joinable()) Loop.join();
  }
};

}  // namespace

struct responder {
  // The device, and a packet socket on it whose kernel time stamps tell
  // when each SYN reached the device, however late this thread reads it.
  zguard::fd Tun, Tap;
  std::map<std::uint32_t, clock::duration> Delays;  // network order address
  std::mutex M;
  std::map<std::string, holdStats> Stats;
  clock::time_point Start;
  stoppable Thread;  // last: stopped first
};

namespace {

struct pending {
  clock::time_point At, Arrived;
  std::string Packet;
  std::string Dest;
  bool operator>(const pending& o) const { return At > o.At; }
};

void respond(responder& r) {
  // Timers as exact as the kernel gives them: a timer descriptor at an
  // absolute time, with the least slack (a poll timeout would get a slack
  // of a thousandth of its length). The holds are the figures.
  (void)::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  zguard::fd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!timer) return;
  std::priority_queue<pending, std::vector<pending>, std::greater<>> due;
  auto seconds = [&r](clock::time_point t) { return std::chrono::duration<double>(t - r.Start).count(); };
  // How late a timer fires here (a virtual machine's timers are late by a
  // steady tenth of a millisecond or two): each answer is sent that much
  // earlier, so that the hold itself is what was configured.
  clock::duration late{0};
  for (;;) {
    itimerspec at{};
    if (!due.empty()) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>((due.top().At - late).time_since_epoch()).count();
      at.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
      at.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
      if (at.it_value.tv_sec == 0 && at.it_value.tv_nsec == 0) at.it_value.tv_nsec = 1;
    }
    (void)::timerfd_settime(timer.N, TFD_TIMER_ABSTIME, &at, nullptr);
    pollfd p[4] = {{r.Tun.N, POLLIN, 0}, {r.Thread.Stop.N, POLLIN, 0}, {timer.N, POLLIN, 0}, {r.Tap.N, POLLIN, 0}};
    if (zio::waitUntil(p, 4, std::nullopt) < 0) return;
    if ((p[1].revents & POLLIN) != 0) return;
    while (!due.empty() && due.top().At - late <= clock::now()) {
      const pending& d = due.top();
      // Taken before the write: the answer may have reached the probe, and
      // its next SYN the device, before the write returns.
      clock::time_point sent = clock::now();
      (void)::write(r.Tun.N, d.Packet.data(), d.Packet.size());
      // Learnt from the sends that waited for their timer: how much later
      // than wanted this one went out.
      if ((p[2].revents & POLLIN) != 0) {
        late = std::clamp<clock::duration>(late + (sent - d.At) / 4, clock::duration::zero(),
                                           std::chrono::milliseconds(1));
      }
      {
        std::lock_guard<std::mutex> lock(r.M);
        holdStats& s = r.Stats[d.Dest];
        ++s.SynAcks;
        s.HoldsMs.push_back(std::chrono::duration<double, std::milli>(sent - d.Arrived).count());
        s.LastSeen = std::max(s.LastSeen, seconds(sent));
      }
      due.pop();
    }
    // What the device queued is seen through the packet socket.
    if ((p[0].revents & POLLIN) != 0) {
      unsigned char drop[2048];
      while (::read(r.Tun.N, drop, sizeof drop) > 0) {
      }
    }
    if ((p[3].revents & (POLLIN | POLLERR)) == 0) continue;
    for (;;) {
      unsigned char buf[2048];
      char control[256];
      sockaddr_ll from{};
      iovec iov{buf, sizeof buf};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(r.Tap.N, &msg, MSG_DONTWAIT);
      if (n <= 0) break;
      if (from.sll_pkttype != PACKET_OUTGOING) continue;  // the answers, written to the device
      clock::time_point now = clock::now();
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        auto wall = std::chrono::system_clock::now().time_since_epoch();
        auto since = wall - (std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec));
        if (since > clock::duration::zero() && since < std::chrono::seconds(1))
          now -= std::chrono::duration_cast<clock::duration>(since);
      }
      if (static_cast<std::size_t>(n) < 40 || (buf[0] >> 4) != 4) continue;
      const auto* ip = reinterpret_cast<const iphdr*>(buf);
      std::size_t hl = static_cast<std::size_t>(ip->ihl) * 4;
      if (ip->protocol != IPPROTO_TCP || static_cast<std::size_t>(n) < hl + 20) continue;
      const auto* tcp = reinterpret_cast<const tcphdr*>(buf + hl);
      std::uint8_t flags = buf[hl + 13];
      char a[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &ip->daddr, a, sizeof a);
      std::string dest = a;
      {
        std::lock_guard<std::mutex> lock(r.M);
        holdStats& s = r.Stats[dest];
        // A destination is in flight from its first SYN to its last SYN or
        // answer; what follows an answer (the handshake's end, the close)
        // may reach the device after the probe's next SYN.
        if ((flags & synFlag) != 0 && (flags & ackFlag) == 0) {
          if (s.Syns++ == 0) s.FirstSyn = seconds(now);
          s.LastSeen = std::max(s.LastSeen, seconds(now));
        }
      }
      std::size_t payload = static_cast<std::size_t>(n) - hl - static_cast<std::size_t>(tcp->doff) * 4;
      if ((flags & synFlag) != 0 && (flags & ackFlag) == 0) {
        auto it = r.Delays.find(ip->daddr);
        if (it == r.Delays.end()) continue;  // silent
        // Maximum segment size 1460.
        std::string mss("\x02\x04\x05\xb4", 4);
        std::uint32_t isn = ntohl(tcp->seq) ^ 0x5a5a5a5au;
        due.push({now + it->second, now,
                  segment(ip->daddr, ip->saddr, tcp->dest, tcp->source, isn, ntohl(tcp->seq) + 1, synFlag | ackFlag, mss),
                  dest});
      } else if ((flags & finFlag) != 0) {
        std::uint32_t ackNo = ntohl(tcp->seq) + static_cast<std::uint32_t>(payload) + 1;
        std::string rst = segment(ip->daddr, ip->saddr, tcp->dest, tcp->source, ntohl(tcp->ack_seq), ackNo,
                                  rstFlag | ackFlag, "");
        (void)::write(r.Tun.N, rst.data(), rst.size());
      }
    }
  }
}

}  // namespace

std::shared_ptr<responder> startResponder(const lab& l, const std::string& prefix,
                                          const std::map<std::string, double>& delayMs) {
  auto r = std::make_shared<responder>();
  for (const auto& [addr, ms] : delayMs) {
    in_addr a{};
    if (::inet_pton(AF_INET, addr.c_str(), &a) != 1) return nullptr;
    r->Delays[a.s_addr] = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double, std::milli>(ms));
  }
  static std::atomic<int> serial{0};
  std::string dev = "zd" + std::to_string(serial.fetch_add(1));
  inNamespace(l.S, [&] {
    zguard::fd t(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
    if (!t) return;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, dev.c_str(), IFNAMSIZ - 1);
    if (::ioctl(t.N, TUNSETIFF, &ifr) != 0) return;
    r->Tun = std::move(t);
  });
  if (!r->Tun || !r->Thread.Stop) return nullptr;
  // S forwards what comes for the prefix to the device, and the answers
  // back to P. The packet socket is bound once the device is up (bound to
  // a device that is down, it reports the network down).
  if (!l.S.ip("link set " + dev + " up") || !l.S.ip("route add " + prefix + " dev " + dev) ||
      !sh("ip netns exec " + l.S.Name + " sysctl -qw net.ipv4.ip_forward=1"))
    return nullptr;
  inNamespace(l.S, [&] {
    // Every protocol: packets queued to a TUN device do not all match a
    // socket bound to IPv4 alone.
    zguard::fd tap(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL)));
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = static_cast<int>(::if_nametoindex(dev.c_str()));
    int on = 1;
    if (!tap || ::setsockopt(tap.N, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 ||
        ::bind(tap.N, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
      return;
    r->Tap = std::move(tap);
  });
  if (!r->Tap) return nullptr;
  r->Start = clock::now();
  r->Thread.Loop = std::thread([p = r.get()] { respond(*p); });
  return r;
}

std::map<std::string, holdStats> responderStats(responder& r) {
  std::lock_guard<std::mutex> lock(r.M);
  return r.Stats;
}

int peakInFlight(const std::map<std::string, holdStats>& stats) {
  std::vector<std::pair<double, int>> events;
  for (const auto& [dest, s] : stats) {
    if (s.Syns == 0) continue;
    events.emplace_back(s.FirstSyn, 1);
    events.emplace_back(s.LastSeen, -1);
  }
  // An end before a start at the same moment.
  std::sort(events.begin(), events.end());
  int now = 0, peak = 0;
  for (const auto& e : events) peak = std::max(peak, now += e.second);
  return peak;
}

std::vector<destination> worldList(int n, unsigned seed) {
  struct band {
    double share, low, high;
  } bands[] = {{0.25, 10, 40}, {0.35, 40, 120}, {0.30, 120, 250}, {0.07, 250, 400}, {0.03, -1, -1}};
  std::mt19937 rng(seed);
  std::vector<destination> out;
  out.reserve(static_cast<std::size_t>(n));
  double upTo = 0;
  std::size_t b = 0;
  for (int i = 0; i < n; ++i) {
    while (b + 1 < std::size(bands) && i >= static_cast<int>(std::lround((upTo + bands[b].share) * n))) upTo += bands[b++].share;
    destination d;
    d.Address = "20.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    if (bands[b].low > 0) {
      std::uniform_int_distribution<int> steps(static_cast<int>(bands[b].low * 100), static_cast<int>(bands[b].high * 100));
      d.DelayMs = steps(rng) / 100.0;
    }
    out.push_back(d);
  }
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

std::map<std::string, double> delays(const std::vector<destination>& world) {
  std::map<std::string, double> m;
  for (const auto& d : world)
    if (d.DelayMs > 0) m[d.Address] = d.DelayMs;
  return m;
}

// ---- DNS servers ----------------------------------------------------------

struct dnsServer {
  zguard::fd Sock, Other;
  std::map<std::string, std::string> Table;
  std::atomic<dnsMode> Mode{dnsMode::good};
  std::atomic<int> Queries{0};
  std::atomic<int> DelayMs{0};
  stoppable Thread;  // last: stopped first
};

namespace {

std::string u16(unsigned v) { return {static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)}; }

// The dotted name of an uncompressed question name; empty if malformed.
std::string dotted(const unsigned char* p, std::size_t n, std::size_t& at) {
  std::string out;
  while (at < n && p[at] != 0) {
    std::size_t len = p[at];
    if (len > 63 || at + 1 + len > n) return "";
    if (!out.empty()) out.push_back('.');
    for (std::size_t i = 0; i < len; ++i) out.push_back(static_cast<char>(std::tolower(p[at + 1 + i])));
    at += 1 + len;
  }
  ++at;
  return out;
}

// A reply held back for the server's delay.
struct heldReply {
  clock::time_point Due;
  std::string Bytes;
  sockaddr_in To{};
  int Out = -1;
};

void serveDns(dnsServer& d) {
  zguard::fd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!timer) return;
  std::deque<heldReply> held;  // in the order they are due: one delay at a time
  for (;;) {
    itimerspec due{};
    if (!held.empty()) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(held.front().Due.time_since_epoch()).count();
      due.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
      due.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
      if (due.it_value.tv_sec == 0 && due.it_value.tv_nsec == 0) due.it_value.tv_nsec = 1;
    }
    (void)::timerfd_settime(timer.N, TFD_TIMER_ABSTIME, &due, nullptr);
    pollfd p[3] = {{d.Sock.N, POLLIN, 0}, {d.Thread.Stop.N, POLLIN, 0}, {timer.N, POLLIN, 0}};
    if (zio::waitUntil(p, 3, std::nullopt) < 0) return;
    if ((p[1].revents & POLLIN) != 0) return;
    while (!held.empty() && held.front().Due <= clock::now()) {
      const heldReply& h = held.front();
      (void)::sendto(h.Out, h.Bytes.data(), h.Bytes.size(), 0, reinterpret_cast<const sockaddr*>(&h.To), sizeof h.To);
      held.pop_front();
    }
    if ((p[0].revents & POLLIN) == 0) continue;
    unsigned char q[1500];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(d.Sock.N, q, sizeof q, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 17) continue;
    ++d.Queries;
    std::size_t at = 12;
    std::string name = dotted(q, static_cast<std::size_t>(n), at);
    if (name.empty() || at + 4 > static_cast<std::size_t>(n)) continue;
    std::string question(reinterpret_cast<const char*>(q + 12), at + 4 - 12);
    dnsMode mode = d.Mode.load();
    if (mode == dnsMode::silent) continue;
    unsigned id = static_cast<unsigned>((q[0] << 8) | q[1]);
    if (mode == dnsMode::wrongId) id ^= 0x0101;
    auto it = d.Table.find(name);
    // A truncated reply holds no records (the answer did not fit), or the
    // A record that did.
    bool hasA = it != d.Table.end() && mode != dnsMode::noRecord && mode != dnsMode::truncated && q[at] == 0 &&
                q[at + 1] == 1;
    bool cut = mode == dnsMode::truncated || mode == dnsMode::truncatedWithRecord;
    unsigned flags = 0x8180 | (cut ? 0x0200 : 0);
    // A server that does not know EDNS: a format error for a query with
    // additional records.
    if (mode == dnsMode::formatErrorForEdns && (q[10] != 0 || q[11] != 0)) {
      hasA = false;
      flags = 0x8181;
    }
    std::string reply = u16(id) + u16(flags) + u16(1) + u16(hasA ? 1 : 0) + u16(0) + u16(0);
    if (mode == dnsMode::otherQuestion) {
      std::string other = question;
      other[1] = other[1] == 'x' ? 'y' : 'x';  // the first letter of the name
      reply += other;
    } else {
      reply += question;
    }
    if (hasA) {
      in_addr a{};
      ::inet_pton(AF_INET, it->second.c_str(), &a);
      reply += std::string("\xC0\x0C", 2) + u16(1) + u16(1) + std::string("\0\0\0\x3c", 4) + u16(4) +
               std::string(reinterpret_cast<const char*>(&a), 4);
    }
    if (mode == dnsMode::cutShort) reply.resize(reply.size() - 3);
    int out = mode == dnsMode::wrongSource ? d.Other.N : d.Sock.N;
    if (int ms = d.DelayMs.load(); ms > 0) {
      held.push_back({clock::now() + std::chrono::milliseconds(ms), reply, from, out});
      continue;
    }
    (void)::sendto(out, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), len);
  }
}

zguard::fd udpIn(const netns& ns, const std::string& addr, std::uint16_t port) {
  zguard::fd s = socketIn(ns, AF_INET, SOCK_DGRAM);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  if (!s || ::bind(s.N, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return zguard::fd();
  return s;
}

}  // namespace

std::shared_ptr<dnsServer> startDns(const netns& ns, const std::string& addr,
                                    const std::map<std::string, std::string>& table, const std::string& otherSource) {
  auto d = std::make_shared<dnsServer>();
  d->Table = table;
  d->Sock = udpIn(ns, addr, 53);
  if (!otherSource.empty()) d->Other = udpIn(ns, otherSource, 53);
  if (!d->Sock || !d->Thread.Stop || (!otherSource.empty() && !d->Other)) return nullptr;
  d->Thread.Loop = std::thread([p = d.get()] { serveDns(*p); });
  return d;
}

void setMode(dnsServer& d, dnsMode m) { d.Mode = m; }
void setDelay(dnsServer& d, int ms) { d.DelayMs = ms; }
int queriesSeen(dnsServer& d) { return d.Queries.load(); }

}  // namespace zlab
