// A read of the core that blocks in the kernel (a file system that never
// answers) holds neither "stop", nor the end of the control channel, nor
// SIGTERM, and leaves nothing running.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "hang_fs.h"
#include "rig.h"

namespace {

using namespace std::chrono_literals;
using namespace zrig;

enum class way { stop, sigterm, close, sigkill };

struct hangCase {
  const char* Name;
  zhang::hold Mode;
  way How;
};

// What ends the run (and then the broker), and how long each took.
class CoreReadHangs : public ::testing::TestWithParam<hangCase> {};

// A generous bound that only catches a wait for the read: the way out takes
// milliseconds.
constexpr auto prompt = 2s;

TEST_P(CoreReadHangs, WayOutDoesNotWaitForTheRead) {
  const hangCase& c = GetParam();
  rig r;
  r.add(std::nullopt);
  const std::string mnt = r.lay.Dir.Path + "/fs";
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  zhang::hangingFs fs;
  const std::string target = std::filesystem::read_symlink(r.lay.Broker).string();
  const std::string why = zhang::mountHanging(fs, mnt, target, std::uint64_t{8} << 20, c.Mode);
  if (!why.empty()) GTEST_SKIP() << why;
  // The broker started through the link there finds its core there.
  r.lay.Broker = mnt + "/broker";
  r.lay.Xray = mnt + "/xray";
  ASSERT_TRUE(r.start()) << "the broker did not connect";
  const pid_t broker = r.s.Proc.Pid;
  const pid_t dog = watchdogOf(broker);
  const std::string copies = copyDirOf(broker);
  ASSERT_TRUE(ztest::sendLine(r.s, r.profiles[0]));
  ASSERT_TRUE(zhang::awaitBlocked(fs, 10s)) << "the broker's read of the core never reached the file system";

#ifdef ZAVLEN_CORE_COPY_FILE
  // The verification has made the copy's place, only root may enter it.
  struct stat place {};
  ASSERT_EQ(::lstat(copies.c_str(), &place), 0) << "no private copy's place while verifying";
  EXPECT_TRUE(S_ISDIR(place.st_mode) && (place.st_mode & 07777) == 0700);
#endif
  const auto t0 = std::chrono::steady_clock::now();
  switch (c.How) {
    case way::stop: {
      ASSERT_TRUE(ztest::sendLine(r.s, "stop"));
      EXPECT_EQ(ztest::readLine(r.s, prompt), std::optional<std::string>("idle")) << "no idle after stop";
      RecordProperty("stopToIdleSeconds", std::to_string(secondsSince(t0)));
      // The read left behind holds no later run either.
      ASSERT_TRUE(ztest::sendLine(r.s, r.profiles[0]));
      ASSERT_TRUE(ztest::sendLine(r.s, "stop"));
      EXPECT_EQ(ztest::readLine(r.s, prompt), std::optional<std::string>("idle")) << "no idle after a second stop";
      r.s.Conn.reset();
      break;
    }
    case way::sigterm:
      ASSERT_EQ(::kill(broker, SIGTERM), 0);
      EXPECT_TRUE(ztest::closesQuietly(r.s, prompt)) << "the connection stayed open after SIGTERM";
      RecordProperty("sigtermToCloseSeconds", std::to_string(secondsSince(t0)));
      break;
    case way::close:
      r.s.Conn.reset();
      break;
    case way::sigkill:
      ASSERT_EQ(::kill(broker, SIGKILL), 0);
      break;
  }
  // The broker's way out is done once its watchdog, collected last, is gone;
  // by then it has removed the private copy's directory. A broker killed
  // with SIGKILL has no way out: its descriptors, the lifeline among them,
  // are closed by the system only once its last task leaves the kernel, so
  // the watchdog sees its end (and removes the copy) only then (below).
  if (c.How != way::sigkill) {
    EXPECT_TRUE(waitGone(dog, prompt)) << "the broker's way out waited for the read";
    EXPECT_FALSE(exists(copies)) << "the private copy's place outlived the broker's way out";
    RecordProperty("toWatchdogGoneSeconds", std::to_string(secondsSince(t0)));
  }
  // What the kernel still holds of the process is its last task: a read the
  // file system has taken waits for its answer, and a read still queued is
  // ended by the exit, which then closes the file, and the file system is
  // asked to flush it, which it does not answer either. Nothing of the
  // broker runs any more; it is gone as soon as the file system answers or
  // is aborted.
  zhang::abortHanging(fs);
  ASSERT_TRUE(ztest::waitExit(r.s.Proc, prompt)) << "the broker did not end once the file system was aborted";
  EXPECT_TRUE(waitGone(dog, prompt)) << "the watchdog outlived the broker";
  if (c.How != way::sigkill) {
    EXPECT_TRUE(ztest::quietSuccess(r.s.Proc)) << ztest::readFile(r.s.Proc.ErrPath);
  }
  EXPECT_FALSE(exists(r.records[0])) << "a core ran";
  EXPECT_FALSE(exists(copies)) << "the private copy outlived the broker";
}

INSTANTIATE_TEST_SUITE_P(
    Ways, CoreReadHangs,
    ::testing::Values(hangCase{"StopWhileQueued", zhang::hold::unread, way::stop},
                      hangCase{"SigtermWhileQueued", zhang::hold::unread, way::sigterm},
                      hangCase{"ChannelClosedWhileQueued", zhang::hold::unread, way::close},
                      hangCase{"KilledWhileQueued", zhang::hold::unread, way::sigkill},
                      hangCase{"StopWhileTaken", zhang::hold::unanswered, way::stop},
                      hangCase{"SigtermWhileTaken", zhang::hold::unanswered, way::sigterm}),
    [](const ::testing::TestParamInfo<hangCase>& i) { return std::string(i.param.Name); });

}  // namespace
