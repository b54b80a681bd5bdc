// Linux twin of reading a SYN's fate: TCP_INFO, whose retransmission
// timeout is the SYN's while the connect is in progress, and whose count of
// retransmitted segments counts a SYN sent again.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "roundtrip.h"

namespace zprobe {

synReading readSynSent(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || len < sizeof info) return {};
  return linuxSynSent(info.tcpi_state, info.tcpi_rto);
}

void readOpened(int fd, synReading& syn) {
  tcp_info info{};
  socklen_t len = sizeof info;
  // Unread, the count stays unknown and only the time decides.
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || len < sizeof info) return;
  syn.Retransmits = info.tcpi_total_retrans;
}

}  // namespace zprobe
