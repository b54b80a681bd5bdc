// What a real link brings to the probe's own rules: a SYN sent again (the
// round-trip rules, over readings of both kernels, and the Linux kernel's
// own view of a SYN that a full listener dropped) and a low descriptor
// limit (the budget's arithmetic, and the limit raised in this process).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "address.h"
#include "bind.h"
#include "descriptors.h"
#include "guard.h"
#include "io.h"
#include "measure.h"
#include "roundtrip.h"

using namespace zprobe;
using namespace std::chrono_literals;

namespace {

clock::duration ms(double v) {
  return std::chrono::duration_cast<clock::duration>(std::chrono::duration<double, std::milli>(v));
}

}  // namespace

TEST(RoundTrip, KernelReadings) {
  // Recorded values as each kernel gives them for a connect in progress.
  struct row {
    const char* what;
    synReading r;
    std::optional<clock::duration> timeout;
    std::optional<std::uint32_t> retransmits;
  } rows[] = {
      {"Linux, SYN sent, initial timeout", linuxSynSent(2, 1000000), 1s, std::nullopt},
      {"Linux, SYN sent, a timeout set by the administrator", linuxSynSent(2, 3000000), 3s, std::nullopt},
      {"Linux, already open", linuxSynSent(1, 204000), std::nullopt, std::nullopt},
      {"Linux, no timer", linuxSynSent(2, 0), std::nullopt, std::nullopt},
      {"Linux, a timeout too short to believe", linuxSynSent(2, 900), std::nullopt, std::nullopt},
      {"macOS, SYN sent, initial timeout", darwinSynSent(2, 1000, 0), 1s, std::nullopt},
      {"macOS, SYN sent, round trip cached for the route", darwinSynSent(2, 245, 0), 245ms, std::nullopt},
      {"macOS, SYN sent, no timer yet", darwinSynSent(2, 0, 0), std::nullopt, std::nullopt},
      {"macOS, the least timeout of a route", darwinSynSent(2, 30, 0), 30ms, std::nullopt},
      {"macOS, a timeout too short to believe", darwinSynSent(2, 5, 0), std::nullopt, std::nullopt},
      {"macOS, SYN already sent again", darwinSynSent(2, 2000, 1), 2s, 1u},
      {"macOS, already open", darwinSynSent(4, 0, 0), std::nullopt, std::nullopt},
      {"macOS, other flags only", darwinSynSent(2, 1000, 2), 1s, std::nullopt},
  };
  for (const row& w : rows) {
    EXPECT_EQ(w.r.Timeout, w.timeout) << w.what;
    EXPECT_EQ(w.r.Retransmits, w.retransmits) << w.what;
  }
}

TEST(RoundTrip, WhatIsASample) {
  auto linuxOpened = [](std::uint32_t rtoMicros, std::uint32_t retrans) {
    synReading r = linuxSynSent(2, rtoMicros);
    r.Retransmits = retrans;
    return r;
  };
  struct row {
    const char* what;
    synReading r;
    double elapsedMs;
    bool sample;
  } rows[] = {
      // What the lab gave with 5 % loss: 17.4 ms, and 1,026 ms once the
      // first SYN was lost.
      {"Linux, one round trip", linuxOpened(1000000, 0), 17.4, true},
      {"Linux, opened by the second SYN", linuxOpened(1000000, 1), 1026, false},
      {"Linux, second SYN counted, opened early", linuxOpened(1000000, 1), 27.0, false},
      {"Linux, at the timeout itself", linuxOpened(1000000, 0), 1000, false},
      {"Linux, just under it", linuxOpened(1000000, 0), 999.9, true},
      {"Linux, a longer timeout set", linuxOpened(3000000, 0), 1500, true},
      {"Linux, count unread: the time decides", linuxSynSent(2, 1000000), 400, true},
      {"macOS, one round trip", darwinSynSent(2, 1000, 0), 17.4, true},
      {"macOS, opened after the timeout", darwinSynSent(2, 1000, 0), 1055, false},
      {"macOS, cached route timeout, within", darwinSynSent(2, 245, 0), 240, true},
      {"macOS, cached route timeout, beyond", darwinSynSent(2, 245, 0), 250, false},
      {"macOS, sent again before the reading", darwinSynSent(2, 2000, 1), 30, false},
      {"nothing read: the initial timeout", synReading{}, 999, true},
      {"nothing read, beyond it", synReading{}, 1001, false},
  };
  for (const row& w : rows) EXPECT_EQ(oneRoundTrip(ms(w.elapsedMs), w.r), w.sample) << w.what;
}

TEST(RoundTrip, AnAttemptEndsBeforeItsSynIsSentAgain) {
  clock::time_point t0{};
  struct row {
    const char* what;
    clock::duration rule;
    synReading r;
    clock::duration end;
  } rows[] = {
      {"the rule's window is shorter", 900ms, linuxSynSent(2, 1000000), 900ms},
      {"the rule's window is longer", 1500ms, linuxSynSent(2, 1000000), 1s},
      {"the cached route timeout", 1500ms, darwinSynSent(2, 245, 0), 245ms},
      {"nothing read", 3s, synReading{}, 1s},
      {"a longer timeout set", 2s, linuxSynSent(2, 3000000), 2s},
  };
  for (const row& w : rows) EXPECT_EQ(attemptEnd(t0, t0 + w.rule, w.r) - t0, w.end) << w.what;
}

