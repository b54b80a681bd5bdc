// macOS: the core file itself is hashed. macOS cannot execute a descriptor,
// so startCore starts the core suspended and resumes it only when its image
// is this file, unchanged in size and change time since it was opened.
#include "digest.h"
#include "verify.h"

namespace broker {

std::optional<std::string> hashCore(verifiedFile& v, const zsync::latch& stop) {
  return zdigest::digestFile(v.file.n, static_cast<std::uint64_t>(v.st.st_size),
                             [&] { return zsync::given(stop); });
}

}  // namespace broker
