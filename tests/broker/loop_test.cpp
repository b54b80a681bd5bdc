// The profile loop in process: a real socket pair, the real line reader, and
// a runner that records its calls and ends when told to or when stopped.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <mutex>
#include <thread>

#include "control.h"
#include "digest.h"
#include "io.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;

// How long the loop has to answer or to end.
constexpr std::chrono::seconds loopLimit{5};

struct recorder {
  std::mutex m;
  std::vector<std::string> profiles;
  int active = 0;
  int maxActive = 0;
  int stopped = 0;                               // runs that ended by their stop signal
  zsync::latch endRuns = zsync::makeLatch();   // runs end by themselves once given
  bool sayReady = false;
};

struct loopLab {
  int brokerEnd = -1;
  zguard::fd controller;
  zguard::fd brokerFd;
  recorder rec;
  std::optional<zlines::reader> fromLoop;
  std::thread loop;
  zsync::latch done = zsync::makeLatch();

  // `listLine`, when given, is the list line as it stands, instead of the
  // list of the allowed profiles.
  explicit loopLab(const std::vector<std::string>& allowed, const std::string& buffered = "",
                   const std::optional<std::string>& listLine = std::nullopt) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    brokerFd = zguard::fd(sv[0]);
    controller = zguard::fd(sv[1]);
    // The controller's end does not block: its reads and writes are bounded.
    EXPECT_EQ(::fcntl(controller.N, F_SETFL, O_NONBLOCK), 0);
    fromLoop = zlines::makeReader(controller.N, 1 << 16);
    if (!buffered.empty()) {
      EXPECT_TRUE(ztest::sendWithin(controller.N, buffered)) << "the lines buffered with the list";
    }
    loop = std::thread([this, list = listLine.value_or(ztest::listFor(allowed))] {
      zlines::reader r = zlines::makeReader(brokerFd.N, 4 << 20);
      int conn = brokerFd.N;
      broker::profileRunner runner = [this, conn](const zsync::latch& stop, const std::string& p) {
        bool ready;
        {
          std::lock_guard<std::mutex> g(rec.m);
          rec.profiles.push_back(p);
          rec.maxActive = std::max(rec.maxActive, ++rec.active);
          ready = rec.sayReady;
        }
        if (ready) zlines::writeLine(conn, "ready");
        int which = zsync::waitFirst({zsync::onLatch(stop), zsync::onLatch(rec.endRuns)});
        std::lock_guard<std::mutex> g(rec.m);
        --rec.active;
        if (which == 0) ++rec.stopped;
      };
      broker::serveProfiles(conn, r, list, runner);
      zsync::give(done);
    });
  }
  ~loopLab() {
    controller.reset();
    // A loop that does not end at the close is failed, then released: its
    // run ends and its connection is shut down.
    ztest::joinWithin(loop, done, loopLimit, "the profile loop did not return after the controller's close", [this] {
      zsync::give(rec.endRuns);
      ::shutdown(brokerFd.N, SHUT_RDWR);
    });
  }
  void send(std::string_view line) {
    std::string l(line);
    l += '\n';
    EXPECT_TRUE(ztest::sendWithin(controller.N, l)) << "sending a line to the loop";
  }
  // The next line from the loop; empty when the loop closed or nothing came.
  ztest::lineResult next(std::chrono::milliseconds t = loopLimit) { return ztest::readLineFrom(*fromLoop, t); }
  // True when the loop ends with nothing more written.
  ::testing::AssertionResult endsQuietly() {
    auto l = next();
    if (l) return ::testing::AssertionFailure() << "the loop wrote \"" << l->substr(0, 200) << "\" instead of ending";
    if (!l.Closed)
      return ::testing::AssertionFailure() << "the loop did not close the connection: " << l.Why;
    return ztest::givenWithin(done, loopLimit, "the profile loop returned after closing the connection");
  }
  // True when the loop returns by itself.
  ::testing::AssertionResult returns() { return ztest::givenWithin(done, loopLimit, "the profile loop returned"); }
  std::vector<std::string> profiles() {
    std::lock_guard<std::mutex> g(rec.m);
    return rec.profiles;
  }
  int stopped() {
    std::lock_guard<std::mutex> g(rec.m);
    return rec.stopped;
  }
};

const std::string P = ztest::profileWith();
const std::string Q = ztest::profileWith("\"q\":1");

TEST(Loop, StopInIdleIsIgnoredAndRunsRepeat) {
  loopLab lab({P});
  lab.send("stop");
  lab.send(P);
  lab.send("stop");
  ASSERT_EQ(lab.next(), "idle");
  lab.send("stop");  // idle again: ignored
  lab.send(P);       // the same profile runs again
  lab.send("stop");
  ASSERT_EQ(lab.next(), "idle");
  EXPECT_EQ(lab.profiles(), (std::vector<std::string>{P, P}));
  EXPECT_EQ(lab.stopped(), 2);
  EXPECT_EQ(lab.rec.maxActive, 1);
}

TEST(Loop, ReadyComesFromTheRunAndIdleAfterIt) {
  loopLab lab({P});
  lab.rec.sayReady = true;
  lab.send(P);
  ASSERT_EQ(lab.next(), "ready");
  lab.send("stop");
  ASSERT_EQ(lab.next(), "idle");
}

