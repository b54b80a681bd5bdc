// What `probe measure` reads: the request's shape (targets, the interface,
// the workers), its limits, and the result map it is answered with.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json.h"

namespace zprobe {

// The probe's one clock: every time it measures or waits by.
using clock = std::chrono::steady_clock;

struct endpoint {
  std::string ID;
  std::string Host;
  std::int64_t Port = 0;
};
constexpr auto fields(const endpoint*) {
  return std::array{zjson::member<&endpoint::ID>("id"), zjson::member<&endpoint::Host>("host"),
                    zjson::member<&endpoint::Port>("port")};
}

// How many targets are measured at once when the request does not say.
inline constexpr std::int64_t defaultWorkers = 3;
// The most a request may ask for: 64 workers hold at most 64 sockets, well
// under the 256 descriptors a process gets by default on macOS; fewer run
// when the descriptors left cannot serve them all (descriptors.h).
inline constexpr std::int64_t maxWorkers = 64;

struct request {
  std::int64_t Index = 0;
  std::vector<endpoint> Targets;
  // Absent or null: the default. Anything outside 1 to maxWorkers rejects
  // the request.
  std::int64_t Workers = defaultWorkers;
};
constexpr auto fields(const request*) {
  return std::array{zjson::member<&request::Index>("index"),
                    zjson::member<&request::Targets>("targets"),
                    zjson::member<&request::Workers>("workers")};
}

// Input beyond this many bytes rejects the request; so do more entries.
inline constexpr std::size_t maxInput = 262144;
inline constexpr std::size_t maxTargets = 500;
inline constexpr std::size_t maxIDLength = 128;
// ID -> milliseconds, or null (empty). std::map orders std::string keys by
// unsigned byte comparison, which is the order the output needs.
using resultMap = std::map<std::string, std::optional<std::int64_t>>;

}  // namespace zprobe
