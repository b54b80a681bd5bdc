// What a profile is to the broker: the allowed-profile list and its limits,
// the shape of a profile that the acceptance rules look at, and the rules.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "json.h"
#include "reason.h"

namespace broker {

// The list line: at most this many bytes and entries.
inline constexpr std::size_t maxListLine = 34000;
inline constexpr std::size_t maxListEntries = 500;
// A line of the profile phase, its newline included.
inline constexpr std::size_t maxLine = 1048576;

// The allowed set: the list's entries as written (either letter case).
using allowedSet = std::unordered_set<std::string>;
refusable<allowedSet> allowedProfiles(std::string_view listLine);

// The shape of a profile that the acceptance rules look at; everything
// else in it is skipped.
struct inbound {
  std::string Protocol;
};
constexpr auto fields(const inbound*) { return std::array{zjson::member<&inbound::Protocol>("protocol")}; }

struct outbound {
  std::string Protocol;
};
constexpr auto fields(const outbound*) { return std::array{zjson::member<&outbound::Protocol>("protocol")}; }

struct logSettings {
  std::string Access;
  std::string Error;
};
constexpr auto fields(const logSettings*) {
  return std::array{zjson::member<&logSettings::Access>("access"), zjson::member<&logSettings::Error>("error")};
}

struct profileShape {
  std::vector<inbound> Inbounds;
  logSettings Log;
  std::vector<outbound> Outbounds;
};
constexpr auto fields(const profileShape*) {
  return std::array{zjson::member<&profileShape::Inbounds>("inbounds"), zjson::member<&profileShape::Log>("log"),
                    zjson::member<&profileShape::Outbounds>("outbounds")};
}

// The profile acceptance rules: none when the profile meets them all,
// otherwise the first that it fails.
reason acceptance(std::string_view profile);
bool acceptable(std::string_view profile);

}  // namespace broker
