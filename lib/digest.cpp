// Digests of whole descriptors, over the platform's digest stream.
#include <unistd.h>

#include <cerrno>

#include "digest.h"
#include "io.h"

namespace zdigest {

std::optional<std::string> digestFile(int fd, std::optional<std::uint64_t> size,
                                      const std::function<bool()>& stopped) {
  stream s = begin();
  if (!s) return std::nullopt;
  static constexpr std::size_t chunk = std::size_t{256} << 10;
  auto buf = std::make_unique<unsigned char[]>(chunk);
  std::uint64_t total = 0;
  for (;;) {
    // Asked before every read, including the last one that finds the end, so a stop can still
    // discard a fully read input.
    if (stopped && stopped()) return std::nullopt;
    const ssize_t n = zio::uninterrupted([&] { return ::read(fd, buf.get(), chunk); });
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // Checked inside the loop so that an endless or growing input is given up at the first excess
    // byte seen, not read to its end.
    if (size && total > *size) return std::nullopt;  // longer than it should be
    update(s, buf.get(), static_cast<std::size_t>(n));
  }
  // Only an input that is too short can differ here.
  if (size && total != *size) return std::nullopt;
  return finish(s);
}

}  // namespace zdigest
