#include "lines.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "io.h"

namespace zlines {

reader makeReader(int fd, std::size_t capacity) {
  reader r;
  r.fd = fd;
  r.buf.reset(new char[capacity]);  // NOLINT(cppcoreguidelines-owning-memory): uninitialised on purpose
  r.capacity = capacity;
  return r;
}

status readLine(reader& r, std::string_view& out) {
  std::size_t scanned = r.start;
  for (;;) {
    const char* base = r.buf.get();
    const void* nl = std::memchr(base + scanned, '\n', r.end - scanned);
    if (nl != nullptr) {
      std::size_t pos = static_cast<const char*>(nl) - base;
      out = std::string_view(base + r.start, pos - r.start);
      r.start = pos + 1;
      return status::line;
    }
    scanned = r.end;
    if (r.start > 0 && r.end == r.capacity) {
      // Move the partial line to the front to make room.
      std::memmove(r.buf.get(), base + r.start, r.end - r.start);
      r.end -= r.start;
      scanned -= r.start;
      r.start = 0;
    }
    if (r.end == r.capacity) return status::tooLong;
    if (r.deadline && !zio::readyBefore(r.fd, POLLIN, r.deadline)) return status::error;
    const ssize_t n = zio::uninterrupted([&] { return ::read(r.fd, r.buf.get() + r.end, r.capacity - r.end); });
    if (n < 0) return status::error;
    if (n == 0) {
      out = std::string_view(r.buf.get() + r.start, r.end - r.start);
      r.start = r.end;
      return status::end;
    }
    r.end += static_cast<std::size_t>(n);
  }
}

bool writeLine(int fd, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  return zio::writeAll(fd, line);
}

}  // namespace zlines
