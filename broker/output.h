// The proxy core's output as the broker reads it: lines of up to 65,535
// bytes in a buffer of 64 KiB, and the start-line rule for each line.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "sync.h"

namespace broker {

// The start-line rule for one line of the core's output (line feed and one
// carriage return before it already removed).
bool isStartLine(std::string_view line);

inline constexpr std::size_t lineCapacity = std::size_t{64} * 1024;

// The line reading over the core's output; a line longer than the buffer
// ends the line reading, and the rest of the output is only read and dropped.
struct outputLines {
  std::unique_ptr<char[]> Buf = std::make_unique<char[]>(lineCapacity);
  std::size_t Len = 0;  // bytes of the unfinished line
  bool Discarding = false;
};

// Reads what the output `fd` has and offers `started` for each start line;
// false at its end (or on a read error).
bool readOutput(outputLines& o, int fd, const zsync::notice& started);

}  // namespace broker
