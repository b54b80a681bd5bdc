// The C interface's deadlines (milliseconds on the steady clock) as the
// time points of lib/io.h's waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "io.h"
#include "zavlen/client.h"

namespace zclient {

inline std::int64_t millisOf(zio::clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// ZAVLEN_NO_DEADLINE: none.
inline std::optional<zio::clock::time_point> deadlineOf(std::int64_t ms) {
  if (ms == ZAVLEN_NO_DEADLINE) return std::nullopt;
  return zio::clock::time_point(std::chrono::duration_cast<zio::clock::duration>(std::chrono::milliseconds(ms)));
}

}  // namespace zclient
