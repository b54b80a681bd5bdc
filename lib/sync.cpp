/*
 * Implements the waiting primitives on one mutex and one condition variable. Each state change
 * happens under the lock, and those that can make a waiter ready notify before releasing it. A
 * woken task tests its own condition again, since the wake may have been meant for another.
 */
#include "sync.h"

#include <condition_variable>

namespace zsync {
namespace {

struct hub {
  std::mutex Mutex;
  std::condition_variable Changed;
};

hub& theHub() {
  static hub h;
  return h;
}

}  // namespace

std::unique_lock<std::mutex> hubLock() { return std::unique_lock<std::mutex>(theHub().Mutex); }
// Waiters for unrelated events share this variable, so waking just one could pick a task that
// cannot proceed and leave the right one asleep.
void hubNotify() { theHub().Changed.notify_all(); }
void hubWait(std::unique_lock<std::mutex>& lock) { theHub().Changed.wait(lock); }
bool hubWaitUntil(std::unique_lock<std::mutex>& lock, clock::time_point deadline) {
  return theHub().Changed.wait_until(lock, deadline) == std::cv_status::no_timeout;
}

latch makeLatch() { return latch{std::make_shared<bool>(false)}; }

void give(const latch& s) {
  auto lock = hubLock();
  if (*s.Closed) return;
  *s.Closed = true;
  hubNotify();
}

bool given(const latch& s) {
  auto lock = hubLock();
  return *s.Closed;
}

void await(const latch& s) { waitFirst({onLatch(s)}); }

counter makeCounter() { return counter{std::make_shared<long>(0)}; }

void raise(const counter& c) {
  auto lock = hubLock();
  ++*c.Count;
}

void lower(const counter& c) {
  auto lock = hubLock();
  // Waiters look for zero alone: going from 2 to 1 wakes nobody, from 1 to 0 wakes them.
  if (--*c.Count == 0) hubNotify();
}

void awaitZero(const counter& c) {
  auto lock = hubLock();
  while (*c.Count != 0) hubWait(lock);
}

notice makeNotice() { return notice{std::make_shared<bool>(false)}; }

void offer(const notice& n) {
  auto lock = hubLock();
  if (*n.Pending) return;
  *n.Pending = true;
  hubNotify();
}

int waitFirst(std::initializer_list<branch> branches, std::optional<clock::time_point> deadline) {
  auto lock = hubLock();
  for (;;) {
    int i = 0;
    for (const branch& b : branches) {
      // The earliest ready branch wins; later ones are not attempted, so their items stay for
      // another call.
      if (b.Attempt()) return i;
      ++i;
    }
    if (!deadline) {
      hubWait(lock);
    } else if (!hubWaitUntil(lock, *deadline)) {
      // Timed out; an event that came with the deadline still counts.
      i = 0;
      for (const branch& b : branches) {
        if (b.Attempt()) return i;
        ++i;
      }
      return -1;
    }
  }
}

}  // namespace zsync
