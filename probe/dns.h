// The probe's own name lookups, as pure functions over bytes: the DNS query
// for a name's IPv4 addresses and the checks of a reply (used by the DNS
// client of the Linux build), the nameserver lines of a resolver file, and
// what one reply of the macOS resolver service means. No sockets here.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "probe.h"

namespace zprobe::dns {

// The A query (class IN, recursion desired) for `name`, a host that passed
// validName, with query id `id`.
std::string query(std::uint16_t id, std::string_view name);

enum class verdict {
  ignore,  // not the reply to this query: wrong id, not a response, another
           // question, cut short or malformed; the wait goes on
  failed,  // this server's reply, but no address: an error code, the
           // truncation flag, no A record for the name; ask the next server
  answer,  // the name's first A record, after the CNAMEs inside the reply
};
struct reply {
  verdict Verdict = verdict::ignore;
  std::optional<ipAddress> First;  // with `answer`
};
// Reads a datagram that came from the server's address and port (the caller
// checks the source).
reply readReply(std::string_view packet, std::uint16_t id, std::string_view name);

// The IPv4 addresses of the `nameserver` lines of a resolver file
// (resolv.conf syntax: keyword, blanks, address; `#` and `;` start
// comments), in file order, at most maxServers; other lines are skipped.
inline constexpr std::size_t maxServers = 3;
std::vector<ipAddress> nameservers(std::string_view text);

// One reply of the macOS resolver service (DNSServiceGetAddrInfo's
// callback): its error code, flags and address.
inline constexpr std::uint32_t serviceFlagAdd = 0x2;  // kDNSServiceFlagsAdd
struct serviceStep {
  bool Done = false;               // nothing more to wait for
  std::optional<ipAddress> First;  // the answer, when done with one
};
serviceStep serviceReply(std::int32_t error, std::uint32_t flags, const sockaddr* address);
// Whether a query scoped to the interface that ended so goes on to the
// system resolver: when the service replied with an error (which is also
// what an interface without resolvers of its own gets), not when it gave an
// address or no reply in time.
bool askSystemNext(const serviceStep& scoped);

}  // namespace zprobe::dns
