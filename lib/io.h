// The one deadline wait, the one retry of an interrupted call and the one
// read-all / write-all pair that every part of both programs uses: each
// loop for interruptions, partial transfers and the milliseconds left until
// a deadline is written here once, and a retry loop anywhere else says why
// it is not one of these.
//
// A wait takes a deadline, never a timeout, so that a wait that is
// interrupted or woken early goes on for exactly what is left.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

namespace zio {

using clock = std::chrono::steady_clock;

// A deadline that never comes: wait as long as it takes.
inline constexpr clock::time_point never = clock::time_point::max();

// Calls `call` (a system call: -1 and errno on failure) again for as long
// as it fails with EINTR; its last result. A template, so that the forked
// watchdog can use it without allocating.
template <class F>
auto uninterrupted(F call) -> decltype(call()) {
  for (;;) {
    auto r = call();
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Waits until one of the `n` descriptors in `fds` is ready for its events,
// or until `deadline` (none: as long as it takes; a deadline in the past:
// only a test, without waiting). Interruptions are retried with what is
// left. The number of ready entries (revents set), 0 when the deadline
// passed first, -1 on an error (errno tells it).
int waitUntil(pollfd* fds, std::size_t n, std::optional<clock::time_point> deadline);

// One descriptor: true when it became ready for `events` before the
// deadline. An error of the wait counts as ready, so that the read or write
// that follows reports it.
bool readyBefore(int fd, short events, std::optional<clock::time_point> deadline);

// The milliseconds left until `deadline` for a system wait that takes a
// timeout (kevent, poll on its own): rounded up, so that the wait never
// ends before the deadline; 0 once it has passed; capped at a day, which
// a caller that loops until its deadline simply waits again.
int millisUntil(clock::time_point deadline);

// Reads until `n` bytes have come or the input ends; interruptions are
// retried. The number of bytes read (fewer than `n` only at the end of the
// input), or nothing on a read error. With `at`, reads from that offset of
// a file (pread) instead.
std::optional<std::size_t> readAll(int fd, void* buf, std::size_t n, std::optional<off_t> at = std::nullopt);

// Writes all bytes, retrying interruptions and short writes; false when a
// write failed. A socket whose peer has gone fails the write; it never
// raises SIGPIPE. With a deadline, a descriptor that cannot take more yet (a
// non-blocking pipe or socket whose reader is late) is waited for until
// then; without one, that fails the write. That wait also ends, the write
// failed, as soon as `abandon` (if not -1) is readable. With `at`, writes to
// that offset of a file (pwrite) instead.
bool writeAll(int fd, std::string_view bytes, std::optional<clock::time_point> deadline = std::nullopt,
              int abandon = -1);
bool writeAllAt(int fd, const void* bytes, std::size_t n, off_t at);

}  // namespace zio
