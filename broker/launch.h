// What the broker is started with: its command line and its ticket file,
// both checked before anything is connected or started.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace broker {

// The ticket file: its name starts with the prefix; its content is exactly
// ticketSize bytes, the magic and 64 lower-case hex digits, no newline.
inline constexpr std::string_view ticketMagic = "zavlen-v1:";
inline constexpr std::string_view ticketPrefix = "zavlen-session-";
inline constexpr std::size_t ticketSize = 74;

// The port argument: ASCII digits only, value 1024 to 65535.
std::optional<std::uint16_t> parsePort(std::string_view arg);

// The command line: port, ticket path, list commitment (exactly 64 bytes,
// not examined further here).
struct arguments {
  std::uint16_t port = 0;
  std::string ticketPath;
  std::string commitment;
};
std::optional<arguments> parseArguments(int argc, const char* const* argv);

// Validates the ticket file and returns its ticket digest.
std::optional<std::string> ticket(const std::string& path);

}  // namespace broker
