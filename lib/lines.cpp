/*
 * Splits a descriptor's input into lines within one fixed buffer. The bytes from Start to End are
 * unread: reads append at End and each returned line moves Start past its newline. Returned views
 * point into that buffer, so a later call may move or overwrite their bytes.
 */
#include "lines.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "io.h"

namespace zlines {

reader makeReader(int fd, std::size_t capacity) {
  reader r;
  r.Fd = fd;
  r.Buf.reset(new char[capacity]);  // NOLINT(cppcoreguidelines-owning-memory): uninitialised on purpose
  r.Capacity = capacity;
  return r;
}

status readLine(reader& r, std::string_view& out) {
  std::size_t scanned = r.Start;
  for (;;) {
    const char* base = r.Buf.get();
    const void* nl = std::memchr(base + scanned, '\n', r.End - scanned);
    if (nl != nullptr) {
      std::size_t pos = static_cast<const char*>(nl) - base;
      out = std::string_view(base + r.Start, pos - r.Start);
      r.Start = pos + 1;
      return status::line;
    }
    // The bytes up to End hold no newline, so the next search covers only what the read adds.
    scanned = r.End;
    if (r.Start > 0 && r.End == r.Capacity) {
      // Move the partial line to the front to make room.
      std::memmove(r.Buf.get(), base + r.Start, r.End - r.Start);
      r.End -= r.Start;
      scanned -= r.Start;
      r.Start = 0;
    }
    // Still full with Start at 0, so one line fills the buffer; reading on would ask for 0 bytes,
    // and the resulting 0 would pass for end of input.
    if (r.End == r.Capacity) return status::tooLong;
    if (r.Deadline && !zio::readyBefore(r.Fd, POLLIN, r.Deadline)) return status::error;
    const ssize_t n = zio::uninterrupted([&] { return ::read(r.Fd, r.Buf.get() + r.End, r.Capacity - r.End); });
    if (n < 0) return status::error;
    if (n == 0) {
      out = std::string_view(r.Buf.get() + r.Start, r.End - r.Start);
      r.Start = r.End;
      return status::end;
    }
    r.End += static_cast<std::size_t>(n);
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
