// macOS: hardware addresses from the AF_LINK entries of getifaddrs.
#include <net/if_dl.h>
#include <sys/socket.h>

#include "hardware.h"

namespace zprobe {

std::optional<std::string> linkAddress(const void* sa) {
  const auto* dl = static_cast<const sockaddr_dl*>(sa);
  if (dl->sdl_family != AF_LINK) return std::nullopt;
  return std::string(LLADDR(dl), dl->sdl_alen);
}

}  // namespace zprobe
