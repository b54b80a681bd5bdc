// macOS: POSIX_SPAWN_CLOEXEC_DEFAULT.
#include "child.h"

namespace zclient {

// Only the descriptors named in the file actions (0, 1, 2) are inherited.
short spawnFlags() { return POSIX_SPAWN_CLOEXEC_DEFAULT; }
bool closeOthers(posix_spawn_file_actions_t&) { return true; }

}  // namespace zclient
