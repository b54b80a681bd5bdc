// Linux (the default build): the core runs from a private memory file made
// while it is hashed.
//
// Executing the opened file itself would stop a file swapped in at the path,
// but not a write into the same file after the hash. So the core is copied
// into an anonymous memory file that only the broker holds, the copy is what
// is hashed, and once hashed it is sealed against every change; startCore
// executes that copy.
//
// The pass runs over pieces of the file in three tasks, so that the copy
// costs little more time than the hash alone: two copy tasks take every
// other piece, read it from the file, write it into the memory file and read
// it back from there into a ring of buffers, while the calling task hashes
// the ring in order. Every task heeds the stop signal between pieces, and a
// failure in any of them ends all three.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "digest.h"
#include "io.h"
#include "verify.h"

namespace broker {
namespace {

// A memory file that may be executed (6.3 on: said explicitly, since a
// system may make new memory files unexecutable by default).
constexpr unsigned execFlag = 0x0010U;  // MFD_EXEC
constexpr unsigned allSeals = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;

constexpr std::size_t piece = std::size_t{256} << 10;
constexpr std::size_t slots = 8;
constexpr std::size_t copiers = 2;

// Progress of the pass, under its own lock, not lib/sync's hub: three tasks
// hand over every 256 KiB piece. On the one hub each step would wake every
// waiter in the broker and build a wait's branches anew (the verifyCall and
// coreCheck benchmarks time this pass).
struct pass {
  std::mutex M;
  std::condition_variable Moved;
  std::vector<char> Fetched;  // per piece: read back into its slot
  std::size_t Hashed = 0;     // pieces hashed; their slots are free again
  bool Failed = false;        // a task failed or saw stop: all of them end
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
  unsigned char* Ring;     // `slots` pieces
  unsigned char* Staging;  // one piece per copy task
  const zsync::latch& Stop;
  pass& P;
};

std::size_t lengthOf(const job& j, std::size_t i) { return std::min(piece, j.Size - i * piece); }
unsigned char* slotOf(const job& j, std::size_t i) { return j.Ring + (i % slots) * piece; }

// Copy task `k`: pieces k, k + copiers, ... into the memory file, and each
// back out of it into its slot once that slot is free.
void copyTask(job& j, std::size_t k) {
  unsigned char* staging = j.Staging + k * piece;
  for (std::size_t i = k; i < j.Pieces; i += copiers) {
    if (zsync::given(j.Stop)) return fail(j.P);
    const auto at = static_cast<off_t>(i * piece);
    const std::size_t n = lengthOf(j, i);
    if (!readPiece(j.File, staging, n, at) || !zio::writeAllAt(j.Copy, staging, n, at)) return fail(j.P);
    if (!awaitStep(j.P, [&] { return i - j.P.Hashed < slots; })) return;
    if (!readPiece(j.Copy, slotOf(j, i), n, at)) return fail(j.P);
    advance(j.P, [&] { j.P.Fetched[i] = 1; });
  }
}

// The hash of the copy, piece by piece in order as the copy tasks hand the
// pieces over; then the file must end where it ended when it was opened.
std::optional<std::string> hashTask(job& j) {
  zdigest::stream s = zdigest::begin();
  if (!s) return std::nullopt;
  for (std::size_t i = 0; i < j.Pieces; ++i) {
    if (!awaitStep(j.P, [&] { return j.P.Fetched[i] != 0; })) return std::nullopt;
    if (zsync::given(j.Stop)) return std::nullopt;
    zdigest::update(s, slotOf(j, i), lengthOf(j, i));
    advance(j.P, [&] { j.P.Hashed = i + 1; });
  }
  if (!endsAt(j.File, static_cast<off_t>(j.Size))) return std::nullopt;
  return zdigest::finish(s);
}

// Runs the tasks; the digest when all of them completed.
std::optional<std::string> copyAndHash(job& j) {
  std::optional<std::string> d;
  if (j.Pieces <= slots) {
    // A small core fits the ring whole: the calling task copies it and then
    // hashes it, as starting tasks would cost more than they save.
    for (std::size_t k = 0; k < copiers; ++k) copyTask(j, k);
    d = hashTask(j);
    return j.P.Failed ? std::nullopt : d;
  }
  std::thread tasks[copiers];
  {
    // Whatever happens here, the copy tasks have ended before the pass is left.
    zguard::defer joinTasks([&] {
      for (auto& t : tasks)
        if (t.joinable()) t.join();
    });
    for (std::size_t k = 0; k < copiers; ++k) {
      bool started = zsync::startTask(tasks[k], [&j, k] {
        try {
          copyTask(j, k);
        } catch (...) {
          fail(j.P);  // a copy task that throws fails the pass like one that fails
        }
      });
      if (!started) {
        fail(j.P);  // a task could not be created
        return std::nullopt;
      }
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

bool prepareCopy(privateCopy&, pid_t, unsigned) { return true; }  // a memory file needs no place
void leavePlace(privateCopy&) {}

std::optional<std::string> hashCore(verifiedFile& v, const zsync::latch& stop) {
  zguard::fd copy = memoryFile();
  if (!copy) return std::nullopt;

  const auto size = static_cast<std::size_t>(v.Status.st_size);
  const std::size_t pieces = (size + piece - 1) / piece;
  auto buffers = std::make_unique_for_overwrite<unsigned char[]>((slots + copiers) * piece);
  pass p;
  p.Fetched.assign(pieces, 0);
  job j{v.File.N, copy.N, size, pieces, buffers.get(), buffers.get() + slots * piece, stop, p};
  auto d = copyAndHash(j);
  if (!d) return std::nullopt;

  // The copy gets the file's permission bits (so a core that may not be
  // executed still fails to start), but not set-user-ID, set-group-ID or
  // sticky: it belongs to the broker. Then it is sealed against every change
  // and further seals; no shared mapping of it exists, so nothing holds up
  // the write seal.
  if (::fchmod(copy.N, v.Status.st_mode & 0777) != 0 || ::fcntl(copy.N, F_ADD_SEALS, allSeals) != 0)
    return std::nullopt;
  v.File = std::move(copy);
  return d;
}

}  // namespace broker
