// IP addresses: parsing, comparison, the IPv4-mapped form.
#include "address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace zprobe {
namespace {

bool isMapped(const ipAddress& a) {
  // The mapped form ::ffff:a.b.c.d: ten zero bytes, two of 0xFF, and the IPv4 address in bytes 12
  // to 15.
  static constexpr std::uint8_t head[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return a.Family == AF_INET6 && std::memcmp(a.Bytes.data(), head, 12) == 0;
}

}  // namespace

ipAddress fromSockaddr(const sockaddr* sa) {
  ipAddress a;
  if (sa == nullptr) return a;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    a.Family = AF_INET;
    // sin_addr is in network order, so the first octet lands in Bytes[0], as in ipv4.
    std::memcpy(a.Bytes.data(), &in->sin_addr, 4);
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    a.Family = AF_INET6;
    std::memcpy(a.Bytes.data(), &in6->sin6_addr, 16);
  }
  return a;
}

// Shifts rather than a copy, so the result doesn't depend on the machine's byte order: 0x7F000001
// gives 127, 0, 0, 1.
ipAddress ipv4(std::uint32_t hostOrder) {
  ipAddress a;
  a.Family = AF_INET;
  a.Bytes[0] = static_cast<std::uint8_t>(hostOrder >> 24);
  a.Bytes[1] = static_cast<std::uint8_t>(hostOrder >> 16);
  a.Bytes[2] = static_cast<std::uint8_t>(hostOrder >> 8);
  a.Bytes[3] = static_cast<std::uint8_t>(hostOrder);
  return a;
}

// The text must be one whole address, since inet_pton gives 1 only then; IPv4 is tried first.
std::optional<ipAddress> parseIP(const char* text) {
  ipAddress a;
  if (::inet_pton(AF_INET, text, a.Bytes.data()) == 1) {
    a.Family = AF_INET;
    return a;
  }
  if (::inet_pton(AF_INET6, text, a.Bytes.data()) == 1) {
    a.Family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

ipAddress unmapped(const ipAddress& a) {
  if (!isMapped(a)) return a;
  ipAddress v4;
  v4.Family = AF_INET;
  std::memcpy(v4.Bytes.data(), a.Bytes.data() + 12, 4);
  return v4;
}

bool sameAddress(const ipAddress& a, const ipAddress& b) {
  ipAddress x = unmapped(a), y = unmapped(b);
  if (x.Family == 0 || x.Family != y.Family) return false;
  return std::memcmp(x.Bytes.data(), y.Bytes.data(), x.Family == AF_INET ? 4 : 16) == 0;
}

}  // namespace zprobe
