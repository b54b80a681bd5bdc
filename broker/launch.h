// What the broker is started with: its command line and its ticket file,
// both checked before anything is connected or started.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "reason.h"

namespace broker {

// The port argument: ASCII digits only, value 1024 to 65535.
std::optional<std::uint16_t> parsePort(std::string_view arg);

// The command line: port, ticket path, list commitment (exactly 64 bytes,
// not examined further here); or why it is refused.
struct arguments {
  std::uint16_t port = 0;
  std::string ticketPath;
  std::string commitment;
};
refusable<arguments> parseArguments(int argc, const char* const* argv);

// Validates the ticket file and returns its ticket digest, or why it is
// refused.
refusable<std::string> ticket(const std::string& path);

}  // namespace broker
