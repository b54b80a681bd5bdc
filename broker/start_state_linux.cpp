// Linux: its limits, the descriptor ceiling from /proc, the default stack
// of new tasks.
#include <fcntl.h>
#include <pthread.h>

#include "guard.h"
#include "io.h"
#include "start_state.h"

namespace broker {

const std::vector<int>& startLimits() {
  static const std::vector<int> all = {
      RLIMIT_CORE,    RLIMIT_STACK, RLIMIT_NOFILE, RLIMIT_CPU,        RLIMIT_FSIZE,    RLIMIT_DATA,
      RLIMIT_AS,      RLIMIT_RSS,   RLIMIT_MEMLOCK, RLIMIT_NPROC,     RLIMIT_LOCKS,    RLIMIT_SIGPENDING,
      RLIMIT_MSGQUEUE, RLIMIT_NICE, RLIMIT_RTPRIO, RLIMIT_RTTIME,
  };
  return all;
}

std::optional<std::uint64_t> descriptorCeiling() {
  zguard::fd f(::open("/proc/sys/fs/nr_open", O_RDONLY | O_CLOEXEC));
  if (!f) return std::nullopt;
  char text[32];
  auto n = zio::readAll(f.N, text, sizeof text);
  if (!n || *n == 0) return std::nullopt;
  std::uint64_t v = 0;
  std::size_t i = 0;
  // Reading stops at the first character that is no digit, so 1048576 and a newline give 1048576.
  for (; i < *n && text[i] >= '0' && text[i] <= '9'; ++i) v = v * 10 + static_cast<std::uint64_t>(text[i] - '0');
  // Nineteen digits reach at most 9999999999999999999, which fits in 64 bits; a longer number may
  // have wrapped in the loop, so it counts as unreadable, as do no digits and zero.
  if (i == 0 || i > 19 || v == 0) return std::nullopt;
  return v;
}

void setTaskStacks(std::size_t size) {
  pthread_attr_t a;
  if (pthread_attr_init(&a) != 0) return;
  // The new default reaches only threads created later without attributes of their own; if either
  // call fails, the previous default stays.
  if (pthread_attr_setstacksize(&a, size) == 0) (void)pthread_setattr_default_np(&a);
  (void)pthread_attr_destroy(&a);
}

}  // namespace broker
