// One run of an approved profile in the proxy core.
#pragma once

#include <chrono>
#include <string>

#include "reason.h"
#include "sync.h"
#include "verify.h"
#include "watchdog.h"

namespace broker {

// How long the core has, after a profile, to print its start line.
inline constexpr auto startLimit = std::chrono::seconds(18);

// Runs the verified proxy core with the profile until stop or its own end;
// without a watchdog that takes the core, the core does not run. Returns
// only when everything it started has ended, with why the run ended.
reason run(int conn, const zsync::latch& stop, const std::string& xrayPath, verifiedFile& exe,
           const std::string& profile, watchdog& dog);

}  // namespace broker
