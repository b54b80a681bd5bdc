// Linux twin of the broker's operating-system steps.
#include <sys/auxv.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "broker.h"

namespace broker {

std::optional<std::string> startPath() {
  // The path given to execve, exactly as the caller wrote it.
  const char* p = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (p == nullptr) return std::nullopt;
  return std::string(p);
}

std::optional<std::string> startDirectory() {
  // Determined once: the first call happens before anything could change it.
  static const std::optional<std::string> dir = []() -> std::optional<std::string> {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) return std::nullopt;
    return std::string(buf);
  }();
  return dir;
}

}  // namespace broker
