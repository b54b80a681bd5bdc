// macOS: exit notifiers are kqueues; the spawn passes on only the
// descriptors its file actions name.
#include <sys/event.h>

#include "child.h"

namespace broker {

zguard::fd exitNotifier(pid_t pid) {
  // A kqueue watching the process's exit; it becomes readable when the exit
  // is pending. A kqueue is not inherited by children.
  zguard::fd kq(::kqueue());
  if (!kq) return kq;
  struct kevent change;
  EV_SET(&change, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  if (::kevent(kq.n, &change, 1, nullptr, 0, nullptr) != 0) return {};
  return kq;
}

// Only the descriptors named in the file actions (0, 1, 2) are inherited.
short spawnFlags() { return POSIX_SPAWN_CLOEXEC_DEFAULT; }
short suspendedSpawnFlag() { return POSIX_SPAWN_START_SUSPENDED; }
bool closeOthers(posix_spawn_file_actions_t&, int) { return true; }  // POSIX_SPAWN_CLOEXEC_DEFAULT does it

}  // namespace broker
