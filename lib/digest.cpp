// Digests of whole descriptors, over the platform's digest stream.
#include <unistd.h>

#include <cerrno>

#include "digest.h"

namespace zdigest {

std::optional<std::string> digestFile(int fd) {
  stream s = begin();
  if (!s) return std::nullopt;
  static constexpr std::size_t chunk = 1 << 16;
  auto buf = std::make_unique<unsigned char[]>(chunk);
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    update(s, buf.get(), static_cast<std::size_t>(n));
  }
  return finish(s);
}

}  // namespace zdigest
