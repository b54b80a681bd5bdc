// Linux: opening the core only when it is a regular file at the moment of
// the open, and the volume's execute permission.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <string>

#include "paths.h"
#include "verify.h"

namespace broker {

zguard::fd openCore(const std::string& path, const privateCopy&, struct stat& st) {
  // A path-only descriptor opens nothing (no driver is asked, no named pipe
  // gets a reader); it pins the inode that the path names now, a symbolic
  // link followed. Only when that inode is a regular file of a size that
  // may be hashed is it opened for reading, through the descriptor itself,
  // so that whatever the path names meanwhile does not matter.
  zguard::fd pinned(::open(path.c_str(), O_PATH | O_CLOEXEC));
  struct stat first {};
  if (!pinned || ::fstat(pinned.N, &first) != 0 || !S_ISREG(first.st_mode) || first.st_size > maxCoreSize)
    return {};
  const std::string self = "/proc/self/fd/" + std::to_string(pinned.N);
  zguard::fd f(::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!f || !openedAsExamined(f.N, first, st)) return {};
  return f;
}

bool onExecutableVolume(int fd) {
  struct statvfs fs {};
  return ::fstatvfs(fd, &fs) == 0 && (fs.f_flag & ST_NOEXEC) == 0;
}

}  // namespace broker
