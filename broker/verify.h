// Verifying the proxy core before every run, so that exactly the hashed
// bytes run.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "guard.h"
#include "sync.h"

namespace broker {

// The proxy core as it was verified: `file` is what startCore executes
// (Linux: a sealed private copy of the core; macOS: the core file itself,
// as it was opened) and `st` the status of the core file when it was opened.
struct verifiedFile {
  zguard::fd file;
  struct stat st {};
};

// The largest core file that is hashed at all.
inline constexpr off_t maxCoreSize = off_t{1} << 30;

// Verifies the core file at `path` (a symbolic link is followed): only a
// regular file of at most maxCoreSize bytes whose digest is `expected`; the
// stop latch ends the hashing early (then nothing).
std::optional<verifiedFile> verify(const std::string& path, const std::string& expected, const zsync::latch& stop);

// The platform's part (verify_*.cpp): the hex digest of the bytes that will
// run, from `v.file`, the opened core file (blocking reads, status in
// `v.st`). Linux copies the file into a private memory file while hashing
// the copy, seals the copy and puts it in `v.file`; macOS hashes the file
// itself. Nothing on a read failure, on a file that does not end after
// `v.st.st_size` bytes, or on stop.
std::optional<std::string> hashCore(verifiedFile& v, const zsync::latch& stop);

}  // namespace broker
