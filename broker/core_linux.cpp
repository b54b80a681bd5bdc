// Linux: the core starts as the verified memory file itself, or by the
// private copy's path; it runs at once.
#include <string>

#include "core.h"

namespace broker {

std::optional<pid_t> startCore(childSetup c, const verifiedFile& exe) {
  // What starts is the private copy of the core that was hashed (see
  // copy_memfd_linux.cpp and copy_file.cpp), never the core file. The memory file
  // is executed as itself: the kernel resolves /proc/self/fd/N in the child,
  // where N is still open until the exec closes it (it is close-on-exec).
  // Nobody else holds the copy and it can no longer change, so the bytes
  // that run are the bytes that were hashed, whatever has happened to the
  // core file or its path since. This works for a binary; a script would
  // fail, as its interpreter could no longer open the closed descriptor. The
  // private file is executed by its path, in a directory only root may
  // enter. The program name the core sees stays the xray path.
  if (exe.RunPath.empty()) {
    c.Path = "/proc/self/fd/" + std::to_string(exe.File.N);
    c.Keep = exe.File.N;
  } else {
    c.Path = exe.RunPath;
  }
  c.Suspended = false;
  return spawnChild(c);
}

bool resumeCore(pid_t) { return true; }

}  // namespace broker
