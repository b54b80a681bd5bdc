// The private copy's place: its path walked from the root, every directory
// on it root's and writable by nobody else, no symbolic link anywhere. The
// shapes are laid out on a tmpfs over /run in a mount namespace of the
// test's own.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "place.h"
#include "support.h"

namespace {

struct shape {
  const char* Name;
  mode_t Mode;
  uid_t Uid;
  gid_t Gid;
  bool Taken;  // a directory of this shape may lie on the place's path
};

constexpr uid_t nobody = 65534;
constexpr gid_t daemonGroup = 1;

// Sticky or not, a write bit for anyone but root refuses; so does a
// directory of anyone but root, even one that nobody else may enter.
const std::vector<shape> shapes = {
    {"plain", 0755, 0, 0, true},
    {"private", 0700, 0, 0, true},
    {"readOnly", 0555, 0, 0, true},
    {"daemonGroupNoWrite", 0755, 0, daemonGroup, true},  // macOS's /var/run as it is installed
    {"stickyNoWrite", 01755, 0, 0, true},
    {"groupWritable", 0775, 0, 0, false},
    {"daemonGroupWritable", 0775, 0, daemonGroup, false},  // macOS's /var/run as it runs
    {"otherWritable", 0757, 0, 0, false},
    {"sticky", 01777, 0, 0, false},                       // /tmp
    {"stickyGroupWritable", 01775, 0, daemonGroup, false},
    {"writeOnlyForOthers", 0753, 0, 0, false},
    {"strangers", 0755, nobody, nobody, false},
    {"strangersPrivate", 0700, nobody, nobody, false},
    {"strangersInRootsGroup", 0755, nobody, 0, false},
};

bool makeDir(const std::string& path, mode_t mode, uid_t uid, gid_t gid) {
  return ::mkdir(path.c_str(), 0700) == 0 && ::chown(path.c_str(), uid, gid) == 0 && ::chmod(path.c_str(), mode) == 0;
}

// The walk opened `path` and gave the directory that the path names.
::testing::AssertionResult opens(const std::string& path) {
  zguard::fd d = broker::openRootOnlyPath(path.c_str());
  if (!d) return ::testing::AssertionFailure() << path << " refused";
  struct stat got {}, named {};
  if (::fstat(d.N, &got) != 0 || ::stat(path.c_str(), &named) != 0 || got.st_dev != named.st_dev ||
      got.st_ino != named.st_ino)
    return ::testing::AssertionFailure() << path << " opened something else";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult refuses(const std::string& path) {
  if (broker::openRootOnlyPath(path.c_str())) return ::testing::AssertionFailure() << path << " taken";
  return ::testing::AssertionSuccess();
}

// Each shape at the end of the path, in its middle, and below a good
// directory; a link to a good directory, anywhere on the path, refuses as
// well, and so does a file where a directory should be.
TEST(Place, WalkTakesOnlyAPathThatOnlyRootCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "the shapes need root";
  const std::string why = ztest::inOwnMounts([] {
    ASSERT_EQ(::mount("zavlen-place", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0) << std::strerror(errno);
    ASSERT_TRUE(makeDir("/run/ok", 0755, 0, 0));
    ASSERT_TRUE(makeDir("/run/ok/in", 0755, 0, 0));
    EXPECT_TRUE(opens("/"));
    EXPECT_TRUE(opens("/run"));
    EXPECT_TRUE(opens("/run/ok/in"));
    for (const shape& s : shapes) {
      SCOPED_TRACE(s.Name);
      const std::string top = std::string("/run/") + s.Name, below = "/run/ok/" + std::string(s.Name);
      ASSERT_TRUE(makeDir(top, s.Mode, s.Uid, s.Gid));
      ASSERT_TRUE(makeDir(top + "/in", 0755, 0, 0));
      ASSERT_TRUE(makeDir(below, s.Mode, s.Uid, s.Gid));
      for (const std::string& p : {top, top + "/in", below}) EXPECT_EQ(static_cast<bool>(opens(p)), s.Taken) << p;
    }
    ASSERT_EQ(::symlink("ok", "/run/link"), 0);
    ASSERT_EQ(::symlink("in", "/run/ok/link"), 0);
    ASSERT_EQ(::symlink("/run/ok/in", "/run/ok/in/self"), 0);
    for (const char* p : {"/run/link", "/run/link/in", "/run/ok/link", "/run/ok/in/self"}) EXPECT_TRUE(refuses(p));
    ztest::writeFile("/run/ok/file", "", 0644);
    EXPECT_TRUE(refuses("/run/ok/file"));
    EXPECT_TRUE(refuses("/run/ok/missing"));
    // Only a clean absolute path is walked at all.
    for (const char* p : {"", "run/ok", "/run/", "/run//ok", "/run/./ok", "/run/ok/../ok", "/run/ok/in/.", "/run/ok/in/.."})
      EXPECT_TRUE(refuses(p)) << '"' << p << '"';
    // Checked on every walk: a directory on the path that others may write
    // now refuses the next one.
    ASSERT_TRUE(opens("/run/ok/in"));
    ASSERT_EQ(::chmod("/run/ok", 0777), 0);
    EXPECT_TRUE(refuses("/run/ok/in"));
  });
  if (!why.empty()) GTEST_SKIP() << why;
}

// The system's own temporary directory is everyone's (sticky, 1777): never a
// place.
TEST(Place, WalkRefusesTheSharedTemporaryDirectory) {
  struct stat st {};
  if (::lstat("/tmp", &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 0002) == 0)
    GTEST_SKIP() << "/tmp is not writable by everyone here";
  EXPECT_TRUE(refuses("/tmp"));
}

// The copy's own directory: root's, 0700 exactly.
TEST(Place, CopyDirectoryIsRootsAlone) {
  struct row {
    mode_t Mode;
    uid_t Uid;
    bool Taken;
  };
  for (const row& r : {row{S_IFDIR | 0700, 0, true}, row{S_IFDIR | 0755, 0, false}, row{S_IFDIR | 0500, 0, false},
                       row{S_IFDIR | 01700, 0, false}, row{S_IFDIR | 0700, nobody, false},
                       row{S_IFREG | 0700, 0, false}, row{S_IFLNK | 0700, 0, false}}) {
    struct stat st {};
    st.st_mode = r.Mode;
    st.st_uid = r.Uid;
    EXPECT_EQ(broker::copyDirectory(st), r.Taken) << std::oct << r.Mode << " uid " << std::dec << r.Uid;
  }
}

}  // namespace
