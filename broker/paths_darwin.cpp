// macOS: the start path, from dyld.
#include <mach-o/dyld.h>

#include <cstdint>
#include <vector>

#include "paths.h"

namespace broker {

std::optional<std::string> startPath() {
  // The path the executable was started under, as given to exec: not
  // resolved through symbolic links, possibly relative.
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
  return std::string(buf.data());
}

}  // namespace broker
