// A file system that never answers a read: a FUSE mount served by a few
// lines of this test (raw mount(2) with fd=, no library). It holds a link
// "broker" to the test broker and a regular file "xray"; once "xray" has been
// opened it answers nothing more, so a read of it blocks in the kernel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "guard.h"

namespace zhang {

// How the server leaves the read: unread (the request stays queued, so a
// fatal signal still ends the reader) or read and never answered (the
// reader then waits in an uninterruptible sleep until the file system is
// aborted, as on a hung network volume).
enum class hold { unread, unanswered };

struct hangingFs {
  std::string Dir;         // the mount point
  std::string Target;      // what "broker" links to
  std::uint64_t Size = 0;  // of "xray"
  hold Mode = hold::unread;
  zguard::fd Dev;          // /dev/fuse
  zguard::fd StopRead, StopWrite;
  zguard::fd BlockedRead, BlockedWrite;  // a byte for each request held
  std::thread Server;
  std::atomic<bool> Opened{false};   // "xray" was opened
  std::atomic<bool> Mounted{false};
  hangingFs() = default;
  hangingFs(const hangingFs&) = delete;
  hangingFs& operator=(const hangingFs&) = delete;
  ~hangingFs();
};

// Mounts it at `dir` (which must exist); empty on success, else why not.
std::string mountHanging(hangingFs& fs, const std::string& dir, const std::string& target, std::uint64_t size,
                         hold mode);

// Waits until a request about "xray" after its open is left unanswered (the
// reader is blocked in it); false on timeout.
bool awaitBlocked(hangingFs& fs, std::chrono::milliseconds timeout);

// Aborts the file system (its device closed: every request in flight
// fails) and detaches the mount.
void abortHanging(hangingFs& fs);

}  // namespace zhang
