/*
 * Waits on descriptors against absolute deadlines and moves whole buffers through system calls
 * that may stop early. waitUntil recomputes the time left through millisUntil on each round, and
 * writeAll turns to it only after a write reports that the descriptor is full. Progress lives in
 * local variables, so nothing is kept between calls.
 */
#include "io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace zio {

int millisUntil(clock::time_point deadline) {
  auto left = deadline - clock::now();
  if (left <= clock::duration::zero()) return 0;
  // With 0.3 ms left this gives 1; rounding down to 0 would make a caller spin until the deadline.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  constexpr long long day = 24LL * 3600 * 1000;
  return static_cast<int>(ms > day ? day : ms);
}

int waitUntil(pollfd* fds, std::size_t n, std::optional<clock::time_point> deadline) {
  for (;;) {
    const int ms = deadline ? millisUntil(*deadline) : -1;
    int r = ::poll(fds, static_cast<nfds_t>(n), ms);
    if (r > 0) return r;
    if (r < 0 && errno != EINTR) return -1;
    // Interrupted, or the capped wait ended early: wait for what is left.
    if (r == 0 && (!deadline || clock::now() >= *deadline)) return 0;
  }
}

bool readyBefore(int fd, short events, std::optional<clock::time_point> deadline) {
  pollfd p{fd, events, 0};
  return waitUntil(&p, 1, deadline) != 0;
}

std::optional<std::size_t> readAll(int fd, void* buf, std::size_t n, std::optional<off_t> at) {
  auto* p = static_cast<char*>(buf);
  std::size_t got = 0;
  while (got < n) {
    // The offset advances with the bytes already read, since pread does not move the file
    // position.
    ssize_t r = at ? ::pread(fd, p + got, n - got, *at + static_cast<off_t>(got)) : ::read(fd, p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::nullopt;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

namespace {

ssize_t writeSome(int fd, const char* p, std::size_t n) {
  ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
  // send works on sockets alone, so pipes and files come here.
  if (w < 0 && errno == ENOTSOCK) w = ::write(fd, p, n);
  return w;
}

}  // namespace

bool writeAll(int fd, std::string_view bytes, std::optional<clock::time_point> deadline, int abandon) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t w = writeSome(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && deadline) {
      pollfd p[2] = {{fd, POLLOUT, 0}, {abandon, POLLIN, 0}};
      // Without abandon only the first entry is polled, and the second keeps its zero revents. On
      // a timeout or a readable abandon, w is still -1 and the write fails below.
      const int n = waitUntil(p, abandon >= 0 ? 2 : 1, deadline);
      // An error of the wait counts as ready: the write that follows reports it.
      if (n != 0 && p[1].revents == 0) continue;
    }
    if (w <= 0) return false;
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  return true;
}

bool writeAllAt(int fd, const void* bytes, std::size_t n, off_t at) {
  const auto* p = static_cast<const char*>(bytes);
  std::size_t done = 0;
  while (done < n) {
    ssize_t w = ::pwrite(fd, p + done, n - done, at + static_cast<off_t>(done));
    if (w < 0 && errno == EINTR) continue;
    // Zero counts as failure, as repeating it might never end.
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace zio
