// macOS steps of the broker.
#include <mach-o/dyld.h>
#include <sys/param.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "broker.h"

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

std::optional<std::string> startDirectory() {
  static const std::optional<std::string> dir = []() -> std::optional<std::string> {
    char buf[MAXPATHLEN];
    if (::getcwd(buf, sizeof buf) == nullptr) return std::nullopt;
    return std::string(buf);
  }();
  return dir;
}

}  // namespace broker
