// macOS: the core starts suspended from the private copy's path, and runs
// only when its image is that copy.
#include <libproc.h>
#include <signal.h>
#include <sys/stat.h>

#include <vector>

#include "core.h"

namespace broker {

namespace {

// The regions of the suspended child in address order, up to the first
// that is backed by a file (at most 64).
std::vector<imageRegion> imageRegions(pid_t pid) {
  std::vector<imageRegion> regions;
  uint64_t address = 0;
  for (int i = 0; i < 64; ++i) {
    struct proc_regionwithpathinfo info {};
    int n = proc_pidinfo(pid, PROC_PIDREGIONPATHINFO, address, &info, sizeof info);
    if (n < static_cast<int>(sizeof info)) break;
    imageRegion r;
    r.FileBacked = info.prp_vip.vip_path[0] != '\0';
    r.Dev = static_cast<std::uint64_t>(info.prp_vip.vip_vi.vi_stat.vst_dev);
    r.Ino = static_cast<std::uint64_t>(info.prp_vip.vip_vi.vi_stat.vst_ino);
    regions.push_back(r);
    if (r.FileBacked) break;
    address = info.prp_prinfo.pri_address + info.prp_prinfo.pri_size;
  }
  return regions;
}

fileMark markOf(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_ctimespec.tv_sec),
          static_cast<std::int64_t>(st.st_ctimespec.tv_nsec)};
}

}  // namespace

std::optional<pid_t> startCore(childSetup c, const verifiedFile& exe) {
  // What starts is the private copy that was hashed (copy_file.cpp), by its
  // path in a directory only root may enter. As a second line the child is
  // started suspended, before any of its code ran, and is handed on (still
  // suspended, for resumeCore once its watchdog is in place) only when its
  // image is that copy, unchanged since it was finished; otherwise it is
  // killed and collected.
  if (exe.RunPath.empty()) return std::nullopt;
  c.Path = exe.RunPath;
  c.Suspended = true;
  auto pid = spawnChild(c);
  if (!pid) return std::nullopt;
  struct stat now {};
  if (::fstat(exe.File.N, &now) == 0 && imageIsCopy(imageRegions(*pid), markOf(exe.Copied), markOf(now)))
    return pid;
  killChild(*pid);
  return std::nullopt;
}

bool resumeCore(pid_t pid) { return ::kill(pid, SIGCONT) == 0; }

}  // namespace broker
