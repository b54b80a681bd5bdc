// The core's private copy as a file (always on macOS, which cannot execute
// a descriptor; on Linux the file-copy build): the core is copied into a
// fresh file in a directory of its own that only root may enter, in a place
// whose whole path only root can change, while what is copied is hashed,
// and that file is what starts, by its path. Nobody else can open, map or
// replace it, nor change what its path names, so whatever happens to the
// core file or its path after the hash (a write through a shared mapping
// included) never reaches what runs. It is removed, with its directory,
// once the core has started and on every way out; the watchdog removes the
// directory if the broker dies.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>

#include "digest.h"
#include "io.h"
#include "paths.h"
#include "place.h"
#include "settings.h"
#include "verify.h"

namespace broker {
namespace {

constexpr std::size_t piece = std::size_t{256} << 10;

// The verifications of this broker that use its directory now (one that was
// left behind among them). While there are none, nothing of this broker is
// in it: a directory of that name is a leftover of an earlier broker with
// the same process id.
std::mutex placeLock;
int placeUsers = 0;

// The broker's directory in the place, opened without following a link:
// made (mode 0700, whatever the file mode mask) when missing; one that is
// there must be one that a broker makes (root's, 0700), and is emptied when
// it is a leftover (only root can have put anything into it).
zguard::fd openOwnDirectory(int place, const std::string& name, bool leftover) {
  const bool made = ::mkdirat(place, name.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) return {};
  zguard::fd d(::openat(place, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!d || (made && ::fchmod(d.N, 0700) != 0)) return {};
  struct stat st {};
  if (::fstat(d.N, &st) != 0 || !copyDirectory(st)) return {};
  if (!made && leftover && !emptyDirectory(d.N)) return {};
  return d;
}

}  // namespace

bool prepareCopy(privateCopy& c, pid_t broker, unsigned serial) {
  std::lock_guard<std::mutex> lock(placeLock);
  // The place's whole path walked from the root, on every run: a directory
  // on it that anyone but root may change refuses the run, before anything
  // is made or copied.
  zguard::fd place = openRootOnlyPath(coreCopyPlace().c_str());
  if (!place) return false;
  const std::string name = coreCopyName(broker);
  zguard::fd d = openOwnDirectory(place.N, name, placeUsers == 0);
  if (!d) return false;
  ++placeUsers;
  c.Joined = true;
  c.Place = std::move(place);
  c.DirFd = std::move(d);
  c.DirName = name;
  c.Dir = coreCopyDir(broker);
  c.Name = "xray-" + std::to_string(serial);
  return true;
}

void leavePlace(privateCopy& c) {
  std::lock_guard<std::mutex> lock(placeLock);
  // The last one out removes the directory, by its name in the place.
  if (--placeUsers == 0 && c.Place) (void)::unlinkat(c.Place.N, c.DirName.c_str(), AT_REMOVEDIR);
}

std::optional<std::string> hashCore(verifiedFile& v, const zsync::latch& stop) {
  privateCopy& c = v.Copy;
  if (!c.DirFd || c.Name.empty()) return std::nullopt;
  // A fresh file: created here, never there before, so nobody holds it. A
  // verification running at the same time removing the directory meanwhile
  // leaves it without a place: that fails this one.
  zguard::fd w(::openat(c.DirFd.N, c.Name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!w) {
    c.Name.clear();  // not ours to remove
    return std::nullopt;
  }
  zdigest::stream s = zdigest::begin();
  if (!s) return std::nullopt;
  auto buf = std::make_unique_for_overwrite<unsigned char[]>(piece);
  const auto size = static_cast<std::uint64_t>(v.Status.st_size);
  std::uint64_t done = 0;
  // One pass: each piece is read from the core, written into the copy, and
  // the bytes written are hashed (only the broker can write the copy, so
  // they are what it holds).
  while (done < size) {
    if (zsync::given(stop)) return std::nullopt;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece, size - done));
    if (!readPiece(v.File.N, buf.get(), want, static_cast<off_t>(done))) return std::nullopt;
    if (!zio::writeAllAt(w.N, buf.get(), want, static_cast<off_t>(done))) return std::nullopt;
    zdigest::update(s, buf.get(), want);
    done += want;
  }
  if (!endsAt(v.File.N, static_cast<off_t>(size))) return std::nullopt;
  // The file's permission bits (a core that may not be executed still fails
  // to start), without set-user-ID, set-group-ID or sticky: it is the
  // broker's. Then the copy is held read-only and the writing descriptor
  // closed, so that it can be executed (Linux refuses to execute a file
  // open for writing).
  if (::fchmod(w.N, v.Status.st_mode & 0777) != 0) return std::nullopt;
  zguard::fd r(::openat(c.DirFd.N, c.Name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat wst {};
  if (!r || ::fstat(w.N, &wst) != 0 || !openedAsExamined(r.N, wst, v.Copied) || v.Copied.st_size != v.Status.st_size)
    return std::nullopt;
  w.reset();
  v.File = std::move(r);
  v.RunPath = c.Dir + "/" + c.Name;
  return zdigest::finish(s);
}

}  // namespace broker
