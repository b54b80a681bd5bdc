// The limits the library keeps to: the broker's and the probe's own, taken
// from the headers the programs are built from, and the controller's bounds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zclient {

using clock = std::chrono::steady_clock;

inline constexpr std::size_t digestHex = 64;  // a hex SHA-256: line 1, list entries, the commitment
inline constexpr auto peerTime = std::chrono::seconds(2);  // each connection's time for line 1
inline constexpr std::size_t maxPeers = 256;  // unproven connections held at once; the oldest goes
inline constexpr std::size_t minPeers = 4;    // held at least, however low the descriptor limit
inline constexpr int acceptBatch = 16;        // connections taken from the listen queue per wake-up
inline constexpr int listenBacklog = 128;
inline constexpr std::size_t maxBrokerLine = 4096;  // the broker sends only a digest, "ready" and "idle"
inline constexpr std::size_t receiveBytes = 65536;
inline constexpr std::size_t ticketNameBytes = 8;   // random bytes of the ticket's file name, as hex
inline constexpr std::string_view brokerPath = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";

// The broker's and the probe's, in the units of the C interface.
std::string_view ticketMagic();
std::string_view ticketPrefix();
std::size_t ticketBytes();
std::size_t maxListEntries();
std::size_t maxListBytes();
std::size_t maxProfileBytes();
std::size_t maxTargets();
std::size_t maxRequestBytes();
std::size_t maxIdBytes();
long long minWorkers();
long long maxWorkers();

template <class D>
std::int64_t millis(D d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}
clock::duration probeWait();       // a probe call's wait: twice the probe's own deadline
std::size_t maxProbeOutput();      // the most of a probe's answer that is read

}  // namespace zclient
