// Linux: a child's end as a pidfd.
#include <sys/syscall.h>
#include <unistd.h>

#include "process.h"

namespace zproc {

zguard::fd exitNotifier(pid_t pid) {
  // A pidfd (close-on-exec by nature) becomes readable when the child ends.
  return zguard::fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

}  // namespace zproc
