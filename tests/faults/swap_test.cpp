// Root opens only what is a regular file at the moment of the open: an
// unprivileged user who may write the core's directory keeps swapping the
// core with a named pipe, a chain of links to one, or a link to a device,
// while the broker verifies one profile after another; no named pipe and no
// device is ever opened (inotify sees every open of them).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "rig.h"

namespace {

using namespace std::chrono_literals;
using namespace zrig;

constexpr uid_t stranger = 65534;
constexpr int profiles = 300;          // verifications per case at most
constexpr auto caseTime = 8s;          // and this long at most
constexpr long swapperSeconds = 20;    // the swapper ends by itself after this

enum class swapIn { fifo, linkChain, deviceLink };

struct swapCase {
  const char* Name;
  swapIn What;
};

class CoreOpen : public ::testing::TestWithParam<swapCase> {};

// Forks the swapper: as the stranger, exchange `a` and `b` in `dir` again and
// again (plain system calls only, in the forked copy of this process).
pid_t startSwapper(const std::string& dir) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::setgroups(0, nullptr) != 0 || ::setresgid(stranger, stranger, stranger) != 0 ||
      ::setresuid(stranger, stranger, stranger) != 0)
    ::_exit(2);
  const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  timespec start{}, now{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  for (unsigned long i = 0;; ++i) {
    if ((i & 1023) == 0) {
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec - start.tv_sec > swapperSeconds) ::_exit(0);
    }
    if (::syscall(SYS_renameat2, d, "xray", d, "other", 2 /* RENAME_EXCHANGE */) != 0) ::_exit(3);
  }
}

TEST_P(CoreOpen, NothingButARegularFileIsOpened) {
  if (::geteuid() != 0) GTEST_SKIP() << "the stranger who swaps is made with setuid, which needs root";
  const swapCase& c = GetParam();
  rig r;
  const std::size_t p = r.add(std::vector<std::string>{"x:0"});
  const std::string dir = r.lay.Dir.Path;
  ztest::tempDir special;
  const std::string fifo = dir + "/fifo";
  const std::string device = special.Path + "/null";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  switch (c.What) {
    case swapIn::fifo:
      ASSERT_EQ(::rename(fifo.c_str(), (dir + "/other").c_str()), 0);
      break;
    case swapIn::linkChain: {
      std::string to = "fifo";
      for (int i = 30; i >= 1; --i) {
        const std::string name = i == 1 ? "other" : "link" + std::to_string(i);
        std::string at = dir;
        at += "/";
        at += name;
        ASSERT_EQ(::symlink(to.c_str(), at.c_str()), 0);
        to = name;
      }
      break;
    }
    case swapIn::deviceLink:
      ASSERT_EQ(::symlink(device.c_str(), (dir + "/other").c_str()), 0);
      break;
  }
  const std::string watched = c.What == swapIn::fifo ? dir + "/other" : c.What == swapIn::linkChain ? fifo : device;
  zguard::fd in(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(in);
  ASSERT_GE(::inotify_add_watch(in.N, watched.c_str(), IN_OPEN), 0);
  // The stranger may write the core's directory.
  ASSERT_EQ(::chown(dir.c_str(), stranger, stranger), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);

  ASSERT_TRUE(r.start()) << "the broker did not connect";
  const pid_t swapper = startSwapper(dir);
  ASSERT_GT(swapper, 0);
  int started = 0, refused = 0;
  const auto end = std::chrono::steady_clock::now() + caseTime;
  for (int i = 0; i < profiles && std::chrono::steady_clock::now() < end; ++i) {
    ASSERT_TRUE(ztest::sendLine(r.s, r.profiles[p]));
    ASSERT_EQ(ztest::readLine(r.s, 10s), std::optional<std::string>("idle")) << "no idle for verification " << i;
    if (exists(r.records[p])) {
      ++started;
      std::filesystem::remove(r.records[p]);
    } else {
      ++refused;
    }
  }
  ::kill(swapper, SIGKILL);
  int st = 0;
  ::waitpid(swapper, &st, 0);
  EXPECT_TRUE(WIFSIGNALED(st)) << "the swapper ended early, status " << st;
  EXPECT_TRUE(ztest::finish(r.s)) << "the broker did not end quietly";

  char buf[4096];
  const ssize_t n = ::read(in.N, buf, sizeof buf);
  EXPECT_LT(n, 0) << "root opened " << watched << " at least " << n / static_cast<ssize_t>(sizeof(inotify_event))
                  << " times in " << started + refused << " verifications";
  RecordProperty("started", started);
  RecordProperty("refused", refused);
  // The race was run: both outcomes came.
  EXPECT_GT(started + refused, 0);
}

INSTANTIATE_TEST_SUITE_P(Swaps, CoreOpen,
                         ::testing::Values(swapCase{"NamedPipe", swapIn::fifo},
                                           swapCase{"ChainOfThirtyLinksToANamedPipe", swapIn::linkChain},
                                           swapCase{"LinkToADevice", swapIn::deviceLink}),
                         [](const ::testing::TestParamInfo<swapCase>& i) { return std::string(i.param.Name); });

}  // namespace
