// Linux: exit notifiers are pidfds; the spawn closes what the broker
// inherited by number.
#include <sys/syscall.h>
#include <unistd.h>

#include "child.h"

namespace broker {

short spawnFlags() { return 0; }
short suspendedSpawnFlag() { return 0; }

bool closeOthers(posix_spawn_file_actions_t& fa, int keep) {
  // The broker's own descriptors are close-on-exec; this also stops any that
  // it inherited without the flag. A close of a number that is not open is
  // no error for glibc's spawn.
  if (keep < 3) return posix_spawn_file_actions_addclosefrom_np(&fa, 3) == 0;
  for (int n = 3; n < keep; ++n)
    if (posix_spawn_file_actions_addclose(&fa, n) != 0) return false;
  return posix_spawn_file_actions_addclosefrom_np(&fa, keep + 1) == 0;
}

}  // namespace broker
