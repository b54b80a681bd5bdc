#include "lines.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0  // macOS: SIGPIPE is ignored by the program instead
#endif

namespace zlines {

reader makeReader(int fd, std::size_t capacity) {
  reader r;
  r.fd = fd;
  r.buf.reset(new char[capacity]);  // NOLINT(cppcoreguidelines-owning-memory): uninitialised on purpose
  r.capacity = capacity;
  return r;
}

namespace {

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT) or the deadline
// passes (false).
bool readyBefore(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    // Round up so that the wait never ends before the deadline.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, ms > 1000000 ? 1000000 : static_cast<int>(ms));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // let the read or write report it
  }
}

}  // namespace

status readLine(reader& r, std::string_view& out) {
  std::size_t scanned = r.start;
  for (;;) {
    const char* base = r.buf.get();
    const void* nl = std::memchr(base + scanned, '\n', r.end - scanned);
    if (nl != nullptr) {
      std::size_t pos = static_cast<const char*>(nl) - base;
      out = std::string_view(base + r.start, pos - r.start);
      r.start = pos + 1;
      return status::line;
    }
    scanned = r.end;
    if (r.start > 0 && r.end == r.capacity) {
      // Move the partial line to the front to make room.
      std::memmove(r.buf.get(), base + r.start, r.end - r.start);
      r.end -= r.start;
      scanned -= r.start;
      r.start = 0;
    }
    if (r.end == r.capacity) return status::tooLong;
    if (r.deadline && !readyBefore(r.fd, POLLIN, *r.deadline)) return status::error;
    ssize_t n;
    do {
      n = ::read(r.fd, r.buf.get() + r.end, r.capacity - r.end);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return status::error;
    if (n == 0) {
      out = std::string_view(r.buf.get() + r.start, r.end - r.start);
      r.start = r.end;
      return status::end;
    }
    r.end += static_cast<std::size_t>(n);
  }
}

namespace {

ssize_t writeSome(int fd, const char* p, std::size_t n) {
  ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
  if (w < 0 && errno == ENOTSOCK) w = ::write(fd, p, n);
  return w;
}

}  // namespace

bool writeAll(int fd, std::string_view bytes, std::optional<std::chrono::steady_clock::time_point> deadline) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t w = writeSome(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && deadline && readyBefore(fd, POLLOUT, *deadline))
      continue;
    if (w <= 0) return false;
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  return true;
}

bool writeLine(int fd, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  return writeAll(fd, line);
}

}  // namespace zlines
