// The connection to the controlling application and the two-line handshake.
#include "handshake.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <string_view>

#include "cloexec.h"
#include "digest.h"
#include "io.h"

namespace broker {
namespace {


void setWriteTimeout(int fd, std::chrono::seconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<decltype(tv.tv_sec)>(t.count());
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // error ignored
}

// Why line 2 did not come: the peer closed, the line outgrew the buffer,
// the deadline passed, or another read error.
reason readFailure(zlines::status got, std::chrono::steady_clock::time_point deadline) {
  if (got == zlines::status::end) return reason::handshakeClosed;
  if (got == zlines::status::tooLong) return reason::handshakeTooLong;
  if (std::chrono::steady_clock::now() >= deadline) return reason::handshakeTimeout;
  return reason::handshakeRead;
}

}  // namespace

void shutConnection(int conn) {
  (void)::shutdown(conn, SHUT_RD);
  (void)::shutdown(conn, SHUT_WR);
}

zguard::fd connectLoopback(std::uint16_t port, int latch) {
  zguard::fd s = zcloexec::streamSocket();
  if (!s) return {};
  zcloexec::noSigpipe(s.N);  // no SIGPIPE for a write to a peer that has gone; set before the connect
  int flags = ::fcntl(s.N, F_GETFL);
  if (flags < 0 || ::fcntl(s.N, F_SETFL, flags | O_NONBLOCK) < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.N, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return {};
    pollfd p[2] = {{s.N, POLLOUT, 0}, {latch, POLLIN, 0}};
    if (zio::waitUntil(p, 2, zio::clock::now() + connectTimeout) <= 0 || p[1].revents != 0) return {};
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.N, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return {};
  }
  if (::fcntl(s.N, F_SETFL, flags) < 0) return {};
  return s;
}

refusable<std::string> handshake(int conn, zlines::reader& reader, const std::string& ticketDigest,
                                 const std::string& commitment) {
  const auto deadline = std::chrono::steady_clock::now() + handshakeTime;
  setWriteTimeout(conn, handshakeTime);
  if (!zlines::writeLine(conn, ticketDigest)) return reason::handshakeWrite;

  reader = zlines::makeReader(conn, controlBuffer);
  reader.Deadline = deadline;
  std::string_view line;
  if (auto got = zlines::readLine(reader, line); got != zlines::status::line) return readFailure(got, deadline);
  std::string listLine(line);
  if (zdigest::digest(listLine) != commitment) return reason::commitment;

  // The profile phase has no time limit.
  reader.Deadline.reset();
  setWriteTimeout(conn, std::chrono::seconds(0));
  return listLine;
}

}  // namespace broker
