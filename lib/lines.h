// Buffered line reading over a descriptor, with a buffer of fixed capacity
// that is allocated once, and line writing.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace zlines {

struct reader {
  int Fd = -1;
  // Allocated once and left uninitialised: only the part that input has
  // reached ever occupies memory.
  std::unique_ptr<char[]> Buf;
  std::size_t Capacity = 0;
  std::size_t Start = 0;  // first unread byte
  std::size_t End = 0;    // one past the last buffered byte
  // When set, a read that would wait past this moment fails instead.
  std::optional<std::chrono::steady_clock::time_point> Deadline;
};

reader makeReader(int fd, std::size_t capacity);

enum class status {
  line,     // a line up to and including a newline
  end,      // end of input; `line` holds the unterminated rest (may be empty)
  tooLong,  // the buffer filled up without a newline
  error,    // a read failed (including a read deadline)
};

// Reads up to and including the next newline. On `line`, `out` is the line
// without its newline; it points into the buffer and is valid until the next
// read.
status readLine(reader& r, std::string_view& out);

// Writes text and one newline, put together first so that the line goes out
// in one write unless the descriptor takes only part of it (the rest then
// follows). A peer that has gone makes the write fail; it never raises
// SIGPIPE on a socket.
bool writeLine(int fd, std::string_view text);

}  // namespace zlines
