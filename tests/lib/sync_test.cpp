// One-shot signals, the rendezvous queue, the notice and wait-for-first.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "sync.h"

namespace {

using namespace std::chrono_literals;
using zsync::clock;

// The bound of every wait here that should end at once: it only catches a
// hang, so that a broken primitive fails the test instead.
constexpr auto hangLimit = 10s;

// Waits until `done` is given; when it is not within the limit the test
// program ends with a failure naming `what`, since the task that should
// give it cannot be joined.
void joinOrFail(std::thread& t, const zsync::latch& done, const char* what) {
  if (zsync::waitFirst({zsync::onLatch(done)}, clock::now() + hangLimit) != 0) {
    ADD_FAILURE() << what << " within " << hangLimit.count() << " s; the test cannot go on";
    (void)std::fflush(stdout);
    std::_Exit(1);
  }
  t.join();
}

TEST(Signal, ClosesOnceAndReleasesEveryWaiter) {
  auto s = zsync::makeLatch();
  EXPECT_FALSE(zsync::given(s));
  std::vector<std::thread> waiters;
  std::vector<zsync::latch> released;
  waiters.reserve(4);
  for (int i = 0; i < 4; ++i) {
    released.push_back(zsync::makeLatch());
    waiters.emplace_back([s, r = released.back()] {
      zsync::await(s);
      zsync::give(r);
    });
  }
  zsync::give(s);
  zsync::give(s);  // a second close does nothing
  for (std::size_t i = 0; i < waiters.size(); ++i) joinOrFail(waiters[i], released[i], "a waiter was not released");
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
  auto waited = zsync::makeLatch();
  std::thread t([a, waited] {
    EXPECT_EQ(zsync::waitFirst({zsync::onLatch(a)}), 0);
    zsync::give(waited);
  });
  zsync::give(a);
  joinOrFail(t, waited, "a wait without deadline did not end at the signal");
}

// The deadline's rule: an event that is ready when the deadline comes still
// counts, a deadline in the past is a test without waiting, and -1 comes only
// when nothing was ready.
TEST(WaitFirst, DeadlineRule) {
  // Ready exactly with the deadline: this branch turns ready only once the
  // deadline has passed, so only a look after the timeout can take it.
  const auto deadline = clock::now() + 50ms;
  int looks = 0;
  zsync::branch withTheDeadline{[&] {
    ++looks;
    return clock::now() >= deadline;
  }};
  auto never = zsync::makeLatch();
  EXPECT_EQ(zsync::waitFirst({zsync::onLatch(never), withTheDeadline}, deadline), 1);
  EXPECT_GE(clock::now(), deadline);
  EXPECT_GE(looks, 2) << "it was looked at before the wait and after its deadline";

  // Far in the past: a ready event is taken, without any wait.
  auto n = zsync::makeNotice();
  zsync::offer(n);
  const auto before = clock::now();
  EXPECT_EQ(zsync::waitFirst({zsync::onLatch(never), zsync::onNotice(n)}, before - 1h), 1);
  EXPECT_EQ(zsync::waitFirst({zsync::onNotice(n)}, before - 1h), -1) << "the notice was taken once";
  // Nothing ready: -1, also at once.
  EXPECT_EQ(zsync::waitFirst({zsync::onLatch(never)}, before - 1h), -1);
  EXPECT_LT(clock::now() - before, hangLimit);
}

TEST(Notice, OneSlotDropsExtraOffers) {
  auto n = zsync::makeNotice();
  zsync::offer(n);
  zsync::offer(n);
  EXPECT_EQ(zsync::waitFirst({zsync::onNotice(n)}, clock::now()), 0);
  EXPECT_EQ(zsync::waitFirst({zsync::onNotice(n)}, clock::now()), -1);
}

// Receives within the limit: the item, or nothing once the queue is closed;
// a receive that waits longer fails the test.
template <class T>
std::optional<T> receiveWithin(const zsync::rendezvous<T>& q) {
  std::optional<T> item;
  EXPECT_EQ(zsync::waitFirst({zsync::onReceive(q, item)}, clock::now() + hangLimit), 0)
      << "neither an item nor the end of the queue came";
  return item;
}

TEST(Rendezvous, SendCompletesOnlyWhenTaken) {
  auto q = zsync::makeRendezvous<int>();
  auto cancel = zsync::makeLatch();
  auto sent = zsync::makeLatch();
  auto senderDone = zsync::makeLatch();
  std::thread sender([&] {
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(zsync::handOver(q, i, cancel));
    zsync::give(sent);
    zsync::closeQueue(q);
    zsync::give(senderDone);
  });
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(zsync::given(sent));
    EXPECT_EQ(receiveWithin(q), i);
  }
  EXPECT_EQ(receiveWithin(q), std::nullopt);  // closed: the end
  zsync::give(cancel);  // a send still waiting gives up
  joinOrFail(sender, senderDone, "the sender did not end");
}

TEST(Rendezvous, CancelledSendDropsTheItem) {
  auto q = zsync::makeRendezvous<std::string>();
  auto cancel = zsync::makeLatch();
  auto senderDone = zsync::makeLatch();
  std::thread sender([&] {
    EXPECT_FALSE(zsync::handOver(q, std::string("x"), cancel));
    zsync::give(senderDone);
  });
  zsync::give(cancel);
  joinOrFail(sender, senderDone, "a cancelled send did not end");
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
  auto zero = zsync::makeLatch();
  std::thread awaiting([&] {
    zsync::awaitZero(c);
    EXPECT_EQ(done[0] + done[1] + done[2], 3);
    zsync::give(zero);
  });
  joinOrFail(awaiting, zero, "the counter's wait did not end at zero");
  for (auto& t : ts) t.join();
}

}  // namespace
