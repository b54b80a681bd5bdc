// The control channel's handshake: one connection attempt to the
// controlling application, the ticket digest out, the list line in, checked
// against the list commitment, within 12 seconds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "guard.h"
#include "lines.h"
#include "reason.h"

namespace broker {

// The control reader's buffer (the list line with its newline fits), the
// one connection attempt's limit, and the limit of lines 1 and 2 together.
inline constexpr std::size_t controlBuffer = std::size_t{4} << 20;
inline constexpr auto connectTimeout = std::chrono::seconds(3);
inline constexpr auto handshakeTime = std::chrono::seconds(12);

// One connection attempt to 127.0.0.1:port, given up after 3 s or as soon
// as `latch` becomes readable.
zguard::fd connectLoopback(std::uint16_t port, int latch);

// Shuts both sides of the connection, each with a call of its own: a read
// blocked on it sees its end, a write blocked on a full socket fails. (On
// macOS, once the read side is shut, SHUT_RDWR fails with ENOTCONN without
// shutting the write side.) Errors are ignored.
void shutConnection(int conn);

// The handshake on `conn`: writes the ticket digest, reads the list line
// with the control reader made here (`reader`), and checks its digest
// against the commitment. The list line on success; the connection's
// deadline is cleared again then. Otherwise why it failed.
refusable<std::string> handshake(int conn, zlines::reader& reader, const std::string& ticketDigest,
                                     const std::string& commitment);

}  // namespace broker
