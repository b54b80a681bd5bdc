// Verifying the proxy core before every run, so that exactly the hashed
// bytes run: the core is copied into a private place while the copy is
// hashed, and the copy is what starts.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "guard.h"
#include "reason.h"
#include "sync.h"

namespace broker {

// A private file copy of the core (the file-copy build, and always on
// macOS): a file in a directory of its own, in a place whose whole path
// only root can change. The file and, once no other verification uses it,
// the directory are removed when this goes.
struct privateCopy {
  std::string Dir;      // the directory's path (coreCopyDir)
  std::string DirName;  // its name in the place (coreCopyName)
  std::string Name;     // the file's name in it; empty: no file (yet)
  zguard::fd Place;     // the place, opened by walking its path from the root
  zguard::fd DirFd;     // the directory, opened in the place without following a link
  bool Joined = false;  // counted among the directory's users (leavePlace)
  privateCopy() = default;
  privateCopy(privateCopy&& o) noexcept;
  privateCopy& operator=(privateCopy&& o) noexcept;
  privateCopy(const privateCopy&) = delete;
  privateCopy& operator=(const privateCopy&) = delete;
  ~privateCopy();
  void reset();
};

// The proxy core as it was verified, so that exactly the hashed bytes run.
// `File` is what startCore starts: a private copy of the core, made while it
// was hashed (Linux by default: a sealed memory file, executed as a
// descriptor; the file-copy build and macOS: a read-only descriptor of the
// private file, executed by `RunPath`). `Status` is the status of the core
// file when it was opened, `Copied` that of the finished private file.
struct verifiedFile {
  zguard::fd File;
  struct stat Status {};
  struct stat Copied {};
  std::string RunPath;  // empty: `File` itself is executed
  privateCopy Copy;     // removed once the core has started, or on the way out
};

// The largest core file that is hashed at all.
inline constexpr off_t maxCoreSize = off_t{1} << 30;

// Verifies the core file at `path` (a symbolic link is followed): only a
// regular file of at most maxCoreSize bytes whose digest is `expected`; the
// stop signal ends the hashing early (then nothing). The file is opened,
// hashed and copied on a task of its own, which the caller leaves behind
// at once on stop, however long a read of the file may block in the
// system; a task left behind starts nothing and is never waited for.
// Without a file, why: stop, core-busy (too many verifications left
// behind), core-place, core-missing, core-type, core-size, core-open,
// core-noexec, core-copy, core-digest, resources.
refusable<verifiedFile> verify(const std::string& path, const std::string& expected,
                               const zsync::latch& stop);

// At the broker's end: true when no verification task that was left behind
// still runs (those that have finished are collected); false when one does,
// and the broker must then end without waiting for it (_exit).
bool verifyTasksEnded();

// The directory of the private copies of the broker with process id `pid`:
// its name, `zavlen-<pid>`, in the place (coreCopyPlace, a build setting),
// which only root can change, so that the watchdog knows it without a
// message; and its whole path.
std::string coreCopyName(pid_t pid);
std::string coreCopyDir(pid_t pid);

// Why a core file at `path` could not be opened for hashing, looked at
// again after the open failed: core-missing, core-type, core-size, or
// core-open (it changed between, or the open failed otherwise).
reason coreOpenFailure(const std::string& path);

// Removes the directory `name` in the place `place` with every file in it,
// if the place's path still holds (openRootOnlyPath) and the directory is
// one that a broker makes (copyDirectory); plain system calls only (the
// watchdog calls it once the broker has gone).
void removeCoreCopies(const char* place, const char* name);

// ---- verify_*.cpp and copy_*.cpp ---------------------------------------
// Opens the core file at `path` for reading, following symbolic links, only
// if what it names is a regular file at the moment of the open; nothing is
// opened otherwise (a named pipe or a device is never opened). `place` is
// the private copy's place (empty in the memory-file build). Status of the
// opened file in `st`.
zguard::fd openCore(const std::string& path, const privateCopy& place, struct stat& st);

// False when the file lies on a volume that forbids executing files.
bool onExecutableVolume(int fd);

// Prepares the private copy's place (the file-copy build: the place's path
// walked from the root, and in it the broker's own directory that only root
// may enter; the memory-file build: nothing). False, with nothing made,
// when any directory on the place's path is not root's alone, or what has
// the directory's name is not a directory that a broker makes. `serial`
// names this verification's file.
bool prepareCopy(privateCopy& c, pid_t broker, unsigned serial);

// A verification is done with the directory (c.Joined): the last one out
// removes it (the file-copy build; the memory-file build has none).
void leavePlace(privateCopy& c);

// A whole piece of `n` bytes at `at` of the core file: false on a read
// error, or when the file is shorter now. And whether the file still ends
// at `size`: false when it is longer now, or unreadable. (Both copies read
// the core through these.)
bool readPiece(int fd, void* to, std::size_t n, off_t at);
bool endsAt(int fd, off_t size);

// The hex digest of the bytes that will run, from `v.File`, the opened core
// file (blocking reads, status in `v.Status`): the file is copied into the
// private copy while what is copied is hashed, and `v.File` is then the
// copy. Nothing on a read failure, on a file that does not end after
// `v.Status.st_size` bytes, or on stop.
std::optional<std::string> hashCore(verifiedFile& v, const zsync::latch& stop);

// The image check of a core started suspended (macOS, the second line
// behind the private copy), over plain inputs so that it runs anywhere: the
// memory regions of the child in address order as the system lists them,
// and the private copy as it was when finished (`then`) and is now (`now`).
// True only when the first region that is backed by a file is the copy
// (device and inode), and the copy kept its size. Its change time is
// recorded but not compared: only root can reach the copy to change it,
// while the system itself may touch its metadata (an extended attribute
// that a security policy adds) without changing a byte.
struct imageRegion {
  bool FileBacked = false;
  std::uint64_t Dev = 0, Ino = 0;
};
struct fileMark {
  std::uint64_t Dev = 0, Ino = 0;
  std::int64_t Size = 0;
  std::int64_t ChangeSec = 0, ChangeNsec = 0;  // not compared (above)
};
bool imageIsCopy(const std::vector<imageRegion>& regions, const fileMark& then, const fileMark& now);

}  // namespace broker
