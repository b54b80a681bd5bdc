// Verifying the proxy core before every run: what may be hashed at all,
// then the platform's way of hashing exactly the bytes that will run
// (verify_linux.cpp, verify_darwin.cpp).
#include <fcntl.h>
#include <sys/stat.h>

#include "verify.h"

namespace broker {

std::optional<verifiedFile> verify(const std::string& path, const std::string& expected,
                                   const zsync::latch& stop) {
  // Anything but a regular file (a named pipe, a device, a directory) is
  // refused before it is even opened, so that opening it has no effect of
  // its own. The same is checked again on the opened file, which is what
  // counts: the path may change in between.
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return std::nullopt;
  verifiedFile v;
  // Opened without waiting (a named pipe swapped in would otherwise hold the
  // broker in the open) and without ever making a terminal the broker's own.
  v.file = zguard::fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!v.file || ::fstat(v.file.n, &v.st) != 0) return std::nullopt;
  if (!S_ISREG(v.st.st_mode) || v.st.st_size > maxCoreSize) return std::nullopt;
  // A regular file is read the usual way from here on.
  int flags = ::fcntl(v.file.n, F_GETFL);
  if (flags < 0 || ::fcntl(v.file.n, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
  auto d = hashCore(v, stop);
  if (!d || *d != expected) return std::nullopt;
  return v;
}

}  // namespace broker
