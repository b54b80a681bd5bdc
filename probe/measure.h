// `probe measure`: the request read and checked, its targets measured by
// the workers within the overall deadline, each by a few TCP connects.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "address.h"
#include "request.h"
#include "resolve.h"

namespace zprobe {

inline constexpr auto overallLimit = std::chrono::seconds(30);
inline constexpr auto budgetLimit = std::chrono::seconds(3);
inline constexpr int maxAttempts = 3;

// The moment after which no measuring goes on. Nothing cancels it early;
// every wait derived from it is bounded by End.
struct deadline {
  clock::time_point End;
};
deadline makeDeadline(clock::time_point now, clock::duration limit);

// Whole milliseconds, an exact half rounding up, at least 1.
std::int64_t roundMillis(clock::duration d);
std::optional<std::int64_t> median(std::vector<std::int64_t> samples);

// One TCP connect to addr:port through interface `index`, given up at
// `limit`; the elapsed time when it opened in one round trip (roundtrip.h).
// A SYN that gets no answer within its retransmission timeout is followed
// by a fresh SYN from a new socket, timed anew, while `limit` allows.
std::optional<clock::duration> connectOnce(const ipAddress& addr, std::uint16_t port, int index,
                                           clock::time_point limit);

std::optional<std::int64_t> measure(const deadline& overall, const endpoint& target,
                                    const nameService& names);
// `resolverDir`: as for nameServiceFor.
resultMap run(const deadline& overall, const request& req, std::string_view resolverDir);

// Reads the request from `fd` and runs it; empty when the program is to end
// without output.
std::optional<resultMap> measureCommand(int fd, std::string_view resolverDir);

}  // namespace zprobe
