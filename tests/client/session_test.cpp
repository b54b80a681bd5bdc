// The library's session against the real test broker with the stand-in
// core and system-configuration tool, and against fake brokers and
// strangers on loopback.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "digest.h"
#include "guard.h"
#include "io.h"
#include "support.h"
#include "zavlen/client.h"

namespace {

std::int64_t in(std::int64_t ms) { return zavlen_now() + ms; }

std::string digestOf(const std::string& s) { return zdigest::digest(s); }

// A session for one profile, its test store and the settings the broker
// gets for the stand-ins.
struct fixture {
  ztest::layout lay;
  ztest::tempDir store;
  std::string profile;
  std::string digest;
  std::string storeSetting;
  zavlen_session* s = nullptr;
  int cancel[2] = {-1, -1};
  explicit fixture(std::string p = ztest::profileWith()) : profile(std::move(p)) {
    ztest::makeLayout(lay);
    digest = digestOf(profile);
    storeSetting = "ZAVLEN_TEST_STORE=" + store.Path;
    EXPECT_EQ(::pipe2(cancel, O_CLOEXEC), 0);
    zavlen_session_options o;
    zavlen_session_options_init(&o);
    o.cancel_fd = cancel[0];
    const char* d[] = {digest.c_str()};
    zavlen_error err{};
    EXPECT_EQ(zavlen_session_open(d, 1, &o, &s, &err), ZAVLEN_OK) << err.text;
  }
  ~fixture() {
    zavlen_session_close(s, in(30000), nullptr);
    ::close(cancel[0]);
    ::close(cancel[1]);
  }
  bool spawn(const std::string& broker = "") {
    const char* env[] = {storeSetting.c_str(), nullptr};
    zavlen_error err{};
    const std::string path = broker.empty() ? lay.Broker : broker;
    const bool ok = zavlen_session_spawn(s, path.c_str(), env, &err) == ZAVLEN_OK;
    EXPECT_TRUE(ok) << err.text;
    return ok;
  }
  void cancelNow() { ASSERT_EQ(::write(cancel[1], "x", 1), 1); }
  // Closes the session here rather than at the fixture's end.
  zavlen_close_result close(std::int64_t grace) {
    zavlen_close_result r{};
    zavlen_session_close(s, grace, &r);
    s = nullptr;
    return r;
  }
};

// How the close found the broker it started: collected, with this status.
void expectCollected(const zavlen_close_result& r, int status, bool killed) {
  EXPECT_EQ(r.had_broker, 1);
  EXPECT_EQ(r.exited, 1);
  EXPECT_EQ(r.exit_status, status);
  EXPECT_EQ(r.killed, killed ? 1 : 0);
}

// The next event that is not a stranger's, within 20 s.
zavlen_status nextNotStranger(zavlen_session* s, zavlen_event& ev, int* strangers = nullptr) {
  const std::int64_t until = in(20000);
  for (;;) {
    zavlen_error err{};
    const zavlen_status st = zavlen_session_next(s, until, &ev, &err);
    if (st != ZAVLEN_OK || ev.kind != ZAVLEN_EVENT_STRANGER) return st;
    if (strangers != nullptr) ++*strangers;
  }
}

void expectNext(zavlen_session* s, zavlen_event_kind kind) {
  zavlen_event ev{};
  ASSERT_EQ(nextNotStranger(s, ev), ZAVLEN_OK);
  EXPECT_EQ(ev.kind, kind) << std::string(ev.text, ev.text_len);
}

// Up to the IDLE state: the broker proved itself and took the list.
void toIdle(fixture& f) {
  expectNext(f.s, ZAVLEN_EVENT_BROKER);
  ASSERT_EQ(zavlen_session_state(f.s), ZAVLEN_STATE_PROVED);
  zavlen_error err{};
  ASSERT_EQ(zavlen_session_send_list(f.s, in(5000), &err), ZAVLEN_OK) << err.text;
  ASSERT_EQ(zavlen_session_state(f.s), ZAVLEN_STATE_IDLE);
}

void sendProfile(fixture& f) {
  zavlen_error err{};
  ASSERT_EQ(zavlen_session_send_profile(f.s, f.profile.data(), f.profile.size(), in(5000), &err), ZAVLEN_OK)
      << err.text;
  ASSERT_EQ(zavlen_session_state(f.s), ZAVLEN_STATE_RUNNING);
}

// The session's listener.
sockaddr_in addressOf(const zavlen_session* s) {
  zavlen_arguments a{};
  zavlen_session_arguments(s, &a);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(a.port)));
  return to;
}

