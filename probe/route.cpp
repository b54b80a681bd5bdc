// Route discovery: the interface whose address the system picks as the
// source for the default IPv4 route, when it is a physical one.
#include "route.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "address.h"
#include "bind.h"
#include "guard.h"
#include "interfaces.h"

namespace zprobe {

int route() {
  zguard::fd sock(openSocket(SOCK_DGRAM));
  if (!sock) return 0;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr.s_addr = htonl(0xC0000201u);  // 192.0.2.1, documentation range
  // Connecting a datagram socket sends nothing; it only picks the route
  // and the source address.
  if (::connect(sock.N, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return 0;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(sock.N, reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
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
