// The process state the broker starts from: limits, timers, priority, mask.
#include "start_state.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>

namespace broker {

limitPlan cleanLimit(int which, const rlimit& inherited, std::optional<std::uint64_t> fileMax) {
  const rlim_t hard = inherited.rlim_max;
  limitPlan p;
  p.Which = which;
  if (which == RLIMIT_CORE) {
    p.Raised = p.Kept = {0, hard};
  } else if (which == RLIMIT_STACK) {
    const rlim_t usual = usualStack;
    // With an inherited hard limit of 1 MiB, Raised is 8 MiB for both values and Kept 1 MiB for
    // both; with 64 MiB, both plans are 8 MiB soft and 64 MiB hard.
    p.Raised = {usual, hard == RLIM_INFINITY || hard >= usual ? hard : usual};
    p.Kept = {std::min(usual, hard), hard};
  } else if (which == RLIMIT_NOFILE) {
    if (!fileMax) {
      p.Raised = p.Kept = {hard, hard};
    } else {
      const rlim_t most = static_cast<rlim_t>(*fileMax);
      // With a ceiling of 1048576 and an inherited hard limit of 4096, Raised is 1048576 twice and
      // Kept is 4096 twice.
      const rlim_t within = std::min(most, hard);
      p.Raised = {most, most};
      p.Kept = {within, within};
    }
  } else {
    p.Raised = {RLIM_INFINITY, RLIM_INFINITY};
    p.Kept = {hard, hard};
  }
  return p;
}

void resetLimits() {
  const auto fileMax = descriptorCeiling();
  for (int which : startLimits()) {
    rlimit now{};
    if (::getrlimit(which, &now) != 0) continue;
    const limitPlan p = cleanLimit(which, now, fileMax);
    // A refused setrlimit changes nothing, so Kept still starts from the inherited values.
    if (::setrlimit(which, &p.Raised) != 0) (void)::setrlimit(which, &p.Kept);
  }
  // A zero it_value disarms a timer.
  const itimerval off{};
  for (int which : {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF}) (void)::setitimer(which, &off, nullptr);
}

void resetPriorityAndMask() {
  (void)::setpriority(PRIO_PROCESS, 0, startPriority);
  (void)::umask(startMask);
}

}  // namespace broker