TEST(Loop, RunEndingByItselfGivesIdleUnasked) {
  loopLab lab({P, Q});
  zsync::give(lab.rec.endRuns);
  lab.send(P);
  ASSERT_EQ(lab.next(), "idle");
  lab.send(Q);
  ASSERT_EQ(lab.next(), "idle");
  EXPECT_EQ(lab.profiles(), (std::vector<std::string>{P, Q}));
  EXPECT_EQ(lab.stopped(), 0);
}

TEST(Loop, RefusedLinesEndTheLoopWithoutARun) {
  const std::string refused[] = {
      Q,                                         // digest not allowed
      ztest::profileWith("\"inbounds\":[]"),     // allowed below, but not acceptable
      "", "STOP", "stop ", "stop\r", "{}",
  };
  for (const std::string& line : refused) {
    loopLab lab({P, ztest::profileWith("\"inbounds\":[]"), "", "STOP", "stop ", "stop\r", "{}"});
    lab.send(line);
    EXPECT_TRUE(lab.endsQuietly()) << line;
    EXPECT_TRUE(lab.profiles().empty()) << line;
  }
}

// A list that approves nothing starts nothing: an upper-case entry never
// matches a computed digest (the loop ends at the profile, closing the
// connection), and a refused list ends the loop at once, before anything is
// read or written and with the connection left as it was.
TEST(Loop, ListApprovingNothingStartsNothing) {
  std::string upper = zdigest::digest(P);
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  struct kase {
    const char* name;
    std::string listLine;
    bool listRefused;
  };
  const kase cases[] = {
      {"upper-case entry", "[\"" + upper + "\"]", false},
      {"empty list", "[]", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    loopLab lab({}, P + "\n", k.listLine);
    if (k.listRefused) {
      EXPECT_TRUE(lab.returns());
      // Nothing was read or written, and the connection is still open.
      lab.send("x");
      char c;
      const ssize_t got = ::recv(lab.controller.N, &c, 1, MSG_DONTWAIT);
      const int err = errno;
      EXPECT_EQ(got, -1) << "the loop wrote or closed";
      EXPECT_EQ(err, EAGAIN);
      int unread = 0;
      ASSERT_EQ(::ioctl(lab.brokerFd.N, FIONREAD, &unread), 0);
      EXPECT_EQ(unread, static_cast<int>(P.size() + 3)) << "the loop read from the connection";
    } else {
      EXPECT_TRUE(lab.endsQuietly());
    }
    EXPECT_TRUE(lab.profiles().empty()) << "a run was started";
  }
}

TEST(Loop, AnyOtherLineWhileRunningStopsTheRunAndEnds) {
  for (const std::string& second : {P, std::string("garbage"), std::string("")}) {
    loopLab lab({P});
    lab.send(P);
    lab.send(second);
    EXPECT_TRUE(lab.endsQuietly()) << second;
    EXPECT_EQ(lab.stopped(), 1) << second;
  }
}

TEST(Loop, ControllerGoneWhileRunningStopsTheRun) {
  loopLab lab({P});
  lab.send(P);
  // Half-close: the loop sees the end of input while the run is active.
  ::shutdown(lab.controller.N, SHUT_WR);
  EXPECT_TRUE(lab.endsQuietly());
  EXPECT_EQ(lab.stopped(), 1);
}

TEST(Loop, LinesBufferedWithTheListComeFirst) {
  loopLab lab({P}, P + "\nstop\n");
  ASSERT_EQ(lab.next(), "idle");
  EXPECT_EQ(lab.profiles(), std::vector<std::string>{P});
}

TEST(Loop, CarriageReturnBelongsToTheProfile) {
  const std::string cr = P + "\r";
  loopLab lab({cr});
  lab.send(cr);
  lab.send("stop");
  ASSERT_EQ(lab.next(), "idle");
  EXPECT_EQ(lab.profiles(), std::vector<std::string>{cr});
}

// 1,048,575 bytes plus the newline is the longest line handed over; one
// more ends the loop, while running after the run is stopped.
TEST(Loop, LineLengthLimit) {
  const std::string longest = ztest::profileOfSize(1048575);
  const std::string tooLong = ztest::profileOfSize(1048576);
  ASSERT_EQ(longest.size(), 1048575u);
  struct kase {
    const char* name;
    std::string allowed;
    std::vector<std::string> lines;
    bool idle;  // "idle" comes, else the loop ends quietly
    std::size_t runs;
    int stopped;
  };
  const kase cases[] = {
      {"longest", longest, {longest, "stop"}, true, 1, 1},
      {"too long", tooLong, {tooLong}, false, 0, 0},
      {"too long while running", P, {P, tooLong}, false, 1, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    loopLab lab({k.allowed});
    for (const auto& l : k.lines) lab.send(l);
    if (k.idle) {
      ASSERT_EQ(lab.next(), "idle");
    } else {
      EXPECT_TRUE(lab.endsQuietly());
    }
    EXPECT_EQ(lab.profiles().size(), k.runs);
    EXPECT_EQ(lab.stopped(), k.stopped);
  }
}

TEST(Loop, StopMeetingTheRunsOwnEndGivesOneIdle) {
  for (int i = 0; i < 50; ++i) {
    loopLab lab({P});
    lab.send(P);
    zsync::give(lab.rec.endRuns);
    lab.send("stop");
    ASSERT_EQ(lab.next(), "idle");
    lab.send("stop");
    ::shutdown(lab.controller.N, SHUT_WR);
    // No second idle: the loop ends at the close.
    EXPECT_FALSE(lab.next(100ms));
  }
}

}  // namespace
