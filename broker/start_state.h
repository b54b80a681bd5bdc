// The process state the broker sets at its start, so that it, its watchdog
// and every child it starts (the core, the system-configuration tool) begin
// as a daemon begins, whatever the launcher handed over: resource limits,
// interval timers, scheduling priority and the file mode mask.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace broker {

// The usual stack limit, which every process of the broker gets, and the
// stack of each of the broker's tasks.
inline constexpr std::size_t usualStack = std::size_t{8} << 20;

// What one limit is set to: `Raised` first, which may raise the hard limit
// (root may, unless a container took the capability); when the system
// refuses it, `Kept`, which keeps within the inherited hard limit.
struct limitPlan {
  int Which = 0;
  rlimit Raised{}, Kept{};
};

// The plan for one limit from what was inherited (`inherited`), so that the
// limit does not depend on it:
// - core dumps (RLIMIT_CORE): soft limit 0, the hard limit as it is; a
//   crash writes nothing to disk;
// - the stack (RLIMIT_STACK): soft limit usualStack (lowered to it too,
//   since a larger or unlimited one changes how a child's memory is laid
//   out), the hard limit raised to usualStack when below; where it cannot
//   be raised, the soft limit at the hard one;
// - descriptors (RLIMIT_NOFILE): soft and hard limit at the system's
//   per-process maximum `fileMax` (the kernel refuses more); where the hard
//   limit cannot be raised, both at the smaller of that and the inherited
//   hard limit; with the maximum unknown, the soft limit at the hard one;
// - every other limit: soft and hard limit unlimited; where the hard limit
//   cannot be raised, the soft limit at the hard one.
limitPlan cleanLimit(int which, const rlimit& inherited, std::optional<std::uint64_t> fileMax);

// Sets every limit of startLimits() by its plan (the Raised values, else
// the Kept ones, else it stays as it was) and clears the three interval
// timers (ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF), whose expiry would end
// the broker with a signal. Children inherit the limits; timers are not
// inherited.
void resetLimits();

// The scheduling priority back to 0 (the broker runs as root, which may
// raise it again after a launcher lowered it, and lowers it after a
// launcher raised it) and the file mode mask to 022. Called while the
// broker has a single task: on Linux a priority set later reaches only the
// task that sets it and the tasks and children it then starts.
void resetPriorityAndMask();

// The mask and the priority that resetPriorityAndMask sets.
inline constexpr unsigned startMask = 022;
inline constexpr int startPriority = 0;

// ---- start_state_linux.cpp / start_state_darwin.cpp: what differs -------

// The limits of this system, each set at start.
const std::vector<int>& startLimits();

// The system's most descriptors per process, which a descriptor limit
// cannot exceed (Linux: fs.nr_open; macOS: kern.maxfilesperproc); none when
// it cannot be read.
std::optional<std::uint64_t> descriptorCeiling();

// Gives the tasks started from now on a stack of `size` bytes, whatever the
// stack limit was when the program started (glibc takes its default from
// that limit, so a tiny inherited limit would leave every task a tiny
// stack; macOS's default does not depend on it).
void setTaskStacks(std::size_t size);

}  // namespace broker
