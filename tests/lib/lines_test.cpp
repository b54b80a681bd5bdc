// Line reading with a fixed buffer, and line writing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "guard.h"
#include "io.h"
#include "lines.h"

namespace {

using namespace std::chrono_literals;

struct pipePair {
  zguard::fd r, w;
  pipePair() {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    r = zguard::fd(p[0]);
    w = zguard::fd(p[1]);
  }
};

TEST(Lines, SplitsAtNewlineKeepingCarriageReturn) {
  pipePair p;
  zio::writeAll(p.w.N, std::string("a\r\n\nlast", 8));
  p.w.reset();
  auto r = zlines::makeReader(p.r.N, 16);
  std::string_view l;
  ASSERT_EQ(zlines::readLine(r, l), zlines::status::line);
  EXPECT_EQ(l, "a\r");
  ASSERT_EQ(zlines::readLine(r, l), zlines::status::line);
  EXPECT_EQ(l, "");
  ASSERT_EQ(zlines::readLine(r, l), zlines::status::end);
  EXPECT_EQ(l, "last");
}

TEST(Lines, BufferMustHoldTheLineWithItsNewline) {
  for (std::size_t n : {15u, 16u}) {
    pipePair p;
    // A short line first, so the long one has to be moved to the front.
    zio::writeAll(p.w.N, "xy\n" + std::string(n, 'x') + "\n");
    p.w.reset();
    auto r = zlines::makeReader(p.r.N, 16);
    std::string_view l;
    ASSERT_EQ(zlines::readLine(r, l), zlines::status::line);
    auto st = zlines::readLine(r, l);
    if (n == 15) {
      EXPECT_EQ(st, zlines::status::line);
      EXPECT_EQ(l.size(), 15u);
    } else {
      EXPECT_EQ(st, zlines::status::tooLong);
    }
  }
}

TEST(Lines, DeadlineEndsAWaitingRead) {
  pipePair p;
  auto r = zlines::makeReader(p.r.N, 16);
  r.Deadline = std::chrono::steady_clock::now() + 50ms;
  std::string_view l;
  EXPECT_EQ(zlines::readLine(r, l), zlines::status::error);
}

TEST(Lines, WritingToAGonePeerFailsWithoutSignal) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  zguard::fd a(sv[0]);
  ::close(sv[1]);
  // SIGPIPE keeps its default action here: the write must still not raise it.
  EXPECT_FALSE(zlines::writeLine(a.N, "idle"));
}

}  // namespace
