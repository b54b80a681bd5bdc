// IP addresses: IPv4 and IPv6 in one record, parsed, compared and taken
// from socket addresses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

struct sockaddr;

namespace zprobe {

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

// The address in a socket address of family AF_INET or AF_INET6; Family 0
// for any other (or none).
ipAddress fromSockaddr(const sockaddr* sa);

}  // namespace zprobe
