// macOS: exit notifiers are kqueues; the spawn passes on only the
// descriptors its file actions name.
#include <sys/event.h>

#include "child.h"

namespace broker {

// Only the descriptors named in the file actions (0, 1, 2) are inherited.
short spawnFlags() { return POSIX_SPAWN_CLOEXEC_DEFAULT; }
short suspendedSpawnFlag() { return POSIX_SPAWN_START_SUSPENDED; }
bool closeOthers(posix_spawn_file_actions_t&, int) { return true; }  // POSIX_SPAWN_CLOEXEC_DEFAULT does it

}  // namespace broker
