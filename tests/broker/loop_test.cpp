// The profile loop in process: a real socket pair, the real line reader, and
// a runner that records its calls and ends when told to or when stopped.
#include <gtest/gtest.h>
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

  explicit loopLab(const std::vector<std::string>& allowed, const std::string& buffered = "") {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    brokerFd = zguard::fd(sv[0]);
    controller = zguard::fd(sv[1]);
    fromLoop = zlines::makeReader(controller.n, 1 << 16);
    if (!buffered.empty()) zio::writeAll(controller.n, buffered);
    std::string list = ztest::listFor(allowed);
    loop = std::thread([this, list] {
      zlines::reader r = zlines::makeReader(brokerFd.n, 4 << 20);
      int conn = brokerFd.n;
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
    loop.join();
  }
  void send(std::string_view line) { zlines::writeLine(controller.n, line); }
  // The next line from the loop; empty when the loop closed or nothing came.
  std::optional<std::string> next(std::chrono::milliseconds t = loopLimit) {
    fromLoop->deadline = std::chrono::steady_clock::now() + t;
    std::string_view line;
    if (zlines::readLine(*fromLoop, line) != zlines::status::line) return std::nullopt;
    return std::string(line);
  }
  // True when the loop ends with nothing more written.
  bool endsQuietly() {
    fromLoop->deadline = std::chrono::steady_clock::now() + loopLimit;
    std::string_view line;
    bool closed = zlines::readLine(*fromLoop, line) == zlines::status::end && line.empty();
    return closed && zsync::waitFirst({zsync::onLatch(done)}, std::chrono::steady_clock::now() + loopLimit) == 0;
  }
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
  EXPECT_EQ(lab.next(), "idle");
  lab.send("stop");  // idle again: ignored
  lab.send(P);       // the same profile runs again
  lab.send("stop");
  EXPECT_EQ(lab.next(), "idle");
  EXPECT_EQ(lab.profiles(), (std::vector<std::string>{P, P}));
  EXPECT_EQ(lab.stopped(), 2);
  EXPECT_EQ(lab.rec.maxActive, 1);
}

TEST(Loop, ReadyComesFromTheRunAndIdleAfterIt) {
  loopLab lab({P});
  lab.rec.sayReady = true;
  lab.send(P);
  EXPECT_EQ(lab.next(), "ready");
  lab.send("stop");
  EXPECT_EQ(lab.next(), "idle");
}

TEST(Loop, RunEndingByItselfGivesIdleUnasked) {
  loopLab lab({P, Q});
  zsync::give(lab.rec.endRuns);
  lab.send(P);
  EXPECT_EQ(lab.next(), "idle");
  lab.send(Q);
  EXPECT_EQ(lab.next(), "idle");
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

TEST(Loop, UpperCaseListEntryApprovesNothing) {
  std::string d = zdigest::digest(P);
  for (auto& c : d) c = static_cast<char>(std::toupper(c));
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  zguard::fd b(sv[0]), t(sv[1]);
  zlines::writeLine(t.n, P);
  zlines::reader r = zlines::makeReader(b.n, 4 << 20);
  bool called = false;
  broker::serveProfiles(b.n, r, "[\"" + d + "\"]", [&](const zsync::latch&, const std::string&) { called = true; });
  EXPECT_FALSE(called);
}

TEST(Loop, RejectedListStartsNothing) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  zguard::fd b(sv[0]), t(sv[1]);
  zlines::reader r = zlines::makeReader(b.n, 4 << 20);
  bool called = false;
  broker::serveProfiles(b.n, r, "[]", [&](const zsync::latch&, const std::string&) { called = true; });
  EXPECT_FALSE(called);
  // Nothing was written and the connection was left as it was.
  zlines::writeLine(t.n, "x");
  char c;
  EXPECT_EQ(::recv(t.n, &c, 1, MSG_DONTWAIT), -1);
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
  ::shutdown(lab.controller.n, SHUT_WR);
  EXPECT_TRUE(lab.endsQuietly());
  EXPECT_EQ(lab.stopped(), 1);
}

TEST(Loop, LinesBufferedWithTheListComeFirst) {
  loopLab lab({P}, P + "\nstop\n");
  EXPECT_EQ(lab.next(), "idle");
  EXPECT_EQ(lab.profiles(), std::vector<std::string>{P});
}

TEST(Loop, CarriageReturnBelongsToTheProfile) {
  const std::string cr = P + "\r";
  loopLab lab({cr});
  lab.send(cr);
  lab.send("stop");
  EXPECT_EQ(lab.next(), "idle");
  EXPECT_EQ(lab.profiles(), std::vector<std::string>{cr});
}

TEST(Loop, LineLengthLimit) {
  // 1,048,575 bytes plus the newline is the longest line handed over.
  std::string longest = P;
  longest.insert(longest.size() - 1, 1048575 - P.size(), ' ');
  ASSERT_EQ(longest.size(), 1048575u);
  std::string tooLong = longest;
  tooLong.insert(tooLong.size() - 1, 1, ' ');
  {
    loopLab lab({longest});
    lab.send(longest);
    lab.send("stop");
    EXPECT_EQ(lab.next(), "idle");
    EXPECT_EQ(lab.profiles().size(), 1u);
  }
  {
    loopLab lab({tooLong});
    lab.send(tooLong);
    EXPECT_TRUE(lab.endsQuietly());
    EXPECT_TRUE(lab.profiles().empty());
  }
  {
    // Over the limit while running: the run is stopped first.
    loopLab lab({P});
    lab.send(P);
    lab.send(tooLong);
    EXPECT_TRUE(lab.endsQuietly());
    EXPECT_EQ(lab.stopped(), 1);
  }
}

TEST(Loop, StopMeetingTheRunsOwnEndGivesOneIdle) {
  for (int i = 0; i < 50; ++i) {
    loopLab lab({P});
    lab.send(P);
    zsync::give(lab.rec.endRuns);
    lab.send("stop");
    EXPECT_EQ(lab.next(), "idle");
    lab.send("stop");
    ::shutdown(lab.controller.n, SHUT_WR);
    // No second idle: the loop ends at the close.
    EXPECT_FALSE(lab.next(100ms));
  }
}

}  // namespace
