// Linux twins of the macOS interface test and socket binding, so that the
// probe runs and is tested here. Hardware addresses come from the AF_PACKET
// entries of getifaddrs; a socket is tied to an interface by index.
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>

#include "probe.h"

namespace zprobe {

bool physical(const netif& n) {
  std::string_view name = n.Name;
  return name.substr(0, 2) == "en" && n.Hardware.size() == 6 && enNumber(name.substr(2));
}

int bind(int fd, int index) {
  // The index form of SO_BINDTODEVICE: route lookups for this socket only
  // consider routes out of that interface, as IP_BOUND_IF does on macOS.
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) != 0) return errno;
  return 0;
}

int openSocket(int type, bool nonBlocking) {
  return ::socket(AF_INET, type | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
}

std::optional<std::string> linkAddress(const void* sa) {
  const auto* ll = static_cast<const sockaddr_ll*>(sa);
  if (ll->sll_family != AF_PACKET) return std::nullopt;
  std::size_t n = ll->sll_halen;
  if (n > sizeof ll->sll_addr) n = sizeof ll->sll_addr;
  return std::string(reinterpret_cast<const char*>(ll->sll_addr), n);
}

}  // namespace zprobe
