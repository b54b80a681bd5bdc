// macOS: a child's end as a kqueue that watches it.
#include <sys/event.h>

#include "process.h"

namespace zproc {

zguard::fd exitNotifier(pid_t pid) {
  // A kqueue watching the process's exit; it becomes readable when the exit
  // is pending. A kqueue is not inherited by children.
  zguard::fd kq(::kqueue());
  if (!kq) return kq;
  struct kevent change;
  EV_SET(&change, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  if (::kevent(kq.N, &change, 1, nullptr, 0, nullptr) != 0) return {};
  return kq;
}

}  // namespace zproc
