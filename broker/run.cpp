// Verifying and running the proxy core.
#include <fcntl.h>

#include "broker.h"
#include "digest.h"

namespace broker {

std::optional<verifiedFile> verify(const std::string& path, const std::string& expected) {
  verifiedFile v;
  v.file = zguard::fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!v.file || ::fstat(v.file.n, &v.st) != 0) return std::nullopt;
  auto d = zdigest::digestFile(v.file.n);
  if (!d || *d != expected) return std::nullopt;
  return v;
}

void run(int, const zsync::signal&, const std::string&, verifiedFile&, const std::string&) {}

}  // namespace broker
