// One-shot signals, the rendezvous queue, the notice and wait-for-first.
#include <gtest/gtest.h>

#include <thread>

#include "sync.h"

namespace {

using namespace std::chrono_literals;
using zsync::clock;

TEST(Signal, ClosesOnceAndReleasesEveryWaiter) {
  auto s = zsync::makeLatch();
  EXPECT_FALSE(zsync::given(s));
  std::vector<std::thread> waiters;
  waiters.reserve(4);
  for (int i = 0; i < 4; ++i) waiters.emplace_back([s] { zsync::await(s); });
  zsync::give(s);
  zsync::give(s);  // a second close does nothing
  for (auto& t : waiters) t.join();
  EXPECT_TRUE(zsync::given(s));
}

TEST(WaitFirst, TakesAReadyBranchOrTheDeadline) {
  auto a = zsync::makeLatch();
  auto b = zsync::makeLatch();
  // Non-blocking form: nothing ready.
  EXPECT_EQ(zsync::waitFirst({zsync::onLatch(a), zsync::onLatch(b)}, clock::now()), -1);
  zsync::give(b);
  EXPECT_EQ(zsync::waitFirst({zsync::onLatch(a), zsync::onLatch(b)}, clock::now()), 1);
  // A timer alone.
  auto start = clock::now();
  EXPECT_EQ(zsync::waitFirst({zsync::onLatch(a)}, start + 50ms), -1);
  EXPECT_GE(clock::now() - start, 50ms);
  // A signal given from another task ends a wait without deadline.
  std::thread t([a] { zsync::give(a); });
  EXPECT_EQ(zsync::waitFirst({zsync::onLatch(a)}), 0);
  t.join();
}

TEST(Notice, OneSlotDropsExtraOffers) {
  auto n = zsync::makeNotice();
  zsync::offer(n);
  zsync::offer(n);
  EXPECT_EQ(zsync::waitFirst({zsync::onNotice(n)}, clock::now()), 0);
  EXPECT_EQ(zsync::waitFirst({zsync::onNotice(n)}, clock::now()), -1);
}

TEST(Rendezvous, SendCompletesOnlyWhenTaken) {
  auto q = zsync::makeRendezvous<int>();
  auto cancel = zsync::makeLatch();
  auto sent = zsync::makeLatch();
  std::thread sender([&] {
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(zsync::send(q, i, cancel));
    zsync::give(sent);
    zsync::closeQueue(q);
  });
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(zsync::given(sent));
    EXPECT_EQ(zsync::receive(q), i);
  }
  EXPECT_EQ(zsync::receive(q), std::nullopt);  // closed: the end
  sender.join();
}

TEST(Rendezvous, CancelledSendDropsTheItem) {
  auto q = zsync::makeRendezvous<std::string>();
  auto cancel = zsync::makeLatch();
  std::thread sender([&] { EXPECT_FALSE(zsync::send(q, std::string("x"), cancel)); });
  zsync::give(cancel);
  sender.join();
  std::optional<std::string> got;
  EXPECT_EQ(zsync::waitFirst({zsync::onReceive(q, got)}, clock::now()), -1);
}

TEST(Counter, AwaitZeroAfterEveryTask) {
  auto c = zsync::makeCounter();
  int done[3] = {};
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i) {
    zsync::raise(c);
    ts.emplace_back([&, i] {
      done[i] = 1;
      zsync::lower(c);
    });
  }
  zsync::awaitZero(c);
  EXPECT_EQ(done[0] + done[1] + done[2], 3);
  for (auto& t : ts) t.join();
}

}  // namespace
