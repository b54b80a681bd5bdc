// Linux: a line goes to the system log as one datagram on the log socket
// (/dev/log), sent without waiting from a socket of its own.
//
// The C library's syslog(3) is not used: it keeps a blocking socket and
// waits while the receiver's queue is full, and it reads the time zone
// (a file that TZ may name) for its timestamp. Here a full queue, a
// missing socket or a receiver that is not there loses the line at once.
// A log socket of the stream kind (some syslog daemons) takes the same
// line, ended by a NUL byte, over a connection that is never waited for.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "guard.h"
#include "log.h"

namespace zlog {
namespace {

bool socketAddress(const char* path, sockaddr_un& a, socklen_t& len) {
  const std::size_t n = std::strlen(path);
  if (n == 0 || n >= sizeof a.sun_path) return false;
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path, n + 1);
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
  return true;
}

void sendStream(const sockaddr_un& a, socklen_t len, std::string_view datagram) {
  zguard::fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s || ::connect(s.N, reinterpret_cast<const sockaddr*>(&a), len) != 0) return;
  // The line and its NUL in one send; a part of it, if that is all the
  // socket takes, ends at the close.
  std::string withEnd(datagram);
  withEnd.push_back('\0');
  (void)::send(s.N, withEnd.data(), withEnd.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace

void deliver(int priority, const char* ident, const char* path, std::string_view text) {
  if (path == nullptr) return;
  sockaddr_un a{};
  socklen_t len = 0;
  if (!socketAddress(path, a, len)) return;
  const std::string datagram = frame(priority, ident, static_cast<long>(::getpid()), text);
  zguard::fd s(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s) return;
  if (::sendto(s.N, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&a), len) >= 0)
    return;
  if (errno == EPROTOTYPE) sendStream(a, len, datagram);
}

}  // namespace zlog
