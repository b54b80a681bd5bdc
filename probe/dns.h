// The probe's own name lookups, as pure functions over bytes: the DNS query
// for a name's IPv4 addresses and the checks of a reply, the TCP framing and
// the plan of a lookup (used by the DNS client of the Linux build), the
// nameserver lines of a resolver file, and what the macOS resolver service's
// callbacks mean. No sockets here.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "address.h"
#include "request.h"

namespace zprobe::dns {

// The A query (class IN, recursion desired) for `name`, a host that passed
// validName, with query id `id`; with `edns`, an OPT record (RFC 6891) that
// offers replies of up to ednsPayload bytes over UDP, the size that keeps a
// datagram unfragmented on any path (the DNS flag day 2020 figure).
inline constexpr std::uint16_t ednsPayload = 1232;
std::string query(std::uint16_t id, std::string_view name, bool edns = true);

enum class verdict {
  ignore,     // not the reply to this query: wrong id, not a response, another
              // question, cut short or malformed; the wait goes on
  failed,     // this server's reply, but no address: an error code, no A
              // record for the name; ask the next server
  truncated,  // this server's reply with the truncation flag: the whole
              // answer comes over TCP; `First` holds an address the reply
              // carries complete, if any, for when TCP gives nothing
  noEdns,     // a format error or "not implemented" reply to a query with an
              // OPT record: a server that does not know EDNS, asked again
              // without it
  answer,     // the name's first A record, after the CNAMEs inside the reply
};
struct reply {
  verdict Verdict = verdict::ignore;
  std::optional<ipAddress> First;  // with `answer`, and `truncated` maybe
};
// Reads a datagram that came from the server's address and port (the caller
// checks the source), or a message read from a TCP connection to it.
reply readReply(std::string_view packet, std::uint16_t id, std::string_view name);

// DNS over TCP (RFC 1035 4.2.2, RFC 7766): each message goes with its length
// in two bytes ahead of it.
std::string framed(std::string_view message);
// The length a TCP stream announces for its first message, once its first
// two bytes are there.
std::optional<std::size_t> framedLength(std::string_view stream);

// ---- the plan of one lookup ------------------------------------------------
//
// The servers are asked one after another on one socket, each reply counted
// from whichever server it comes, so that moving on to the next server never
// loses a slow one's answer. A server that gives no reply is asked again,
// each time after twice the wait before, as long as the budget lasts.

// The wait after the first query to a server before the next server (or,
// with one server, the same again) is asked, where nothing is known of the
// server; a server that answered before gets twice its last round trip, but
// not less than this and not more than maxFirstGap.
inline constexpr auto firstGap = std::chrono::milliseconds(250);
inline constexpr auto maxFirstGap = std::chrono::milliseconds(1000);
// The wait after a server's attempt `attempt` (0 for its first query).
clock::duration gapAfter(int attempt, std::optional<clock::duration> lastRoundTrip);
// The order in which the servers (file order) are asked: those that stayed
// silent in an earlier lookup of the run after those that did not, each
// group in file order.
std::vector<std::size_t> askOrder(const std::vector<bool>& silentBefore);

// The IPv4 addresses of the `nameserver` lines of a resolver file
// (resolv.conf syntax: keyword, blanks, address; `#` and `;` start
// comments), in file order, at most maxServers; other lines are skipped.
inline constexpr std::size_t maxServers = 3;
std::vector<ipAddress> nameservers(std::string_view text);

// The macOS resolver service (DNSServiceGetAddrInfo): what one callback, or
// the call itself, means for the lookup. The query asks for intermediate
// results, so that a negative answer (no such name, no A record, an
// interface without a resolver of its own) is delivered as an error callback
// instead of leaving the question suspended and silent.
inline constexpr std::uint32_t serviceFlagAdd = 0x2;                   // kDNSServiceFlagsAdd
inline constexpr std::uint32_t serviceFlagReturnIntermediates = 0x1000;  // kDNSServiceFlagsReturnIntermediates
inline constexpr std::int32_t serviceNoSuchRecord = -65554;            // kDNSServiceErr_NoSuchRecord
enum class serviceAction {
  wait,      // nothing yet: an address removed, 0.0.0.0, IPv6, no address
  answer,    // the first IPv4 address
  fallBack,  // the service has no answer here: an error callback, or the
             // call failed at once; the system resolver is next (for a scoped
             // query) with what is left of the budget
};
struct serviceStep {
  serviceAction Action = serviceAction::wait;
  std::optional<ipAddress> First;  // with `answer`
};
serviceStep serviceReply(std::int32_t error, std::uint32_t flags, const sockaddr* address);
// The result of the call that starts a query (DNSServiceGetAddrInfo) or
// processes its replies (DNSServiceProcessResult): 0 is no decision.
serviceStep serviceCall(std::int32_t error);
// A recorded sequence of callbacks folded as the lookup does: the first
// step that is not `wait` decides.
struct serviceCallback {
  std::int32_t Error = 0;
  std::uint32_t Flags = 0;
  const sockaddr* Address = nullptr;
};
serviceStep serviceDecide(std::int32_t callError, const std::vector<serviceCallback>& callbacks);

}  // namespace zprobe::dns
