// Whether an opened connection took one round trip. A SYN that got no
// answer is sent again when the kernel's retransmission timeout for it runs
// out (a second on Linux and macOS unless macOS has a round trip cached for
// the route), and a connection that the second SYN opens took that timeout
// and more: not a round trip. So an attempt waits no longer than the
// timeout of its own SYN, counted from before the SYN went out, and an
// opened connection is a sample only when it opened within that timeout
// and the kernel counted no retransmission.
//
// What the kernel tells comes in as plain numbers (Linux struct tcp_info,
// macOS struct tcp_connection_info), read by the platform parts
// (roundtrip_linux.cpp, roundtrip_darwin.cpp); the rules are here, so that
// both systems' readings are tested on Linux.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace zprobe {

using clock = std::chrono::steady_clock;

// The timeout of a SYN when the kernel says nothing of it: the initial
// retransmission timeout of both systems.
inline constexpr auto defaultSynTimeout = std::chrono::seconds(1);
// A reading below this is not believed (neither kernel goes below 30 ms),
// so that a fresh SYN never follows the last one at once.
inline constexpr auto leastSynTimeout = std::chrono::milliseconds(10);

// What the kernel told of one connection: the timeout of the SYN that is
// out (read while the connect is in progress), and how many segments it
// has sent again (read once it opened; absent where the kernel does not
// count them, or when it could not be read).
struct synReading {
  std::optional<clock::duration> Timeout;
  std::optional<std::uint32_t> Retransmits;
};

// Linux, TCP_INFO: tcpi_state (TCP_SYN_SENT = 2) and tcpi_rto in
// microseconds; once open, tcpi_total_retrans is the count (every
// retransmitted segment, SYNs included).
synReading linuxSynSent(std::uint8_t state, std::uint32_t rtoMicros);

// macOS, TCP_CONNECTION_INFO: tcpi_state (TCPS_SYN_SENT = 2), tcpi_rto in
// milliseconds (0 while no retransmission timer runs), tcpi_flags
// (TCPCI_FLAG_LOSSRECOVERY = 1 while a retransmission has happened and not
// yet been acknowledged). The structure has no count of retransmitted SYNs
// (its packet counters count only segments that carry data), so once the
// connection is open there is nothing more to read.
synReading darwinSynSent(std::uint8_t state, std::uint32_t rtoMillis, std::uint32_t flags);

// The end of an attempt's wait: the end its rule gives it, but never later
// than the SYN's timeout after `start` (noted before the SYN was sent).
clock::time_point attemptEnd(clock::time_point start, clock::time_point ruleEnd, const synReading& syn);

// An opened connection is a sample: it opened within its SYN's timeout and
// the kernel counted no retransmission.
bool oneRoundTrip(clock::duration elapsed, const synReading& syn);

// Platform part: read on the socket of a connect in progress, and again
// once it opened (which adds the count of retransmissions where the kernel
// has one).
synReading readSynSent(int fd);
void readOpened(int fd, synReading& syn);

}  // namespace zprobe
