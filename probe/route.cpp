// Route discovery: the interface whose address the system picks as the
// source for the default IPv4 route, when it is a physical one.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "guard.h"
#include "probe.h"

namespace zprobe {
namespace {

ipAddress fromSockaddr(const sockaddr* sa) {
  ipAddress a;
  if (sa == nullptr) return a;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    a.Family = AF_INET;
    std::memcpy(a.Bytes.data(), &in->sin_addr, 4);
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    a.Family = AF_INET6;
    std::memcpy(a.Bytes.data(), &in6->sin6_addr, 16);
  }
  return a;
}

bool isMapped(const ipAddress& a) {
  static constexpr std::uint8_t head[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return a.Family == AF_INET6 && std::memcmp(a.Bytes.data(), head, 12) == 0;
}

}  // namespace

ipAddress ipv4(std::uint32_t hostOrder) {
  ipAddress a;
  a.Family = AF_INET;
  a.Bytes[0] = static_cast<std::uint8_t>(hostOrder >> 24);
  a.Bytes[1] = static_cast<std::uint8_t>(hostOrder >> 16);
  a.Bytes[2] = static_cast<std::uint8_t>(hostOrder >> 8);
  a.Bytes[3] = static_cast<std::uint8_t>(hostOrder);
  return a;
}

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

std::optional<std::vector<netif>> interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  zguard::defer release([list] { ::freeifaddrs(list); });
  // getifaddrs gives one entry per address; gather them per interface name,
  // in the order the names first appear.
  std::vector<netif> out;
  for (const ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
    if (e->ifa_name == nullptr) continue;
    netif* n = nullptr;
    for (netif& have : out)
      if (have.Name == e->ifa_name) n = &have;
    if (n == nullptr) {
      n = &out.emplace_back();
      n->Name = e->ifa_name;
      n->Index = static_cast<int>(::if_nametoindex(e->ifa_name));
      n->Flags = e->ifa_flags;
    }
    if (e->ifa_addr == nullptr) continue;
    if (auto hw = linkAddress(e->ifa_addr)) {
      n->Hardware = *hw;
      continue;
    }
    n->Addresses.push_back(fromSockaddr(e->ifa_addr));
  }
  return out;
}

bool enNumber(std::string_view rest) {
  if (rest.empty()) return false;
  std::uint64_t value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return false;
  }
  return true;
}

bool physical(const netif& n) {
  std::string_view name = n.Name;
  return name.substr(0, 2) == "en" && n.Hardware.size() == 6 && enNumber(name.substr(2));
}

bool usable(const netif* n) {
  if (n == nullptr || n->Index <= 0) return false;
  if ((n->Flags & IFF_UP) == 0) return false;
  if ((n->Flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) != 0) return false;
  return physical(*n);
}

int route() {
  zguard::fd sock(openSocket(SOCK_DGRAM));
  if (!sock) return 0;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr.s_addr = htonl(0xC0000201u);  // 192.0.2.1, documentation range
  // Connecting a datagram socket sends nothing; it only picks the route
  // and the source address.
  if (::connect(sock.n, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return 0;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(sock.n, reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
  ipAddress source = fromSockaddr(reinterpret_cast<const sockaddr*>(&local));
  if (source.Family != AF_INET) return 0;
  auto list = interfaces();
  if (!list) return 0;
  for (const netif& n : *list) {
    for (const ipAddress& a : n.Addresses)
      if (sameAddress(a, source) && usable(&n)) return n.Index;
  }
  return 0;
}

}  // namespace zprobe
