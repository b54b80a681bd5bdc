// The rules of one round trip, over what either kernel tells of a SYN.
#include "roundtrip.h"

#include <algorithm>

namespace zprobe {
namespace {
// Both kernels number the states alike here: SYN sent is 2 (Linux
// TCP_SYN_SENT, macOS TCPS_SYN_SENT).
constexpr std::uint8_t synSent = 2;
constexpr std::uint32_t darwinLossRecovery = 0x1;
}  // namespace

synReading linuxSynSent(std::uint8_t state, std::uint32_t rtoMicros) {
  synReading r;
  if (state == synSent && std::chrono::microseconds(rtoMicros) >= leastSynTimeout)
    r.Timeout = std::chrono::microseconds(rtoMicros);
  return r;
}

synReading darwinSynSent(std::uint8_t state, std::uint32_t rtoMillis, std::uint32_t flags) {
  synReading r;
  if (state != synSent) return r;
  if (std::chrono::milliseconds(rtoMillis) >= leastSynTimeout) r.Timeout = std::chrono::milliseconds(rtoMillis);
  // The SYN was already sent again: whatever opens the connection now
  // answers that one, or comes after it.
  if ((flags & darwinLossRecovery) != 0) r.Retransmits = 1;
  return r;
}

clock::time_point attemptEnd(clock::time_point start, clock::time_point ruleEnd, const synReading& syn) {
  clock::duration timeout = syn.Timeout.value_or(std::chrono::duration_cast<clock::duration>(defaultSynTimeout));
  return std::min(ruleEnd, start + timeout);
}

bool oneRoundTrip(clock::duration elapsed, const synReading& syn) {
  clock::duration timeout = syn.Timeout.value_or(std::chrono::duration_cast<clock::duration>(defaultSynTimeout));
  if (elapsed >= timeout) return false;
  return syn.Retransmits.value_or(0) == 0;
}

}  // namespace zprobe
