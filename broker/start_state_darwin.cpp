// macOS: its limits (RLIMIT_RSS is another name of RLIMIT_AS here, and
// the Linux-only limits do not exist), the descriptor ceiling from sysctl.
#include <sys/sysctl.h>

#include "start_state.h"

namespace broker {

const std::vector<int>& startLimits() {
  static const std::vector<int> all = {
      RLIMIT_CORE, RLIMIT_STACK, RLIMIT_NOFILE, RLIMIT_CPU,   RLIMIT_FSIZE,
      RLIMIT_DATA, RLIMIT_AS,    RLIMIT_MEMLOCK, RLIMIT_NPROC,
  };
  return all;
}

std::optional<std::uint64_t> descriptorCeiling() {
  // The kernel holds a process to the smaller of its descriptor limit and
  // this, whatever the limit says.
  int most = 0;
  std::size_t size = sizeof most;
  if (::sysctlbyname("kern.maxfilesperproc", &most, &size, nullptr, 0) != 0 || size != sizeof most || most <= 0)
    return std::nullopt;
  return static_cast<std::uint64_t>(most);
}

void setTaskStacks(std::size_t) {}  // a task's stack does not follow the stack limit here

}  // namespace broker
