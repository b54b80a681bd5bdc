// The probe: route discovery, target admission and latency measurement.
//
// `probe route` prints the index of the physical interface that carries the
// default IPv4 route; `probe measure` reads a request on standard input and
// prints, for each admitted target ID, a TCP connect time in milliseconds or
// null. Everything here is plain records and free functions; failures are
// values.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"

namespace zprobe {

using clock = std::chrono::steady_clock;

// ---- request ------------------------------------------------------------

struct endpoint {
  std::string ID;
  std::string Host;
  std::int64_t Port = 0;
};
constexpr auto fields(const endpoint*) {
  return std::array{zjson::member<&endpoint::ID>("id"), zjson::member<&endpoint::Host>("host"),
                    zjson::member<&endpoint::Port>("port")};
}

// How many targets are measured at once when the request does not say.
inline constexpr std::int64_t defaultWorkers = 3;
// The most a request may ask for: 64 workers hold at most 64 sockets, well
// under the 256 descriptors a process gets by default on macOS; fewer run
// when the descriptors left cannot serve them all (descriptors.h).
inline constexpr std::int64_t maxWorkers = 64;

struct request {
  std::int64_t Index = 0;
  std::vector<endpoint> Targets;
  // Absent or null: the default. Anything outside 1 to maxWorkers rejects
  // the request.
  std::int64_t Workers = defaultWorkers;
};
constexpr auto fields(const request*) {
  return std::array{zjson::member<&request::Index>("index"),
                    zjson::member<&request::Targets>("targets"),
                    zjson::member<&request::Workers>("workers")};
}

// Input beyond this many bytes rejects the request; so do more entries.
inline constexpr std::size_t maxInput = 262144;
inline constexpr std::size_t maxTargets = 500;
inline constexpr std::size_t maxIDLength = 128;
inline constexpr auto overallLimit = std::chrono::seconds(30);
inline constexpr auto budgetLimit = std::chrono::seconds(3);
inline constexpr int maxAttempts = 3;

// ID -> milliseconds, or null (empty). std::map orders std::string keys by
// unsigned byte comparison, which is the order the output needs.
using resultMap = std::map<std::string, std::optional<std::int64_t>>;

// The moment after which no measuring goes on. Nothing cancels it early;
// every wait derived from it is bounded by End.
struct deadline {
  clock::time_point End;
};
deadline makeDeadline(clock::time_point now, clock::duration limit);

// ---- interfaces ---------------------------------------------------------

// An IP address: Family is AF_INET (first 4 bytes used) or AF_INET6, or 0
// for an address of another kind.
struct ipAddress {
  int Family = 0;
  std::array<std::uint8_t, 16> Bytes{};
};
ipAddress ipv4(std::uint32_t hostOrder);
std::optional<ipAddress> parseIP(const char* text);  // for tests and tables
// Equality of IP addresses, an IPv4 address equal to its IPv4-mapped IPv6
// form. Non-IP addresses equal nothing.
bool sameAddress(const ipAddress& a, const ipAddress& b);
// An IPv4-mapped IPv6 address in plain IPv4 form; others unchanged.
ipAddress unmapped(const ipAddress& a);

struct netif {
  int Index = 0;
  std::string Name;
  std::string Hardware;  // link-layer address bytes
  unsigned Flags = 0;    // IFF_UP, IFF_LOOPBACK, IFF_POINTOPOINT, ...
  std::vector<ipAddress> Addresses;
};

// The system's interface list, in its order; empty optional on failure.
std::optional<std::vector<netif>> interfaces();

// The rest of an interface name after "en": one or more ASCII digits,
// nothing else, value within 32 bits.
bool enNumber(std::string_view rest);

// An Ethernet or Wi-Fi interface: named en<number>, 6-byte hardware address.
bool physical(const netif& n);
bool usable(const netif* n);

// Binding a socket to an interface (bind_linux.cpp, bind_darwin.cpp).
// Sends a socket's traffic out of the interface with that index whatever
// the routing table prefers; 0 or the errno value.
int bind(int fd, int index);
// An IPv4 socket, close-on-exec and non-blocking; -1 on failure.
int openSocket(int type);

// When `sa` is the link-layer entry of an interface, its hardware address
// (hardware_linux.cpp, hardware_darwin.cpp).
std::optional<std::string> linkAddress(const void* sa);

int route();

// ---- admission ----------------------------------------------------------

bool validName(std::string_view host);
bool isPublic(const ipAddress& a);  // `public` is a keyword

// ---- measurement --------------------------------------------------------

// Whole milliseconds, an exact half rounding up, at least 1.
std::int64_t roundMillis(clock::duration d);
std::optional<std::int64_t> median(std::vector<std::int64_t> samples);

// What the system's address parser (inet_aton, which the resolver also
// applies to a host before it asks anyone) reads in a host text: nothing,
// or an IPv4 address, with whether the text is exactly that address in
// canonical dotted decimal. 010.0.0.1 (octal: 8.0.0.1), 1.1 (1.0.0.1),
// 0x7f.1 and 167772161 are addresses, but not canonical ones.
struct numericHost {
  ipAddress Address;
  bool Canonical = false;
};
std::optional<numericHost> numericForm(const std::string& host);

// Who answers names for the measured interface: its own resolver, asked
// over that interface, where the machine gives it one; otherwise the
// system resolver. Made once per run, before the workers start, from the
// machine's configuration only (never from the request); its settings are
// read-only after, its cache and server records are shared by the workers.
struct nameCache;      // names.h: each distinct name looked up once per run
struct serverRecords;  // resolve_linux.cpp: which servers answered, how fast
struct nameService {
  int Index = 0;  // the measured interface
  // Linux: the interface's own servers, from the file named after it in
  // the resolver directory; empty: the system resolver.
  std::vector<ipAddress> Servers;
  std::shared_ptr<nameCache> Cache;
  std::shared_ptr<serverRecords> Records;  // Linux, with Servers
};
// Platform part (resolve_linux.cpp, resolve_darwin.cpp). `dir` is the
// resolver directory fixed when the probe is built (Linux only).
nameService nameServiceFor(const netif& n, std::string_view dir);
// One lookup's outcome: the first IPv4 address of a name, or none; Final
// when that holds for the rest of the run (an answer, or every server's
// reply without one), not when the budget ended first.
struct lookupResult {
  std::optional<ipAddress> First;
  bool Final = false;
};
// Asks the resolver, given up when `end` comes; platform part.
lookupResult resolveName(const nameService& s, const std::string& host, clock::time_point end);

// A canonical dotted-decimal literal is its own answer; any other text that
// the address parser reads as an address has no answer and is never
// resolved; names go to `resolveName`, once per run for each name (the
// cache). The first address of the answer.
std::optional<ipAddress> resolveFirst(const nameService& s, const std::string& host, clock::time_point end);

// One TCP connect to addr:port through interface `index`, given up at
// `limit`; the elapsed time when it opened in one round trip (roundtrip.h).
// A SYN that gets no answer within its retransmission timeout is followed
// by a fresh SYN from a new socket, timed anew, while `limit` allows.
std::optional<clock::duration> connectOnce(const ipAddress& addr, std::uint16_t port, int index,
                                           clock::time_point limit);

std::optional<std::int64_t> measure(const deadline& overall, const endpoint& target,
                                    const nameService& names);
// `resolverDir`: as for nameServiceFor.
resultMap run(const deadline& overall, const request& req, std::string_view resolverDir);

// Reads the request from `fd` and runs it; empty when the program is to end
// without output.
std::optional<resultMap> measureCommand(int fd, std::string_view resolverDir);

// ---- refusals -----------------------------------------------------------

// Why a whole request is refused (the program then ends without output);
// each has a stable word in the system log.
enum class refusal {
  command,        // not exactly one argument, "route" or "measure"
  requestRead,    // standard input could not be read
  requestSize,    // more than maxInput bytes
  requestJson,    // not one JSON document
  requestType,    // a member of the wrong JSON type
  requestNumber,  // an integer member with a fraction, an exponent, or out of range
  targetsCount,   // more than maxTargets entries
  workersRange,   // workers outside 1 to maxWorkers
};
std::string_view word(refusal r);
// The refusal for a request that did not decode.
refusal decodeRefusal(zjson::failure f);
// Starts the probe's log (identity "zavlen-probe", facility user) on the
// given socket (Linux).
void startLog(const char* path);
// Writes the refusal's line in the system log; nothing to return.
std::nullopt_t refused(refusal r);

// ---- output -------------------------------------------------------------

std::string formatResult(const resultMap& m);
std::string formatIndex(std::int64_t index);
// How long the output may wait for a reader that takes it late.
inline constexpr auto outputLimit = std::chrono::seconds(10);
// Writes the whole text, however many writes that takes; true when all of
// it went out. A non-blocking descriptor that cannot take more is waited
// for until `limit` has passed; a reader that has gone ends it at once.
// The probe does not look at the outcome.
bool writeOut(int fd, const std::string& text, clock::duration limit = outputLimit);

int probeMain(int argc, char** argv, int in, int out, std::string_view resolverDir);

}  // namespace zprobe
