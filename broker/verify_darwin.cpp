// macOS: the core file itself is hashed. macOS cannot execute a descriptor,
// so startCore starts the core suspended and resumes it only when its image
// is this file, unchanged in size and change time since it was opened.
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "broker.h"
#include "digest.h"

namespace broker {

std::optional<std::string> hashCore(verifiedFile& v, const zsync::signal& stop) {
  zdigest::stream s = zdigest::begin();
  if (!s) return std::nullopt;
  static constexpr std::size_t chunk = std::size_t{256} << 10;
  auto buf = std::make_unique<unsigned char[]>(chunk);
  off_t total = 0;
  for (;;) {
    if (zsync::given(stop)) return std::nullopt;
    ssize_t n = ::read(v.file.n, buf.get(), chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    total += n;
    if (total > v.st.st_size) return std::nullopt;  // longer than when it was opened
    zdigest::update(s, buf.get(), static_cast<std::size_t>(n));
  }
  if (total != v.st.st_size) return std::nullopt;
  return zdigest::finish(s);
}

}  // namespace broker
