// The interface list, from getifaddrs, and the tests of an interface.
#include "interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <cstdint>

#include "guard.h"
#include "hardware.h"

namespace zprobe {

std::optional<std::vector<netif>> interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  zguard::defer release([list] { ::freeifaddrs(list); });
  // getifaddrs gives one entry per address; gather them per interface name,
  // in the order the names first appear.
  std::vector<netif> out;
  // An entry without an address still creates its interface, so one that has no addresses is
  // listed too.
  for (const ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
    if (e->ifa_name == nullptr) continue;
    // Looked up anew for each entry: emplace_back may move the elements, so a pointer from an
    // earlier round could dangle.
    netif* n = nullptr;
    for (netif& have : out)
      if (have.Name == e->ifa_name) n = &have;
    if (n == nullptr) {
      n = &out.emplace_back();
      n->Name = e->ifa_name;
      // 0 when the name no longer has an index; usable refuses that.
      n->Index = static_cast<int>(::if_nametoindex(e->ifa_name));
      n->Flags = e->ifa_flags;
    }
    if (e->ifa_addr == nullptr) continue;
    // A link-layer entry fills Hardware and stays out of Addresses.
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
    // Tested after each digit, so value is below 2^32 before it is multiplied and cannot overflow:
    // 4294967295 passes, 4294967296 doesn't.
    if (value > 0xFFFFFFFFull) return false;
  }
  return true;
}

bool physical(const netif& n) {
  std::string_view name = n.Name;
  // The prefix test comes first because substr(2) throws on a shorter name. "en0" passes; "en" and
  // "enp3s0" don't.
  return name.substr(0, 2) == "en" && n.Hardware.size() == 6 && enNumber(name.substr(2));
}

bool usable(const netif* n) {
  if (n == nullptr || n->Index <= 0) return false;
  if ((n->Flags & IFF_UP) == 0) return false;
  if ((n->Flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) != 0) return false;
  return physical(*n);
}

}  // namespace zprobe
