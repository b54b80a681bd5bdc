// macOS: opening the core only when it is a regular file at the moment of
// the open, and the volume's execute permission.
//
// macOS has no path-only descriptor, and every open asks the driver of a
// device or gives a named pipe a reader. So what the path names is first
// pinned, without opening it: a hard link to it (symbolic links followed)
// is made in the private copy's directory, which only root may enter. That
// entry cannot change any more; only when it is a regular file is it
// opened, and then the link is removed again. Where no such link can be
// made (the core lies on another volume, or on one without hard links, or
// the volume refuses it) the path is resolved, then examined and opened
// with no link followed (openExamined).
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "paths.h"
#include "verify.h"

namespace broker {
namespace {

// Without a pin: the path resolved once (realpath), then examined and
// opened with no symbolic link followed anywhere in it (O_NOFOLLOW_ANY).
// Only an entry put into one of those directories meanwhile can take the
// file's place, and only root can make a device node there (a link to one
// elsewhere is not followed, a hard link cannot cross volumes), so at worst a
// named pipe is opened, without waiting, and refused.
zguard::fd openExamined(const std::string& path, struct stat& st) {
  std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), &std::free);
  struct stat before {};
  if (!real || ::lstat(real.get(), &before) != 0 || !S_ISREG(before.st_mode) || before.st_size > maxCoreSize)
    return {};
  zguard::fd f(::open(real.get(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW_ANY));
  if (!f || !openedAsExamined(f.N, before, st)) return {};
  // A regular file is read the usual way from here on.
  int flags = ::fcntl(f.N, F_GETFL);
  if (flags < 0 || ::fcntl(f.N, F_SETFL, flags & ~O_NONBLOCK) != 0) return {};
  return f;
}

}  // namespace

zguard::fd openCore(const std::string& path, const privateCopy& place, struct stat& st) {
  if (!place.DirFd || place.Name.empty()) return {};
  const std::string pin = place.Name + ".pin";
  if (::linkat(AT_FDCWD, path.c_str(), place.DirFd.N, pin.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    if (errno == EXDEV || errno == ENOTSUP || errno == EPERM) return openExamined(path, st);
    return {};
  }
  struct stat pinned {};
  zguard::fd f;
  if (::fstatat(place.DirFd.N, pin.c_str(), &pinned, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(pinned.st_mode) &&
      pinned.st_size <= maxCoreSize)
    f = zguard::fd(::openat(place.DirFd.N, pin.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  (void)::unlinkat(place.DirFd.N, pin.c_str(), 0);
  if (!f || !openedAsExamined(f.N, pinned, st)) return {};
  return f;
}

bool onExecutableVolume(int fd) {
  struct statfs fs {};
  return ::fstatfs(fd, &fs) == 0 && (fs.f_flags & MNT_NOEXEC) == 0;
}

}  // namespace broker
