// The file system that never answers a read (hang_fs.h).
#include "hang_fs.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

#include "io.h"

namespace zhang {
namespace {

// Mounts a small FUSE file system and answers the kernel's requests from one thread, so that a
// reader of its regular file blocks while the connection lives. mountHanging fills the shared
// hangingFs, mounts, then starts serve, which waits in awaitRequest, reads a request and answers
// through reply. When a read arrives, or under hold::unread the first request after the open,
// serve writes a byte to the pipe that awaitBlocked polls. abortHanging, also run by the
// destructor, stops and joins the thread before it closes the device and unmounts.
constexpr std::uint64_t rootNode = FUSE_ROOT_ID, coreNode = 2, linkNode = 3;

fuse_attr attrOf(const hangingFs& fs, std::uint64_t node) {
  fuse_attr a{};
  a.ino = node;
  a.nlink = 1;
  a.blksize = 4096;
  if (node == rootNode) {
    a.mode = S_IFDIR | 0755;
    a.nlink = 2;
  } else if (node == coreNode) {
    a.mode = S_IFREG | 0755;
    a.size = fs.Size;
    // Counted in 512-byte units, rounded up: a size of 1000 gives 1511 / 512 = 2, a size of 0
    // gives 0.
    a.blocks = (fs.Size + 511) / 512;
  } else {
    a.mode = S_IFLNK | 0777;
    a.size = fs.Target.size();
  }
  return a;
}

void reply(hangingFs& fs, std::uint64_t unique, int error, const void* body = nullptr, std::size_t n = 0) {
  // Header and body share one buffer because the kernel takes one write as one whole reply, whose
  // length must equal h.len.
  std::vector<char> out(sizeof(fuse_out_header) + n);
  fuse_out_header h{};
  h.len = static_cast<std::uint32_t>(out.size());
  h.error = -error;
  h.unique = unique;
  std::memcpy(out.data(), &h, sizeof h);
  if (n > 0) std::memcpy(out.data() + sizeof h, body, n);
  (void)zio::writeAll(fs.Dev.N, std::string_view(out.data(), out.size()));
}

// Waits for the device or the stop pipe; true when the device has a request.
bool awaitRequest(hangingFs& fs) {
  pollfd f[2] = {{fs.Dev.N, POLLIN, 0}, {fs.StopRead.N, POLLIN, 0}};
  // Stop wins when both are ready. A closed write end shows up as POLLHUP, not POLLIN, hence the
  // test for any revents.
  return zio::waitUntil(f, 2, std::nullopt) > 0 && f[1].revents == 0 && f[0].revents != 0;
}

void tell(int fd) { (void)zio::writeAll(fd, "b"); }

void serve(hangingFs& fs, int blocked) {
  std::vector<char> buf(FUSE_MIN_READ_BUFFER + (std::size_t{1} << 20));
  for (;;) {
    if (!awaitRequest(fs)) return;
    if (fs.Mode == hold::unread && fs.Opened.load()) {
      // A request after the open stays queued, never read.
      tell(blocked);
      pollfd f{fs.StopRead.N, POLLIN, 0};
      zio::waitUntil(&f, 1, std::nullopt);
      return;
    }
    ssize_t n = ::read(fs.Dev.N, buf.data(), buf.size());
    // Not zio::uninterrupted: ENOENT (the kernel withdrew the request) is
    // retried too; the server reads the next.
    if (n < 0 && (errno == EINTR || errno == ENOENT)) continue;
    // The signed cast matters: compared as unsigned, a failed read's -1 would become huge and pass
    // for a full header.
    if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return;
    fuse_in_header in{};
    std::memcpy(&in, buf.data(), sizeof in);
    const char* arg = buf.data() + sizeof in;
    switch (in.opcode) {
      case FUSE_INIT: {
        fuse_init_in init{};
        // Copies no more than arrived; fields an older kernel does not send stay zero.
        std::memcpy(&init, arg, std::min<std::size_t>(sizeof init, static_cast<std::size_t>(n) - sizeof in));
        fuse_init_out o{};
        o.major = FUSE_KERNEL_VERSION;
        // Both sides must speak the lower minor: kernel 31 against header 38 gives 31.
        o.minor = std::min<std::uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
        o.max_readahead = init.max_readahead;
        o.max_background = 16;
        o.congestion_threshold = 12;
        o.max_write = 1 << 17;
        o.time_gran = 1;
        reply(fs, in.unique, 0, &o, sizeof o);
        fs.Mounted = true;
        break;
      }
      case FUSE_LOOKUP: {
        const std::string name(arg);
        std::uint64_t node = name == "xray" ? coreNode : name == "broker" ? linkNode : 0;
        if (in.nodeid != rootNode || node == 0) {
          reply(fs, in.unique, ENOENT);
          break;
        }
        fuse_entry_out e{};
        e.nodeid = node;
        // In seconds: for an hour the kernel may reuse the name and attributes without asking
        // again.
        e.entry_valid = e.attr_valid = 3600;
        e.attr = attrOf(fs, node);
        reply(fs, in.unique, 0, &e, sizeof e);
        break;
      }
      case FUSE_GETATTR: {
        fuse_attr_out a{};
        a.attr_valid = 3600;
        a.attr = attrOf(fs, in.nodeid);
        reply(fs, in.unique, 0, &a, sizeof a);
        break;
      }
      case FUSE_READLINK:
        reply(fs, in.unique, 0, fs.Target.data(), fs.Target.size());
        break;
      case FUSE_OPEN: {
        if (in.nodeid != coreNode) {
          reply(fs, in.unique, EACCES);
          break;
        }
        fuse_open_out o{};
        o.fh = 1;
        // Bypasses the page cache, so a read comes to this server instead of being met from cached
        // pages.
        o.open_flags = FOPEN_DIRECT_IO;
        reply(fs, in.unique, 0, &o, sizeof o);
        fs.Opened = true;
        break;
      }
      case FUSE_READ:
        // Read, and never answered.
        tell(blocked);
        break;
      case FUSE_STATFS: {
        fuse_statfs_out o{};
        o.st.bsize = o.st.frsize = 4096;
        o.st.namelen = 255;
        reply(fs, in.unique, 0, &o, sizeof o);
        break;
      }
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
      case FUSE_INTERRUPT:
        break;  // no answer is expected
      case FUSE_FLUSH:
      case FUSE_RELEASE:
      case FUSE_ACCESS:
        reply(fs, in.unique, 0);
        break;
      default:
        reply(fs, in.unique, ENOSYS);
    }
  }
}

}  // namespace

std::string mountHanging(hangingFs& fs, const std::string& dir, const std::string& target, std::uint64_t size,
                         hold mode) {
  if (::geteuid() != 0) return "mounting a FUSE file system needs root";
  fs.Dev = zguard::fd(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
  if (!fs.Dev) return "no /dev/fuse: " + std::string(std::strerror(errno));
  fs.Dir = dir;
  fs.Target = target;
  fs.Size = size;
  fs.Mode = mode;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return "no pipe";
  fs.StopRead = zguard::fd(p[0]);
  fs.StopWrite = zguard::fd(p[1]);
  // Non-blocking, so that a full pipe cannot stall the server thread in write.
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return "no pipe";
  fs.BlockedRead = zguard::fd(p[0]);
  fs.BlockedWrite = zguard::fd(p[1]);
  const std::string opts =
      "fd=" + std::to_string(fs.Dev.N) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
  if (::mount("zavlen-hang", dir.c_str(), "fuse.zavlen-hang", MS_NOSUID | MS_NODEV, opts.c_str()) != 0)
    return "mount of fuse failed: " + std::string(std::strerror(errno));
  // The kernel queues its INIT request until this thread reads it. The thread holds a reference,
  // so fs must stay in place until the join.
  fs.Server = std::thread(serve, std::ref(fs), fs.BlockedWrite.N);
  return {};
}

bool awaitBlocked(hangingFs& fs, std::chrono::milliseconds timeout) {
  // The byte is polled but not consumed, so later calls succeed at once.
  pollfd f{fs.BlockedRead.N, POLLIN, 0};
  return zio::waitUntil(&f, 1, zio::clock::now() + timeout) > 0;
}

void abortHanging(hangingFs& fs) {
  // Closing the write end wakes the server's poll; without it the join below could wait forever.
  // The join precedes Dev.reset because the thread still uses that descriptor.
  if (fs.StopWrite) fs.StopWrite.reset();
  if (fs.Server.joinable()) fs.Server.join();
  // Closing the device aborts the connection: every request in flight fails.
  fs.Dev.reset();
  if (!fs.Dir.empty()) (void)::umount2(fs.Dir.c_str(), MNT_DETACH);
  // An empty Dir makes a second call, such as the destructor's, skip the unmount.
  fs.Dir.clear();
}

hangingFs::~hangingFs() { abortHanging(*this); }

}  // namespace zhang
