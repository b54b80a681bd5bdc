// The system log facility: the budget of lines, the text and the datagram of
// a line, and sending it to sockets that take it, are full, are of the
// stream kind, or are not there at all.
#include "log.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support.h"

namespace {

using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;

TEST(LogBudget, BurstThenOneLinePerRefillAndTheDroppedAreCounted) {
  zlog::budget b;
  const auto t0 = clk::now();
  for (std::size_t i = 0; i < zlog::burst; ++i) EXPECT_TRUE(zlog::take(b, t0)) << i;
  // A peer that keeps sending gets nothing more at once.
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(zlog::take(b, t0 + 1ms));
  EXPECT_EQ(b.Dropped, 1000u);
  // One refill gives one line, not before.
  EXPECT_FALSE(zlog::take(b, t0 + zlog::refill - 1ms));
  EXPECT_TRUE(zlog::take(b, t0 + zlog::refill));
  EXPECT_FALSE(zlog::take(b, t0 + zlog::refill + 1ms));
  // However long it was quiet, no more than a burst at once.
  const auto later = t0 + 1000 * zlog::refill;
  std::size_t n = 0;
  while (zlog::take(b, later)) ++n;
  EXPECT_EQ(n, zlog::burst);
}

TEST(LogBudget, AFloodOverTimeStaysWithinTheRate) {
  zlog::budget b;
  const auto t0 = clk::now();
  std::size_t written = 0;
  // A line every millisecond for ten minutes.
  for (int i = 0; i < 600000; ++i) written += zlog::take(b, t0 + std::chrono::milliseconds(i)) ? 1 : 0;
  EXPECT_LE(written, zlog::burst + 600s / zlog::refill + 1);
}

TEST(LogText, WordsFieldsAndCuts) {
  struct row {
    std::initializer_list<std::string_view> words;
    std::uint64_t dropped;
    std::string want;
  };
  const row rows[] = {
      {{"broker ended", "reason=closed"}, 0, "broker ended reason=closed"},
      {{"run ended", "", "reason=stop"}, 0, "run ended reason=stop"},
      {{"run started", "profile=0123456789ab"}, 7, "run started profile=0123456789ab dropped=7"},
      {{}, 0, ""},
  };
  for (const auto& r : rows) EXPECT_EQ(zlog::joinWords(r.words, r.dropped), r.want);
  const std::string longWord(500, 'w');
  EXPECT_EQ(zlog::joinWords({longWord}, 0).size(), zlog::maxText);

  zlog::fieldBuffer a, b, c;
  EXPECT_EQ(zlog::field(a, "reason", "ticket-mode"), "reason=ticket-mode");
  EXPECT_EQ(zlog::field(b, "digests", std::int64_t{500}), "digests=500");
  EXPECT_EQ(zlog::field(c, "k", std::string(100, 'v')).size(), sizeof c);
  EXPECT_EQ(zlog::shortDigest("0123456789abcdef0123"), "0123456789ab");
  EXPECT_EQ(zlog::shortDigest("abc"), "abc");
}

TEST(LogText, DatagramIsTheSyslogFormWithoutTimestamp) {
  EXPECT_EQ(zlog::frame(LOG_DAEMON | LOG_NOTICE, "zavlen-broker", 4242, "broker ended reason=port"),
            "<29>zavlen-broker[4242]: broker ended reason=port");
  // Nothing that could start a new line or confuse a reader gets through.
  EXPECT_EQ(zlog::frame(LOG_USER | LOG_INFO, "p", 1, std::string("a\nb\x01\x7f\xc3\xa9", 7)), "<14>p[1]: a?b????");
}

// Sends one line through the facility to `dir`/zavlen-log.
void sendOne(const std::string& dir, const char* text) {
  static std::string path;
  path = dir + "/zavlen-log";
  zlog::start("zavlen-test", LOG_DAEMON, path.c_str());
  zlog::line(zlog::level::notice, {text});
}

TEST(LogSend, ALineArrivesWithPidAndPriorityAndErrnoStays) {
  ztest::tempDir d;
  auto log = ztest::bindLog(d.Path);
  errno = EDOM;
  sendOne(d.Path, "one line");
  EXPECT_EQ(errno, EDOM);
  zlog::line(zlog::level::info, {"run started", "profile=0123456789ab"});
  auto lines = ztest::takeLog(log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Priority, LOG_DAEMON | LOG_NOTICE);
  EXPECT_EQ(lines[0].Ident, "zavlen-test");
  EXPECT_EQ(lines[0].Pid, ::getpid());
  EXPECT_EQ(lines[0].Text, "one line");
  EXPECT_EQ(lines[1].Priority, LOG_DAEMON | LOG_INFO);
  EXPECT_EQ(lines[1].Text, "run started profile=0123456789ab");
}

TEST(LogSend, MissingNotASocketOrFullLogLosesTheLineAndReturns) {
  ztest::tempDir d;
  // No socket at all, then a file in its place: nothing happens, errno stays.
  errno = EDOM;
  sendOne(d.Path, "nobody hears this");
  EXPECT_EQ(errno, EDOM);
  ztest::writeFile(d.Path + "/zavlen-log", "not a socket");
  errno = EDOM;
  sendOne(d.Path, "nor this");
  EXPECT_EQ(errno, EDOM);
  ::unlink((d.Path + "/zavlen-log").c_str());

  // A log that nobody reads and that is full: every line returns at once
  // (a blocking send would never return here, since nothing reads).
  auto log = ztest::bindLog(d.Path, 4096);
  ztest::fillLog(log);
  for (int i = 0; i < 3; ++i) sendOne(d.Path, "lost");
  auto lines = ztest::takeLog(log);
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) EXPECT_EQ(l.Raw.find("lost"), std::string::npos);
}

TEST(LogSend, StreamLogSocketGetsTheLineEndedByNul) {
  ztest::tempDir d;
  const std::string path = d.Path + "/zavlen-log";
  zguard::fd lis(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(lis.N, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lis.N, 4), 0);
  sendOne(d.Path, "over a stream");
  zguard::fd c(::accept4(lis.N, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  ASSERT_TRUE(c);
  char buf[256];
  ssize_t n = ::recv(c.N, buf, sizeof buf, MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  std::string got(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(got, "<29>zavlen-test[" + std::to_string(::getpid()) + "]: over a stream" + std::string(1, '\0'));
}

TEST(LogSend, NeverStartedWritesNothing) {
  ztest::tempDir d;
  auto log = ztest::bindLog(d.Path);
  // The process-wide log was never started here, so this goes nowhere,
  // even with a socket in the working directory's place of the tests.
  zlog::line(zlog::level::notice, {"unheard"}, true);
  EXPECT_TRUE(ztest::takeLog(log).empty());
}

}  // namespace
