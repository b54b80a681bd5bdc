// Linux: the start path, from the auxiliary vector.
#include <sys/auxv.h>

#include "paths.h"

namespace broker {

std::optional<std::string> startPath() {
  // The path given to execve, exactly as the caller wrote it.
  // getauxval hands every entry over as an integer; this one is an address.
  const char* p = reinterpret_cast<const char*>(getauxval(AT_EXECFN));  // NOLINT(performance-no-int-to-ptr)
  if (p == nullptr) return std::nullopt;
  return std::string(p);
}

}  // namespace broker
