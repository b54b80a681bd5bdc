// Linux: the core runs from a private copy made while it is hashed.
//
// Executing the opened file itself would stop a file swapped in at the path,
// but not a write into the same file after the hash. So the core is copied
// into an anonymous memory file that only the broker holds, the copy is what
// is hashed, and once hashed it is sealed against every change; startCore
// executes that copy.
//
// The pass is a pipeline of three tasks over pieces of the file, so that the
// copy costs little more time than the hash alone: the copy task moves each
// piece into the memory file inside the kernel, the fetch task reads each
// copied piece back from the memory file into a ring of buffers, and the
// calling task hashes the ring. Every task heeds the stop signal between
// pieces, and any failure ends all three.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "broker.h"
#include "digest.h"

namespace broker {
namespace {

// A memory file that may be executed (6.3 on: said explicitly, since a
// system may make new memory files unexecutable by default).
constexpr unsigned execFlag = 0x0010U;  // MFD_EXEC
constexpr unsigned allSeals = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;

constexpr std::size_t piece = std::size_t{512} << 10;
constexpr std::size_t slots = 8;

// Progress of the three tasks, under its own lock.
struct pass {
  std::mutex M;
  std::condition_variable Moved;
  std::size_t Copied = 0;   // bytes in the memory file
  std::size_t Fetched = 0;  // pieces read back into the ring
  std::size_t Hashed = 0;   // pieces hashed; their slots are free again
  bool Failed = false;      // a task failed or saw stop: all of them end
};

void fail(pass& p) {
  std::lock_guard<std::mutex> lock(p.M);
  p.Failed = true;
  p.Moved.notify_all();
}

// Waits until `ready` holds or the pass has failed; false on failure.
template <class F>
bool awaitStep(pass& p, F ready) {
  std::unique_lock<std::mutex> lock(p.M);
  p.Moved.wait(lock, [&] { return p.Failed || ready(); });
  return !p.Failed;
}

template <class F>
void advance(pass& p, F step) {
  std::lock_guard<std::mutex> lock(p.M);
  step();
  p.Moved.notify_all();
}

struct job {
  int File;
  int Copy;
  std::size_t Size;
  std::size_t Pieces;
  unsigned char* Ring;
  const zsync::signal& Stop;
  pass& P;
};

std::size_t lengthOf(const job& j, std::size_t i) { return std::min(piece, j.Size - i * piece); }

// The file into the memory file, piece by piece; then the file must end.
void copyTask(job& j) {
  off_t at = 0;
  while (static_cast<std::size_t>(at) < j.Size) {
    if (zsync::given(j.Stop)) return fail(j.P);
    ssize_t n = ::sendfile(j.Copy, j.File, &at, std::min(piece, j.Size - static_cast<std::size_t>(at)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(j.P);  // a read error, or the file is shorter now
    advance(j.P, [&] { j.P.Copied = static_cast<std::size_t>(at); });
  }
  unsigned char more;
  ssize_t n;
  do {
    n = ::pread(j.File, &more, 1, at);
  } while (n < 0 && errno == EINTR);
  if (n != 0) fail(j.P);  // longer now, or unreadable
}

bool readFully(int fd, unsigned char* to, std::size_t n, off_t at) {
  while (n > 0) {
    ssize_t r = ::pread(fd, to, n, at);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    to += r;
    n -= static_cast<std::size_t>(r);
    at += r;
  }
  return true;
}

// Each copied piece back out of the memory file into its slot of the ring.
void fetchTask(job& j) {
  for (std::size_t i = 0; i < j.Pieces; ++i) {
    const std::size_t end = i * piece + lengthOf(j, i);
    if (!awaitStep(j.P, [&] { return j.P.Copied >= end && i - j.P.Hashed < slots; })) return;
    if (zsync::given(j.Stop)) return fail(j.P);
    if (!readFully(j.Copy, j.Ring + (i % slots) * piece, lengthOf(j, i), static_cast<off_t>(i * piece)))
      return fail(j.P);
    advance(j.P, [&] { j.P.Fetched = i + 1; });
  }
}

// The hash of the copy, as the fetch task hands it over.
std::optional<std::string> hashTask(job& j) {
  zdigest::stream s = zdigest::begin();
  if (!s) return std::nullopt;
  for (std::size_t i = 0; i < j.Pieces; ++i) {
    if (!awaitStep(j.P, [&] { return j.P.Fetched > i; })) return std::nullopt;
    if (zsync::given(j.Stop)) return std::nullopt;
    zdigest::update(s, j.Ring + (i % slots) * piece, lengthOf(j, i));
    advance(j.P, [&] { j.P.Hashed = i + 1; });
  }
  return zdigest::finish(s);
}

// Runs the three tasks; the digest when all of them completed.
std::optional<std::string> copyAndHash(job& j) {
  std::optional<std::string> d;
  std::thread copier, fetcher;
  {
    // Whatever happens here, both tasks have ended before the pass is left.
    zguard::defer joinTasks([&] {
      if (copier.joinable()) copier.join();
      if (fetcher.joinable()) fetcher.join();
    });
    auto guarded = [&j](void (*task)(job&)) {
      return [&j, task] {
        try {
          task(j);
        } catch (...) {
          fail(j.P);
        }
      };
    };
    try {
      copier = std::thread(guarded(copyTask));
      fetcher = std::thread(guarded(fetchTask));
    } catch (...) {
      fail(j.P);  // a task could not be created
      return std::nullopt;
    }
    d = hashTask(j);
    if (!d) fail(j.P);
  }
  if (j.P.Failed) return std::nullopt;
  return d;
}

zguard::fd memoryFile() {
  zguard::fd f(::memfd_create("xray", MFD_CLOEXEC | MFD_ALLOW_SEALING | execFlag));
  // Before 6.3 the flag is unknown, and every memory file may be executed.
  if (!f && errno == EINVAL) f = zguard::fd(::memfd_create("xray", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  return f;
}

}  // namespace

std::optional<std::string> hashCore(verifiedFile& v, const zsync::signal& stop) {
  // A core on a file system that forbids execution cannot be started; its
  // copy would not know that, so it is refused here.
  struct statvfs fs {};
  if (::fstatvfs(v.file.n, &fs) != 0 || (fs.f_flag & ST_NOEXEC) != 0) return std::nullopt;
  zguard::fd copy = memoryFile();
  if (!copy) return std::nullopt;

  const auto size = static_cast<std::size_t>(v.st.st_size);
  auto ring = std::make_unique_for_overwrite<unsigned char[]>(std::min(size, slots * piece));
  pass p;
  job j{v.file.n, copy.n, size, (size + piece - 1) / piece, ring.get(), stop, p};
  auto d = copyAndHash(j);
  if (!d) return std::nullopt;

  // The copy gets the file's permission bits (so a core that may not be
  // executed still fails to start), but not set-user-ID, set-group-ID or
  // sticky: it belongs to the broker. Then it is sealed against every change
  // and further seals; no shared mapping of it exists, so nothing holds up
  // the write seal.
  if (::fchmod(copy.n, v.st.st_mode & 0777) != 0 || ::fcntl(copy.n, F_ADD_SEALS, allSeals) != 0)
    return std::nullopt;
  v.file = std::move(copy);
  return d;
}

}  // namespace broker
