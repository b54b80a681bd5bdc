// Linux: hardware addresses from the AF_PACKET entries of getifaddrs.
#include <linux/if_packet.h>
#include <sys/socket.h>

#include "hardware.h"

namespace zprobe {

std::optional<std::string> linkAddress(const void* sa) {
  const auto* ll = static_cast<const sockaddr_ll*>(sa);
  if (ll->sll_family != AF_PACKET) return std::nullopt;
  std::size_t n = ll->sll_halen;
  if (n > sizeof ll->sll_addr) n = sizeof ll->sll_addr;
  return std::string(reinterpret_cast<const char*>(ll->sll_addr), n);
}

}  // namespace zprobe
