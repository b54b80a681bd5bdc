// Raising the descriptor limit and counting what is left of it. The calls
// are the same on both systems: getdtablesize gives the limit in force (on
// macOS the soft limit or the system's per-process maximum, whichever is
// lower; on Linux the soft limit), and a number is free when fcntl finds
// nothing open there.
#include "descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace zprobe {

void raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  rlim_t want = std::min<rlim_t>(lim.rlim_max, static_cast<rlim_t>(descriptorCeiling));
  if (lim.rlim_cur >= want) return;
  lim.rlim_cur = want;
  // Refused, the limit stays what it was, and the count of what is left
  // tells the workers so.
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

long spareWithin(long limit, long open) { return std::max(0L, limit - open - descriptorsReserved); }

std::int64_t workersWithin(std::int64_t asked, long spare, long perTarget) {
  std::int64_t fit = spare / std::max(1L, perTarget);
  return std::clamp<std::int64_t>(fit, 1, std::max<std::int64_t>(asked, 1));
}

long spareDescriptors() {
  long limit = std::min(static_cast<long>(::getdtablesize()), descriptorCeiling);
  if (limit <= 0) return 0;
  // A new descriptor takes the lowest free number, and fails when that is
  // not below the limit: what counts is the numbers below it already taken
  // (an inherited descriptor numbered above it takes none of them).
  long open = 0;
  for (int fd = 0; fd < limit; ++fd)
    if (::fcntl(fd, F_GETFD) != -1) ++open;
  return spareWithin(limit, open);
}

}  // namespace zprobe
