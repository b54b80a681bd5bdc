// Collecting a child's exit.
#include "process.h"

#include <sys/wait.h>

#include <cerrno>

namespace zproc {

std::optional<int> collect(pid_t pid) {
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &st, 0);
  } while (r < 0 && errno == EINTR);
  if (r != pid) return std::nullopt;
  return st;
}

}  // namespace zproc