namespace {

// A loopback listener whose accept queue holds one connection, filled:
// Linux drops every further SYN until something is accepted.
struct fullListener {
  zguard::fd Lis, First;
  std::uint16_t Port = 0;
};

zguard::fd connecting(std::uint16_t port) {
  zguard::fd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::connect(c.N, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  return c;
}

bool fill(fullListener& f) {
  f.Lis = zguard::fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (!f.Lis || ::bind(f.Lis.N, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(f.Lis.N, 0) != 0 ||
      ::getsockname(f.Lis.N, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return false;
  f.Port = ntohs(sa.sin_port);
  f.First = connecting(f.Port);
  return zio::readyBefore(f.First.N, POLLOUT, clock::now() + 2s);
}

}  // namespace

TEST(RoundTrip, LinuxCountsASynSentAgain) {
  fullListener f;
  ASSERT_TRUE(fill(f));
  clock::time_point start = clock::now();
  zguard::fd c = connecting(f.Port);
  synReading syn = readSynSent(c.N);
  EXPECT_EQ(syn.Timeout, std::optional<clock::duration>(1s)) << "the SYN's timeout is the initial one";
  // Room in the queue before the second SYN goes out: that one opens it.
  int accepted = ::accept4(f.Lis.N, nullptr, nullptr, SOCK_CLOEXEC);
  zguard::fd taken(accepted);
  ASSERT_TRUE(taken);
  ASSERT_TRUE(zio::readyBefore(c.N, POLLOUT, clock::now() + 5s));
  clock::duration elapsed = clock::now() - start;
  readOpened(c.N, syn);
  EXPECT_GE(elapsed, 1s) << "opened by the first SYN after all";
  ASSERT_TRUE(syn.Retransmits);
  EXPECT_GE(*syn.Retransmits, 1u);
  EXPECT_FALSE(oneRoundTrip(elapsed, syn));
}

TEST(RoundTrip, UnansweredSynsAreFollowedByFreshOnesUntilTheWindowEnds) {
  fullListener f;
  ASSERT_TRUE(fill(f));
  int lo = static_cast<int>(::if_nametoindex("lo"));
  clock::time_point start = clock::now();
  // Every SYN is dropped: the attempt keeps sending fresh ones, each when
  // the last would have been sent again, and ends with its window.
  auto parsed = parseIP("127.0.0.1");
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(connectOnce(*parsed, f.Port, lo, start + 2500ms));
  clock::duration took = clock::now() - start;
  EXPECT_GE(took, 2400ms);
  EXPECT_LT(took, 4s);
}

// ---- descriptors ----------------------------------------------------------

TEST(Descriptors, Arithmetic) {
  EXPECT_EQ(spareWithin(64, 3), 64 - 3 - descriptorsReserved);
  EXPECT_EQ(spareWithin(16, 3), 0);
  EXPECT_EQ(spareWithin(10240, 10240), 0);
  struct row {
    std::int64_t asked;
    long spare, perTarget;
    std::int64_t workers;
  } rows[] = {
      {64, 45, 1, 45},  {64, 45, 4, 11}, {3, 45, 1, 3},     {64, 10000, 4, 64},
      {32, 0, 1, 1},    {32, 3, 4, 1},   {64, 64, 1, 64},  {1, 1000, 1, 1},
  };
  for (const row& w : rows) {
    EXPECT_EQ(workersWithin(w.asked, w.spare, w.perTarget), w.workers)
        << w.asked << " asked, " << w.spare << " spare, " << w.perTarget << " each";
  }
}

TEST(Descriptors, LimitRaisedAndWhatIsLeftCounted) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Restored on every way out; as root the hard limit comes back too.
  struct restore {
    rlimit L;
    ~restore() { (void)::setrlimit(RLIMIT_NOFILE, &L); }
  } back{saved};
  // Never beyond the ceiling, whatever the hard limit.
  if (saved.rlim_max > static_cast<rlim_t>(descriptorCeiling)) {
    rlimit wide{64, saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &wide), 0);
    raiseDescriptorLimit();
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, static_cast<rlim_t>(descriptorCeiling));
  }
  // Then a hard limit below it (lowering it stays for good without root:
  // last).
  rlimit low{64, std::min<rlim_t>(saved.rlim_max, 200)};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  long before = spareDescriptors();
  EXPECT_LE(before, 64 - 3 - descriptorsReserved);
  {
    std::vector<zguard::fd> held;
    held.reserve(10);
    for (int i = 0; i < 10; ++i) held.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(spareDescriptors(), std::max(0L, before - 10));
  }
  raiseDescriptorLimit();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, low.rlim_max);
  EXPECT_EQ(spareDescriptors(), before + static_cast<long>(low.rlim_max) - 64);
}
