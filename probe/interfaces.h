// The system's interface list, each interface with its index, name,
// hardware address, flags and IP addresses, and the tests of an interface
// the probe measures through (physical, usable).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "address.h"

namespace zprobe {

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

}  // namespace zprobe
