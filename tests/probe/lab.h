// A network lab for the probe's end-to-end tests: network namespaces made by
// the test itself, joined only to each other (no link to the host, so no
// packet leaves the machine), sockets opened inside them, the real probe
// binary run inside them, and a capture of what the probe sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "guard.h"

namespace zlab {

using clock = std::chrono::steady_clock;

// Empty when namespaces can be made here; otherwise why not.
std::string unavailable();
// In a GoogleTest test: skips it where namespaces cannot be made.
#define NEED_LAB()                                                                 \
  do {                                                                             \
    static const std::string why = zlab::unavailable();                            \
    if (!why.empty()) GTEST_SKIP() << "network namespace tests skipped: " << why; \
  } while (0)

// Runs a shell command; true when it exits with status 0. Output is shown
// only when it fails.
bool sh(const std::string& cmd);
// Runs a command and returns its standard output.
std::string commandOutput(const std::string& cmd);

// A network namespace, removed (with its /etc/netns files) when it goes.
struct netns {
  std::string Name;
  netns();
  netns(const netns&) = delete;
  netns& operator=(const netns&) = delete;
  ~netns();
  // `ip -n NAME args`
  bool ip(const std::string& args) const;
  // Puts a file under /etc/netns/NAME, which `ip netns exec` mounts over
  // the one in /etc (resolv.conf, hosts).
  void etcFile(const std::string& name, const std::string& content) const;
  // The resolver file of interface `dev` that the tests' probe reads in
  // this namespace (the lab's resolver directory, overlaid per namespace).
  void resolverFile(const std::string& dev, const std::string& content) const;
  void removeResolverFile(const std::string& dev) const;
};

int ifIndex(const netns& ns, const std::string& dev);

// A socket opened inside the namespace; it stays there wherever it is used.
zguard::fd socketIn(const netns& ns, int domain, int type, int protocol = 0);
// A TCP listener on addr:port inside the namespace.
zguard::fd listenIn(const netns& ns, const std::string& addr, std::uint16_t port);
// A UDP socket on addr:port that receives and never answers.
zguard::fd swallowIn(const netns& ns, const std::string& addr, std::uint16_t port);
// Connections waiting on a listener, accepted and counted.
int drainAccepts(int listener);

// Every IPv4 packet that the namespace sends, on any interface, recorded
// from the moment the capture is made.
struct capture {
  zguard::fd Fd;
};
capture captureOutgoing(const netns& ns);
struct sent {
  // One per connection attempt: "source port>addr:port" of its SYN. A
  // retransmitted SYN is the same attempt; two attempts to different
  // targets may share a source port.
  std::set<std::string> SynAttempts;
  std::set<std::string> SynTargets;  // "addr:port" of those SYNs
  int DnsQueries = 0;                  // UDP datagrams to port 53
};
sent collect(capture& c);

// The probe in a namespace, its output and how long it took.
struct outcome {
  std::string Out, Err;
  int Status = -1;
  double Seconds = 0;
  long MaxRSSKiB = 0;  // of the process (ip netns exec, then the probe)
  // With `watch`: the most threads and open descriptors seen in samples
  // taken every millisecond while it ran.
  int PeakThreads = 0, PeakFds = 0;
};
std::string probePath();
// `env` adds NAME=value entries to the test's own environment.
// `prefix`: a command that starts the probe inside the namespace
// (prlimit with a limit of its own).
outcome runProbe(const netns* ns, const std::vector<std::string>& args, const std::string& input,
                 const std::vector<std::string>& env = {}, bool watch = false,
                 const std::vector<std::string>& prefix = {});

// A probe namespace P with en0 (1.2.3.10/24) cabled to a server namespace S
// (s0, 1.2.3.4/24). S also holds 8.8.4.4 and 9.9.9.9; P's default route goes
// through S, which forwards nothing, so any other address is silent.
struct lab {
  netns P, S;
  int En0 = 0;
  bool Ready = false;
  // What the probe is started under in P (see runProbe).
  std::vector<std::string> Prefix;
};
void makeLab(lab& l, bool defaultRoute = true);
// Gives P a tunnel that holds the default route (utun3, a TUN device that
// nobody reads, metric 10) and en0 a less preferred default route (metric
// 100), as while a VPN runs: unbound traffic goes into the tunnel.
bool tunnelDefault(const lab& l);

// Packets lost on the way, as on a lossy link: of the IPv4 packets that
// arrive at `dev` in `ns` (from the other end of the cable) `inPercent` are
// dropped, and `outPercent` of those it sends, at random (nftables in that
// namespace, so the sender sees no error, as from a real network).
bool dropOnTheWay(const netns& ns, const std::string& dev, double inPercent, double outPercent);
// Of the connections whose SYNs arrive at `dev` in `ns`, the first, third,
// fifth... lose every SYN (a connection is its source port).
bool dropEveryOtherSyn(const netns& ns, const std::string& dev);

// A request document.
struct target {
  std::string ID, Host;
  std::int64_t Port = 0;
};
// `workers` < 0: no workers member.
std::string requestText(std::int64_t index, const std::vector<target>& targets, std::int64_t workers = -1);

// ---- a world of round trips ---------------------------------------------

// Answers TCP SYNs to the addresses of a prefix routed in S to a TUN device
// (S forwards to it), each after the delay configured for its address, so
// that every destination has its own round trip; addresses without a delay
// stay silent. A FIN is answered with a reset, so that nothing lingers.
// Everything else is ignored.
struct responder;
struct holdStats {
  int Syns = 0, SynAcks = 0;
  double FirstSyn = 0, LastSeen = 0;  // seconds since the responder started: first SYN, last SYN or SYN-ACK
  std::vector<double> HoldsMs;        // actual time each SYN was held
};
std::shared_ptr<responder> startResponder(const lab& l, const std::string& prefix,
                                          const std::map<std::string, double>& delayMs);
// What the responder saw, per destination address.
std::map<std::string, holdStats> responderStats(responder& r);
// The most destinations in flight at once: each from its first SYN to its
// last SYN or SYN-ACK.
int peakInFlight(const std::map<std::string, holdStats>& stats);

// A world-like list of n destinations in 20.0.0.0/16, in shuffled order:
// 25 % with round trips of 10-40 ms, 35 % 40-120, 30 % 120-250, 7 %
// 250-400, 3 % silent (DelayMs < 0); delays in steps of 0.01 ms, the same
// for the same seed.
struct destination {
  std::string Address;
  double DelayMs = -1;
};
std::vector<destination> worldList(int n, unsigned seed);
std::map<std::string, double> delays(const std::vector<destination>& world);

// A DNS server on addr:53 in a namespace, answering A queries from a table
// (a name missing from it: an answer without records), or misbehaving.
// (truncated: the truncation flag and no records; truncatedWithRecord: the
// flag and the A record; nothing answers over TCP. formatErrorForEdns: a
// format error for a query with an OPT record, the answer without.)
enum class dnsMode {
  good, wrongId, wrongSource, otherQuestion, cutShort, truncated, noRecord, silent,
  truncatedWithRecord, formatErrorForEdns
};
struct dnsServer;
// `otherSource`: where wrongSource replies come from (an address of ns).
std::shared_ptr<dnsServer> startDns(const netns& ns, const std::string& addr,
                                    const std::map<std::string, std::string>& table,
                                    const std::string& otherSource = "");
void setMode(dnsServer& d, dnsMode m);
// Every reply from now on sent that many milliseconds after its query came.
void setDelay(dnsServer& d, int ms);
int queriesSeen(dnsServer& d);

}  // namespace zlab

namespace zlab {
// The probe's result object read back: ID -> milliseconds or null. Empty
// when the text is not one compact object followed by a newline.
using results = std::vector<std::pair<std::string, std::optional<std::int64_t>>>;
std::optional<results> parseResults(const std::string& text);
}  // namespace zlab
