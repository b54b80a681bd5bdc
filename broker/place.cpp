// The private copy's place: the walk from the root (each directory opened
// relative to the one before it and examined on its own descriptor, never
// by a path that could name something else by then), and the removal of
// what a directory holds.
#include "place.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstring>

namespace broker {

bool rootOnlyDirectory(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool copyDirectory(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == 0700;
}

namespace {

constexpr int dirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool rootOnly(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && rootOnlyDirectory(st);
}

}  // namespace

zguard::fd openRootOnlyPath(const char* path) {
  if (path == nullptr || path[0] != '/') return {};
  zguard::fd at(::open("/", dirFlags));
  if (!at || !rootOnly(at.N)) return {};
  const char* p = path + 1;
  char name[NAME_MAX + 1];
  while (*p != '\0') {
    const char* end = std::strchr(p, '/');
    const std::size_t len = end != nullptr ? static_cast<std::size_t>(end - p) : std::strlen(p);
    // Only a clean path: no empty element (a doubled or trailing slash), no
    // "." or "..".
    if (len == 0 || len > NAME_MAX || (p[0] == '.' && (len == 1 || (len == 2 && p[1] == '.')))) return {};
    std::memcpy(name, p, len);
    name[len] = '\0';
    zguard::fd next(::openat(at.N, name, dirFlags));
    if (!next || !rootOnly(next.N)) return {};
    at = std::move(next);
    p += len;
    if (*p == '/') {
      ++p;
      if (*p == '\0') return {};
    }
  }
  return at;
}

bool emptyDirectory(int dir) {
  const int d = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return false;
  DIR* list = ::fdopendir(d);
  if (list == nullptr) {
    ::close(d);
    return false;
  }
  bool empty = true;
  while (const dirent* e = ::readdir(list)) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    if (::unlinkat(dir, n, 0) != 0 && ::unlinkat(dir, n, AT_REMOVEDIR) != 0) empty = false;
  }
  ::closedir(list);
  return empty;
}

}  // namespace broker
