// Linux: glibc's closefrom spawn action.
#include "child.h"

namespace zclient {

short spawnFlags() { return 0; }

bool closeOthers(posix_spawn_file_actions_t& fa) { return posix_spawn_file_actions_addclosefrom_np(&fa, 3) == 0; }

}  // namespace zclient
