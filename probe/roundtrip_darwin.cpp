// macOS: reading a SYN's fate with TCP_CONNECTION_INFO. While the connect
// is in progress its retransmission timeout is the SYN's own (a second, or
// less when the route has a round trip cached); it counts no retransmitted
// SYN, so an opened connection adds nothing and the time alone decides.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "roundtrip.h"

namespace zprobe {

synReading readSynSent(int fd) {
  tcp_connection_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_CONNECTION_INFO, &info, &len) != 0 || len < sizeof info) return {};
  return darwinSynSent(info.tcpi_state, info.tcpi_rto, info.tcpi_flags);
}

void readOpened(int, synReading&) {}

}  // namespace zprobe
