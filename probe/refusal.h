// The refusals of a whole request, and their lines in the system log.
#pragma once

#include <optional>
#include <string_view>

#include "json.h"

namespace zprobe {

// Why a whole request is refused (the program then ends without output);
// each has a stable word in the system log.
enum class refusal {
  command,        // not exactly one argument, "route" or "measure"
  requestRead,    // standard input could not be read
  requestSize,    // more than maxInput bytes
  requestJson,    // not one JSON document
  requestType,    // a member of the wrong JSON type
  requestNumber,  // an integer member with a fraction, an exponent, or out of range
  targetsCount,   // more than maxTargets entries
  workersRange,   // workers outside 1 to maxWorkers
};
std::string_view word(refusal r);
// The refusal for a request that did not decode.
refusal decodeRefusal(zjson::failure f);
// Starts the probe's log (identity "zavlen-probe", facility user) on the
// given socket (Linux).
void startLog(const char* path);
// Writes the refusal's line in the system log; nothing to return.
std::nullopt_t refused(refusal r);

}  // namespace zprobe
