// The bounds, from the programs' own definitions: one source.
#include "bounds.h"

#include "handshake.h"
#include "launch.h"
#include "measure.h"
#include "request.h"
#include "profile.h"
#include "core.h"
#include "run.h"
#include "zavlen/client.h"

namespace zclient {




// Passes the limits compiled into the broker and the probe on to the library and, through one C
// function, to its callers. The C++ accessors return constants from those programs' headers,
// adjusted or combined in a few cases, and the switch in zavlen_limit_value maps each enumerator
// to an accessor or directly to a constant. Sizes and counts leave as int64_t, durations as whole
// milliseconds through millis. Nothing is stored, so calls may come in any order.
std::string_view ticketMagic() { return broker::ticketMagic; }
std::string_view ticketPrefix() { return broker::ticketPrefix; }
std::size_t ticketBytes() { return broker::ticketSize; }
std::size_t maxListEntries() { return broker::maxListEntries; }
std::size_t maxListBytes() { return broker::maxListLine; }
std::size_t maxProfileBytes() { return broker::maxLine - 1; }
std::size_t maxTargets() { return zprobe::maxTargets; }
std::size_t maxRequestBytes() { return zprobe::maxInput; }
std::size_t maxIdBytes() { return zprobe::maxIDLength; }
long long minWorkers() { return 1; }
long long maxWorkers() { return zprobe::maxWorkers; }
clock::duration probeWait() { return 2 * zprobe::overallLimit; }

std::size_t maxProbeOutput() {
  // Each answer entry: the id as a JSON string (at most six bytes for each
  // of its bytes, escaped), a colon, a number or null, a comma.
  return zprobe::maxTargets * (6 * zprobe::maxIDLength + 2 + 24) + 16;
}

}  // namespace zclient

extern "C" int64_t zavlen_limit_value(zavlen_limit which) {
  using namespace zclient;
  // Without a default label, a compiler that checks enum switches can report an enumerator added
  // without a case here.
  switch (which) {
    case ZAVLEN_LIMIT_LIST_ENTRIES: return static_cast<int64_t>(maxListEntries());
    case ZAVLEN_LIMIT_LIST_BYTES: return static_cast<int64_t>(maxListBytes());
    case ZAVLEN_LIMIT_PROFILE_BYTES: return static_cast<int64_t>(maxProfileBytes());
    case ZAVLEN_LIMIT_CONNECT_MS: return millis(broker::connectTimeout);
    case ZAVLEN_LIMIT_HANDSHAKE_MS: return millis(broker::handshakeTime);
    case ZAVLEN_LIMIT_START_MS: return millis(broker::startLimit);
    case ZAVLEN_LIMIT_KILL_AFTER_MS: return millis(broker::killAfter);
    case ZAVLEN_LIMIT_TARGETS: return static_cast<int64_t>(maxTargets());
    case ZAVLEN_LIMIT_REQUEST_BYTES: return static_cast<int64_t>(maxRequestBytes());
    case ZAVLEN_LIMIT_ID_BYTES: return static_cast<int64_t>(maxIdBytes());
    case ZAVLEN_LIMIT_PROBE_MS: return millis(zprobe::overallLimit);
    case ZAVLEN_LIMIT_TARGET_MS: return millis(zprobe::budgetLimit);
    case ZAVLEN_LIMIT_MIN_WORKERS: return minWorkers();
    case ZAVLEN_LIMIT_DEFAULT_WORKERS: return zprobe::defaultWorkers;
    case ZAVLEN_LIMIT_MAX_WORKERS: return maxWorkers();
    case ZAVLEN_LIMIT_PROBE_WAIT_MS: return millis(probeWait());
    case ZAVLEN_LIMIT_PROBE_OUTPUT_BYTES: return static_cast<int64_t>(maxProbeOutput());
    case ZAVLEN_LIMIT_PEER_MS: return millis(peerTime);
    case ZAVLEN_LIMIT_PEERS: return static_cast<int64_t>(maxPeers);
  }
  // Reached when a C caller passes a number that matches no enumerator.
  return -1;
}
