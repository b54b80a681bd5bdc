// The core's output as the broker reads it: the start-line rule and the line
// buffer over the output pipe.
#include "output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "io.h"

namespace broker {

namespace {

// White space in UTF-8 beyond ASCII: NEL, NO-BREAK SPACE, OGHAM SPACE MARK,
// EN QUAD to HAIR SPACE, LINE and PARAGRAPH SEPARATOR, NARROW NO-BREAK
// SPACE, MEDIUM MATHEMATICAL SPACE, IDEOGRAPHIC SPACE.
constexpr std::string_view wideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

bool asciiSpace(char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); }

std::size_t spaceAtEnd(std::string_view s) {
  if (s.empty()) return 0;
  if (asciiSpace(s.back())) return 1;
  for (auto w : wideSpaces)
    if (s.size() >= w.size() && s.substr(s.size() - w.size()) == w) return w.size();
  return 0;
}

std::size_t spaceAtStart(std::string_view s) {
  if (s.empty()) return 0;
  if (asciiSpace(s.front())) return 1;
  for (auto w : wideSpaces)
    if (s.substr(0, w.size()) == w) return w.size();
  return 0;
}

}  // namespace

bool isStartLine(std::string_view line) {
  if (line.find("core: Xray ") == std::string_view::npos) return false;
  while (std::size_t n = spaceAtEnd(line)) line.remove_suffix(n);
  while (std::size_t n = spaceAtStart(line)) line.remove_prefix(n);
  constexpr std::string_view tail = " started";
  return line.size() >= tail.size() && line.substr(line.size() - tail.size()) == tail;
}

// Reads what the output has; false at its end (or on a read error).
bool readOutput(outputLines& o, int fd, const zsync::notice& started) {
  if (o.Discarding) {
    return zio::uninterrupted([&] { return ::read(fd, o.Buf.get(), lineCapacity); }) > 0;
  }
  // The poll said it is readable, so the retried read does not block.
  const ssize_t n = zio::uninterrupted([&] { return ::read(fd, o.Buf.get() + o.Len, lineCapacity - o.Len); });
  if (n < 0) return false;
  if (n == 0) {
    // A last line without a line feed still counts.
    if (o.Len > 0 && isStartLine(std::string_view(o.Buf.get(), o.Len))) zsync::offer(started);
    return false;
  }
  const char* b = o.Buf.get();
  std::size_t from = 0, end = o.Len + static_cast<std::size_t>(n);
  for (std::size_t i = o.Len; i < end; ++i) {
    if (b[i] != '\n') continue;
    std::string_view line(b + from, i - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (isStartLine(line)) zsync::offer(started);
    from = i + 1;
  }
  o.Len = end - from;
  if (from > 0 && o.Len > 0) std::memmove(o.Buf.get(), b + from, o.Len);
  if (o.Len == lineCapacity) o.Discarding = true;  // no line feed in 64 KiB
  return true;
}

}  // namespace broker
