#include "sync.h"

#include <condition_variable>

namespace zsync {
namespace {

struct hub {
  std::mutex mutex;
  std::condition_variable changed;
};

hub& theHub() {
  static hub h;
  return h;
}

}  // namespace

std::unique_lock<std::mutex> hubLock() { return std::unique_lock<std::mutex>(theHub().mutex); }
void hubNotify() { theHub().changed.notify_all(); }
void hubWait(std::unique_lock<std::mutex>& lock) { theHub().changed.wait(lock); }
bool hubWaitUntil(std::unique_lock<std::mutex>& lock, clock::time_point deadline) {
  return theHub().changed.wait_until(lock, deadline) == std::cv_status::no_timeout;
}

latch makeLatch() { return latch{std::make_shared<bool>(false)}; }

void give(const latch& s) {
  auto lock = hubLock();
  if (*s.closed) return;
  *s.closed = true;
  hubNotify();
}

bool given(const latch& s) {
  auto lock = hubLock();
  return *s.closed;
}

void await(const latch& s) { waitFirst({onLatch(s)}); }

counter makeCounter() { return counter{std::make_shared<long>(0)}; }

void raise(const counter& c) {
  auto lock = hubLock();
  ++*c.count;
}

void lower(const counter& c) {
  auto lock = hubLock();
  if (--*c.count == 0) hubNotify();
}

void awaitZero(const counter& c) {
  auto lock = hubLock();
  while (*c.count != 0) hubWait(lock);
}

notice makeNotice() { return notice{std::make_shared<bool>(false)}; }

void offer(const notice& n) {
  auto lock = hubLock();
  if (*n.pending) return;
  *n.pending = true;
  hubNotify();
}

int waitFirst(std::initializer_list<branch> branches, std::optional<clock::time_point> deadline) {
  auto lock = hubLock();
  for (;;) {
    int i = 0;
    for (const branch& b : branches) {
      if (b.attempt()) return i;
      ++i;
    }
    if (!deadline) {
      hubWait(lock);
    } else if (!hubWaitUntil(lock, *deadline)) {
      // Timed out; an event that came with the deadline still counts.
      i = 0;
      for (const branch& b : branches) {
        if (b.attempt()) return i;
        ++i;
      }
      return -1;
    }
  }
}

}  // namespace zsync
