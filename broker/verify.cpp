// Verifying the proxy core before every run: what may be hashed at all, on
// a task that a stop leaves behind, then the build's way of copying the core
// into a private place while the copy is hashed (copy_memfd_linux.cpp,
// copy_file.cpp), so that exactly the hashed bytes run; and the image check
// behind it on macOS.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "io.h"
#include "place.h"
#include "settings.h"
#include "verify.h"

namespace broker {

// ---- the private copy's place -------------------------------------------

std::string coreCopyName(pid_t pid) { return "zavlen-" + std::to_string(pid); }

std::string coreCopyDir(pid_t pid) {
  const std::string& place = coreCopyPlace();
  return (place == "/" ? "" : place) + "/" + coreCopyName(pid);
}

privateCopy::privateCopy(privateCopy&& o) noexcept
    : Dir(std::move(o.Dir)),
      DirName(std::move(o.DirName)),
      Name(std::move(o.Name)),
      Place(std::move(o.Place)),
      DirFd(std::move(o.DirFd)),
      Joined(std::exchange(o.Joined, false)) {
  o.Dir.clear();
  o.DirName.clear();
  o.Name.clear();
}

privateCopy& privateCopy::operator=(privateCopy&& o) noexcept {
  if (this != &o) {
    reset();
    Dir = std::move(o.Dir);
    DirName = std::move(o.DirName);
    Name = std::move(o.Name);
    Place = std::move(o.Place);
    DirFd = std::move(o.DirFd);
    Joined = std::exchange(o.Joined, false);
    o.Dir.clear();
    o.DirName.clear();
    o.Name.clear();
  }
  return *this;
}

privateCopy::~privateCopy() { reset(); }

void privateCopy::reset() {
  // The file by its name in the directory that was opened (nobody else can
  // change that directory), then the directory, by its name in the place,
  // once no other verification uses it.
  if (DirFd && !Name.empty()) (void)::unlinkat(DirFd.N, Name.c_str(), 0);
  if (Joined) leavePlace(*this);
  Joined = false;
  DirFd.reset();
  Place.reset();
  Dir.clear();
  DirName.clear();
  Name.clear();
}

void removeCoreCopies(const char* place, const char* name) {
  zguard::fd at = openRootOnlyPath(place);
  if (!at) return;
  zguard::fd d(::openat(at.N, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!d || ::fstat(d.N, &st) != 0 || !copyDirectory(st)) return;
  (void)emptyDirectory(d.N);
  (void)::unlinkat(at.N, name, AT_REMOVEDIR);
}

// ---- reading the core -----------------------------------------------------

bool readPiece(int fd, void* to, std::size_t n, off_t at) {
  auto got = zio::readAll(fd, to, n, at);
  return got && *got == n;
}

bool endsAt(int fd, off_t size) {
  unsigned char more;
  auto n = zio::readAll(fd, &more, 1, size);
  return n && *n == 0;
}

reason coreOpenFailure(const std::string& path) {
  // Only examined, never opened: a path that names a device or a named
  // pipe is told apart without asking its driver.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? reason::coreMissing : reason::coreOpen;
  if (!S_ISREG(st.st_mode)) return reason::coreType;
  if (st.st_size > maxCoreSize) return reason::coreSize;
  return reason::coreOpen;
}

// ---- the image check ------------------------------------------------------

bool imageIsCopy(const std::vector<imageRegion>& regions, const fileMark& then, const fileMark& now) {
  // Device, inode and size; not the change time, which a change of the
  // copy's metadata alone moves (nobody but root can reach the copy, and a
  // root process that writes it is out of reach of any check here).
  if (now.Dev != then.Dev || now.Ino != then.Ino || now.Size != then.Size) return false;
  for (const imageRegion& r : regions)
    if (r.FileBacked) return r.Dev == now.Dev && r.Ino == now.Ino;
  return false;
}

// ---- verifying on a task that can be left behind --------------------------

namespace {

// At most this many verifications left behind may still be running (each
// blocked in a read that the system does not end); more refuse at once.
constexpr std::size_t maxLeftBehind = 4;

// What one verification task and its caller share. The task owns
// everything it uses through this and its own captures; once left behind it
// touches nothing else, and its result, whenever it comes, is dropped (the
// private copy is removed with it), so it can never start a core.
struct verifyTask {
  std::mutex M;
  bool LeftBehind = false;
  refusable<verifiedFile> Result = reason::resources;
  zsync::latch Done = zsync::makeLatch();
  std::atomic<bool> Finished{false};  // set as the task's last act
};

// The tasks left behind, detached (nothing ever joins them: one may never
// end); only the callers of verify and verifyTasksEnded touch this, never a
// task.
std::mutex leftLock;
std::vector<std::shared_ptr<verifyTask>>& leftTasks() {
  static std::vector<std::shared_ptr<verifyTask>> tasks;
  return tasks;
}

// Forgets the tasks left behind that have finished; the number still
// running.
std::size_t dropFinished() {
  auto& tasks = leftTasks();
  std::erase_if(tasks, [](const std::shared_ptr<verifyTask>& t) { return t->Finished.load(); });
  return tasks.size();
}

refusable<verifiedFile> verifyHere(const std::string& path, const std::string& expected,
                                   const zsync::latch& stop, pid_t broker, unsigned serial) {
  verifiedFile v;
  if (!prepareCopy(v.Copy, broker, serial)) return reason::corePlace;
  // Only a regular file is opened at all (openCore), and only one of at
  // most maxCoreSize bytes is read.
  v.File = openCore(path, v.Copy, v.Status);
  if (!v.File) return coreOpenFailure(path);
  if (!S_ISREG(v.Status.st_mode)) return reason::coreType;
  if (v.Status.st_size > maxCoreSize) return reason::coreSize;
  // A core on a volume that forbids execution could not be started from
  // there; its copy would not know that, so it is refused here.
  if (!onExecutableVolume(v.File.N)) return reason::coreNoexec;
  auto d = hashCore(v, stop);
  if (!d) return zsync::given(stop) ? reason::stop : reason::coreCopy;
  if (*d != expected) return reason::coreDigest;
  return v;
}

}  // namespace

refusable<verifiedFile> verify(const std::string& path, const std::string& expected,
                               const zsync::latch& stop) {
  static std::atomic<unsigned> serials{0};
  if (zsync::given(stop)) return reason::stop;
  {
    std::lock_guard<std::mutex> lock(leftLock);
    if (dropFinished() >= maxLeftBehind) return reason::coreBusy;
  }
  auto state = std::make_shared<verifyTask>();
  const pid_t self = ::getpid();
  const unsigned serial = serials.fetch_add(1);
  std::thread task;
  const bool started = zsync::startTask(task, [state, path, expected, stop, self, serial] {
    // Whichever way the work ends (a failed allocation fails it), the
    // caller learns it.
    zguard::defer done([&] {
      zsync::give(state->Done);
      state->Finished.store(true);
    });
    auto r = verifyHere(path, expected, stop, self, serial);
    std::lock_guard<std::mutex> lock(state->M);
    if (!state->LeftBehind) state->Result = std::move(r);
    // Otherwise `r` goes here, and its private copy with it.
  });
  if (!started) return reason::resources;
  zsync::waitFirst({zsync::onLatch(state->Done), zsync::onLatch(stop)});
  {
    std::lock_guard<std::mutex> lock(state->M);
    if (!zsync::given(state->Done)) {
      // Stopped while the task is still at work: it is left behind.
      state->LeftBehind = true;
    }
  }
  if (state->LeftBehind) {
    task.detach();
    std::lock_guard<std::mutex> lock(leftLock);
    try {
      leftTasks().push_back(state);
    } catch (...) {
      // Only a failed allocation gets here; unlisted, the task is taken
      // for finished at the broker's end.
    }
    return reason::stop;
  }
  task.join();
  return std::move(state->Result);
}

bool verifyTasksEnded() {
  std::lock_guard<std::mutex> lock(leftLock);
  return dropFinished() == 0;
}

}  // namespace broker