zguard::fd connectTo(const zavlen_session* s) {
  zguard::fd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in to = addressOf(s);
  if (::connect(c.N, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) c.reset();
  return c;
}

// A fake broker: it reads the ticket as the real one does and shows its
// digest.
zguard::fd fakeBroker(const zavlen_session* s) {
  zavlen_arguments a{};
  zavlen_session_arguments(s, &a);
  zguard::fd c = connectTo(s);
  const std::string line = digestOf(ztest::readFile(a.ticket_path)) + "\n";
  EXPECT_EQ(::write(c.N, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  return c;
}

TEST(ClientSession, WholeSession) {
  fixture f;
  ASSERT_NE(f.s, nullptr);
  zavlen_arguments a{};
  zavlen_session_arguments(f.s, &a);
  // The ticket: 0600 in a private 0700 directory, the magic and 64 digits.
  struct stat st {}, dir {};
  ASSERT_EQ(::stat(a.ticket_path, &st), 0);
  const std::string ticketDir = std::string(a.ticket_path).substr(0, std::string(a.ticket_path).rfind('/'));
  ASSERT_EQ(::stat(ticketDir.c_str(), &dir), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(dir.st_mode & 07777, 0700u);
  EXPECT_EQ(ztest::readFile(a.ticket_path).size(), 74u);
  EXPECT_EQ(std::string(a.commitment), digestOf(zavlen_session_list_line(f.s)));
  EXPECT_EQ(std::string(zavlen_session_list_line(f.s)), "[\"" + f.digest + "\"]");
  ASSERT_TRUE(f.spawn());
  toIdle(f);
  // Gone once line 1 checked, with its directory.
  EXPECT_NE(::access(a.ticket_path, F_OK), 0);
  EXPECT_NE(::access(ticketDir.c_str(), F_OK), 0);
  // Nobody can connect any more.
  EXPECT_FALSE(connectTo(f.s));
  for (int run = 0; run < 2; ++run) {
    sendProfile(f);
    expectNext(f.s, ZAVLEN_EVENT_READY);
    zavlen_error err{};
    ASSERT_EQ(zavlen_session_send_stop(f.s, in(5000), &err), ZAVLEN_OK) << err.text;
    EXPECT_EQ(zavlen_session_state(f.s), ZAVLEN_STATE_STOPPING);
    expectNext(f.s, ZAVLEN_EVENT_IDLE);
    EXPECT_EQ(zavlen_session_state(f.s), ZAVLEN_STATE_IDLE);
  }
  expectCollected(f.close(in(30000)), 0, false);
}

TEST(ClientSession, CallsOutOfTheirStateAreRefusedAndChangeNothing) {
  fixture f;
  zavlen_error err{};
  EXPECT_EQ(zavlen_session_send_list(f.s, in(100), &err), ZAVLEN_ERR_STATE);
  EXPECT_EQ(zavlen_session_send_stop(f.s, in(100), &err), ZAVLEN_ERR_STATE);
  EXPECT_EQ(zavlen_session_send_profile(f.s, "{}", 2, in(100), &err), ZAVLEN_ERR_STATE);
  EXPECT_EQ(zavlen_session_state(f.s), ZAVLEN_STATE_WAITING);
  // No broker yet: a past deadline only looks.
  zavlen_event ev{};
  EXPECT_EQ(zavlen_session_next(f.s, 0, &ev, &err), ZAVLEN_ERR_TIMEOUT);
  EXPECT_EQ(zavlen_session_spawn(f.s, "relative/broker", nullptr, &err), ZAVLEN_ERR_INPUT);
  ASSERT_TRUE(f.spawn());
  EXPECT_EQ(zavlen_session_spawn(f.s, f.lay.Broker.c_str(), nullptr, &err), ZAVLEN_ERR_STATE);
  toIdle(f);
  EXPECT_EQ(zavlen_session_send_list(f.s, in(100), &err), ZAVLEN_ERR_STATE);
  EXPECT_EQ(zavlen_session_send_profile(f.s, "stop", 4, in(100), &err), ZAVLEN_ERR_INPUT);
  EXPECT_EQ(zavlen_session_send_profile(f.s, "{}\n{}", 5, in(100), &err), ZAVLEN_ERR_INPUT);
  const std::string big(zavlen_limit_value(ZAVLEN_LIMIT_PROFILE_BYTES) + 1, ' ');
  EXPECT_EQ(zavlen_session_send_profile(f.s, big.data(), big.size(), in(100), &err), ZAVLEN_ERR_INPUT);
  EXPECT_EQ(zavlen_session_state(f.s), ZAVLEN_STATE_IDLE);
}

TEST(ClientSession, BadListsAreRefusedBeforeAnythingIsMade) {
  zavlen_session* s = nullptr;
  zavlen_error err{};
  const std::string good(64, 'a'), upper(64, 'A'), shortOne(63, 'a');
  const struct {
    std::vector<const char*> digests;
  } cases[] = {{{}}, {{upper.c_str()}}, {{shortOne.c_str()}}, {{good.c_str(), nullptr}}};
  for (const auto& c : cases) {
    EXPECT_EQ(zavlen_session_open(c.digests.data(), c.digests.size(), nullptr, &s, &err), ZAVLEN_ERR_INPUT);
    EXPECT_EQ(s, nullptr);
  }
  std::vector<const char*> many(501, good.c_str());
  EXPECT_EQ(zavlen_session_open(many.data(), many.size(), nullptr, &s, &err), ZAVLEN_ERR_INPUT) << err.text;
  many.resize(500);  // 500 * 67 + 1 bytes: the most, within the line's 34,000
  ASSERT_EQ(zavlen_session_open(many.data(), many.size(), nullptr, &s, &err), ZAVLEN_OK) << err.text;
  zavlen_session_close(s, in(0), nullptr);
}

TEST(ClientSession, StrangersFirstNeverDecideTheSession) {
  fixture f;
  // Before the broker: one sends a wrong line 1, one too much without a
  // newline, one closes, one sends nothing.
  zguard::fd wrong = connectTo(f.s), longer = connectTo(f.s), closes = connectTo(f.s), silent = connectTo(f.s);
  ASSERT_TRUE(wrong && longer && closes && silent);
  const std::string bad = std::string(64, '0') + "\n", more(65, 'a');
  ASSERT_EQ(::write(wrong.N, bad.data(), bad.size()), 65);
  ASSERT_EQ(::write(longer.N, more.data(), more.size()), 65);
  closes.reset();
  int wrongs = 0, strangers = 0;
  for (int i = 0; i < 4; ++i) {
    zavlen_event ev{};
    zavlen_error err{};
    ASSERT_EQ(zavlen_session_next(f.s, in(10000), &ev, &err), ZAVLEN_OK) << err.text;
    ASSERT_EQ(ev.kind, ZAVLEN_EVENT_STRANGER);
    ++strangers;
    wrongs += ev.wrong;
  }
  EXPECT_EQ(wrongs, 2);
  EXPECT_EQ(zavlen_session_state(f.s), ZAVLEN_STATE_WAITING);
  ASSERT_TRUE(f.spawn());
  toIdle(f);
  sendProfile(f);
  expectNext(f.s, ZAVLEN_EVENT_READY);
}

TEST(ClientSession, AFloodOfStrangersLeavesTheBrokerItsWay) {
  fixture f;
  // More silent connections than the session holds: the oldest go, the
  // queue keeps moving, and the broker's connection is found among them.
  std::vector<zguard::fd> flood;
  int strangers = 0;
  zavlen_event ev{};
  zavlen_error err{};
  for (int i = 0; i < 300; ++i) {
    flood.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const sockaddr_in to = addressOf(f.s);
    (void)::connect(flood.back().N, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    // The session takes them as a run loop would, a look at a time.
    if (i % 8 == 7)
      while (zavlen_session_next(f.s, 0, &ev, &err) == ZAVLEN_OK) strangers += ev.kind == ZAVLEN_EVENT_STRANGER ? 1 : 0;
  }
  // Beyond the ones held, the oldest were closed.
  EXPECT_GT(strangers, 0);
  ASSERT_TRUE(f.spawn());
  ASSERT_EQ(nextNotStranger(f.s, ev, &strangers), ZAVLEN_OK);
  EXPECT_EQ(ev.kind, ZAVLEN_EVENT_BROKER);
  // Every connection taken was closed and reported, the held ones when the
  // broker was found.
  EXPECT_GE(strangers, 300 - 128);  // at most a listen queue's worth was never taken
  ASSERT_EQ(zavlen_session_send_list(f.s, in(5000), &err), ZAVLEN_OK) << err.text;
  sendProfile(f);
  expectNext(f.s, ZAVLEN_EVENT_READY);
}

TEST(ClientSession, ABrokerThatExitsAtOnceEndsTheSession) {
  fixture f;
  ASSERT_TRUE(f.spawn("/bin/false"));
  zavlen_event ev{};
  ASSERT_EQ(nextNotStranger(f.s, ev), ZAVLEN_OK);
  EXPECT_EQ(ev.kind, ZAVLEN_EVENT_EXIT);
  EXPECT_EQ(ev.exit_status, 1);
  EXPECT_EQ(zavlen_session_state(f.s), ZAVLEN_STATE_ENDED);
  zavlen_error err{};
  EXPECT_EQ(zavlen_session_next(f.s, in(100), &ev, &err), ZAVLEN_ERR_STATE);
  expectCollected(f.close(in(1000)), 1, false);
  // A program that cannot be started is a failure of the call.
  fixture g;
  const char* env[] = {nullptr};
  EXPECT_EQ(zavlen_session_spawn(g.s, "/nonexistent/broker", env, &err), ZAVLEN_ERR_SYSTEM);
}

TEST(ClientSession, TheCoreEndingByItselfIsIdleUnasked) {
  fixture f(ztest::profileWith(
      "\"standin\":{\"steps\":[\"1:2026/01/01 00:00:00 [Warning] core: Xray 1.8.24 started\\n\",\"s:300\",\"x:0\"]}"));
  ASSERT_TRUE(f.spawn());
  toIdle(f);
  sendProfile(f);
  expectNext(f.s, ZAVLEN_EVENT_READY);
  expectNext(f.s, ZAVLEN_EVENT_IDLE);
  EXPECT_EQ(zavlen_session_state(f.s), ZAVLEN_STATE_IDLE);
  // The session goes on: the same profile runs again.
  sendProfile(f);
  expectNext(f.s, ZAVLEN_EVENT_READY);
}

TEST(ClientSession, CancelEndsEveryWait) {
  // While waiting for the broker, with none started.
  {
    fixture f;
    f.cancelNow();
    zavlen_event ev{};
    zavlen_error err{};
    const auto t0 = zavlen_now();
    EXPECT_EQ(zavlen_session_next(f.s, ZAVLEN_NO_DEADLINE, &ev, &err), ZAVLEN_ERR_CANCELLED);
    EXPECT_LT(zavlen_now() - t0, 1000);
    EXPECT_EQ(zavlen_session_state(f.s), ZAVLEN_STATE_WAITING);
  }
  // While a profile runs and nothing comes.
  {
    fixture f;
    ASSERT_TRUE(f.spawn());
    toIdle(f);
    sendProfile(f);
    expectNext(f.s, ZAVLEN_EVENT_READY);
    f.cancelNow();
    zavlen_event ev{};
    zavlen_error err{};
    EXPECT_EQ(zavlen_session_next(f.s, ZAVLEN_NO_DEADLINE, &ev, &err), ZAVLEN_ERR_CANCELLED);
    EXPECT_EQ(zavlen_session_state(f.s), ZAVLEN_STATE_RUNNING);
    // A send waits only on a full socket; cancelled before, it sends nothing.
    EXPECT_EQ(zavlen_session_send_stop(f.s, ZAVLEN_NO_DEADLINE, &err), ZAVLEN_ERR_CANCELLED);
  }
  // The close's wait for a broker that does not end: it is killed at once.
  {
    fixture f;
    // It ignores SIGTERM, and says so through a named pipe once it does.
    const std::string said = f.store.Path + "/trapped";
    ASSERT_EQ(::mkfifo(said.c_str(), 0600), 0);
    zguard::fd heard(::open(said.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ztest::writeFile(f.lay.Dir.Path + "/stays",
                     "#!/bin/sh\ntrap '' TERM\necho x >\"$ZAVLEN_TEST_STORE/trapped\"\nwhile :; do sleep 1; done\n", 0700);
    ASSERT_TRUE(f.spawn(f.lay.Dir.Path + "/stays"));
    ASSERT_TRUE(zio::readyBefore(heard.N, POLLIN, std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    f.cancelNow();
    const auto t0 = zavlen_now();
    expectCollected(f.close(ZAVLEN_NO_DEADLINE), -9, true);
    EXPECT_LT(zavlen_now() - t0, 2000);
  }
}

TEST(ClientSession, TheBrokersLinesAndEndAsEvents) {
  // A fake broker on the session's port: a line that is not the protocol's,
  // a line without an end that is too long, then the close.
  fixture f;
  zguard::fd b = fakeBroker(f.s);
  expectNext(f.s, ZAVLEN_EVENT_BROKER);
  zavlen_error err{};
  ASSERT_EQ(zavlen_session_send_list(f.s, in(5000), &err), ZAVLEN_OK);
  ASSERT_EQ(zavlen_session_send_profile(f.s, "{}", 2, in(5000), &err), ZAVLEN_OK);
  const std::string odd = "ready now\nready\n";
  ASSERT_EQ(::write(b.N, odd.data(), odd.size()), static_cast<ssize_t>(odd.size()));
  zavlen_event ev{};
  ASSERT_EQ(zavlen_session_next(f.s, in(5000), &ev, &err), ZAVLEN_OK);
  EXPECT_EQ(ev.kind, ZAVLEN_EVENT_LINE);
  EXPECT_EQ(std::string(ev.text, ev.text_len), "ready now");
  expectNext(f.s, ZAVLEN_EVENT_READY);
  // The run loop's way: the descriptor is readable once something came.
  EXPECT_EQ(zavlen_session_wake(f.s), ZAVLEN_NO_DEADLINE);
  pollfd p{zavlen_session_fd(f.s), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  ASSERT_EQ(::write(b.N, "idle\n", 5), 5);
  EXPECT_EQ(::poll(&p, 1, 5000), 1);
  ASSERT_EQ(zavlen_session_next(f.s, 0, &ev, &err), ZAVLEN_OK);
  EXPECT_EQ(ev.kind, ZAVLEN_EVENT_IDLE);
  EXPECT_EQ(zavlen_session_next(f.s, 0, &ev, &err), ZAVLEN_ERR_TIMEOUT);
  const std::string endless(5000, 'x');
  ASSERT_EQ(::write(b.N, endless.data(), endless.size()), 5000);
  b.reset();
  ASSERT_EQ(zavlen_session_next(f.s, in(5000), &ev, &err), ZAVLEN_OK);
  EXPECT_EQ(ev.kind, ZAVLEN_EVENT_LINE);
  EXPECT_EQ(ev.text_len, sizeof ev.text - 1);
  expectNext(f.s, ZAVLEN_EVENT_CLOSED);
  EXPECT_EQ(zavlen_session_state(f.s), ZAVLEN_STATE_ENDED);
  EXPECT_EQ(zavlen_session_send_profile(f.s, "{}", 2, in(100), &err), ZAVLEN_ERR_STATE);
}

TEST(ClientSession, ASendBlockedOnAFullChannelEndsAtItsDeadlineOrTheCancel) {
  // A fake broker that takes line 2 and then reads nothing: a 1 MiB
  // profile fills the channel and the send waits.
  for (bool byCancel : {false, true}) {
    SCOPED_TRACE(byCancel ? "cancel" : "deadline");
    fixture f;
    // Its receive buffer made small before it connects, so that its window
    // stays small.
    zguard::fd b(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int small = 2048;
    ASSERT_EQ(::setsockopt(b.N, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    const sockaddr_in to = addressOf(f.s);
    ASSERT_EQ(::connect(b.N, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    zavlen_arguments a{};
    zavlen_session_arguments(f.s, &a);
    const std::string line1 = digestOf(ztest::readFile(a.ticket_path)) + "\n";
    ASSERT_EQ(::write(b.N, line1.data(), line1.size()), static_cast<ssize_t>(line1.size()));
    expectNext(f.s, ZAVLEN_EVENT_BROKER);
    // The session's end of the channel (this process holds it) gets a small
    // send buffer too, so that the profile cannot all be queued.
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    ASSERT_EQ(::getsockname(b.N, reinterpret_cast<sockaddr*>(&mine), &len), 0);
    int found = 0;
    for (int fd = 3; fd < 1024; ++fd) {
      sockaddr_in peer{};
      socklen_t plen = sizeof peer;
      if (fd != b.N && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0 &&
          peer.sin_port == mine.sin_port && peer.sin_family == AF_INET) {
        ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
        ++found;
      }
    }
    ASSERT_EQ(found, 1);
    zavlen_error err{};
    ASSERT_EQ(zavlen_session_send_list(f.s, in(5000), &err), ZAVLEN_OK);
    const std::string big = ztest::profileOfSize(zavlen_limit_value(ZAVLEN_LIMIT_PROFILE_BYTES));
    // Line 2 taken, so that the next byte that comes is the profile's.
    std::string line2(std::string(zavlen_session_list_line(f.s)).size() + 1, '\0');
    ASSERT_EQ(::recv(b.N, line2.data(), line2.size(), MSG_WAITALL), static_cast<ssize_t>(line2.size()));
    std::thread canceller;
    if (byCancel) {
      // The cancel comes once the profile has begun to arrive: the send is
      // past its start and waits on the full channel.
      canceller = std::thread([&f, &b] {
        char first = 0;
        if (zio::readyBefore(b.N, POLLIN, std::chrono::steady_clock::now() + std::chrono::seconds(10)) &&
            ::recv(b.N, &first, 1, 0) == 1) {
          f.cancelNow();
        }
      });
    }
    const auto t0 = zavlen_now();
    const zavlen_status st =
        zavlen_session_send_profile(f.s, big.data(), big.size(), byCancel ? ZAVLEN_NO_DEADLINE : in(300), &err);
    if (canceller.joinable()) canceller.join();  // it has read a byte, or given up after 10 s
    EXPECT_EQ(st, byCancel ? ZAVLEN_ERR_CANCELLED : ZAVLEN_ERR_TIMEOUT) << err.text;
    EXPECT_LT(zavlen_now() - t0, 5000);
    // A part of the line may have gone: nothing more can be sent.
    EXPECT_EQ(zavlen_session_state(f.s), ZAVLEN_STATE_ENDED);
  }
}

TEST(ClientSession, AStrangersTimeForLineOneRunsOutAtTheWake) {
  fixture f;
  zguard::fd silent = connectTo(f.s);
  zavlen_event ev{};
  zavlen_error err{};
  const auto t0 = zavlen_now();
  // Accepted in one call; then the wake says when its time runs out.
  EXPECT_EQ(zavlen_session_next(f.s, in(300), &ev, &err), ZAVLEN_ERR_TIMEOUT);
  const std::int64_t wake = zavlen_session_wake(f.s);
  EXPECT_GE(wake, t0 + 1900);
  EXPECT_LE(wake, t0 + 2500);
  ASSERT_EQ(zavlen_session_next(f.s, in(5000), &ev, &err), ZAVLEN_OK);
  EXPECT_EQ(ev.kind, ZAVLEN_EVENT_STRANGER);
  EXPECT_GE(zavlen_now(), wake);
  EXPECT_EQ(ev.wrong, 0);
}

}  // namespace
