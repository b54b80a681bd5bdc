// Concurrency facilities shared by both programs: latches (one-shot signals), the
// rendezvous queue, the one-slot notice, a completion counter, and
// wait-for-first over any mix of them with an optional timer.
//
// Every primitive here is guarded by one process-wide mutex and woken through
// one condition variable. The programs run a handful of tasks, so a single
// lock costs nothing measurable, and it makes wait-for-first over unrelated
// primitives exact: readiness is tested and the item taken under the same
// lock that every state change takes. Nothing polls and nothing sleeps.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace zsync {

using clock = std::chrono::steady_clock;

// The lock every primitive's state lives under. Exposed only so that the
// templates below can be defined in this header.
std::unique_lock<std::mutex> hubLock();
void hubNotify();  // caller holds the lock
void hubWait(std::unique_lock<std::mutex>& lock);
// Returns false when the deadline passed.
bool hubWaitUntil(std::unique_lock<std::mutex>& lock, clock::time_point deadline);

// Latch (a one-shot signal): closed once, never reopened; any number of
// tasks can wait for it or test it. Copies share the state.
struct latch {
  std::shared_ptr<bool> Closed;
};
latch makeLatch();
void give(const latch& s);         // close it; a second close does nothing
bool given(const latch& s);        // test without waiting
void await(const latch& s);        // wait until closed

// Completion counter: raised before a task starts, lowered by the task on
// every way out; awaitZero returns once it is back at zero.
struct counter {
  std::shared_ptr<long> Count;
};
counter makeCounter();
void raise(const counter& c);
void lower(const counter& c);
void awaitZero(const counter& c);

// One-slot notice with no content: an offer made while a notice is pending
// is dropped; a take empties the slot.
struct notice {
  std::shared_ptr<bool> Pending;
};
notice makeNotice();
void offer(const notice& n);

// Rendezvous queue from one sender to one receiver: a send completes only
// when the receiver has taken the item. The sender closes it when it stops;
// the receiver then sees the end.
template <class T>
struct queueState {
  std::optional<T> Slot;
  bool Taken = false;
  bool Closed = false;
};
template <class T>
struct rendezvous {
  std::shared_ptr<queueState<T>> State;
};
template <class T>
rendezvous<T> makeRendezvous() {
  return rendezvous<T>{std::make_shared<queueState<T>>()};
}

// One branch of a wait-for-first. `Attempt` runs under the hub lock; it
// returns true when its event is ready, taking the item if there is one.
struct branch {
  std::function<bool()> Attempt;
};

inline branch onLatch(const latch& s) {
  return branch{[p = s.Closed.get()] { return *p; }};
}
inline branch onNotice(const notice& n) {
  return branch{[p = n.Pending.get()] {
    if (!*p) return false;
    *p = false;
    return true;
  }};
}
// Ready when an item can be taken (stored in `item`) or the queue is closed
// (item left empty).
template <class T>
branch onReceive(const rendezvous<T>& q, std::optional<T>& item) {
  return branch{[st = q.State.get(), &item] {
    if (st->Slot && !st->Taken) {
      item = std::move(st->Slot);
      st->Slot.reset();
      st->Taken = true;
      hubNotify();
      return true;
    }
    if (st->Closed) {
      item.reset();
      return true;
    }
    return false;
  }};
}

// Waits for the first ready branch and returns its position; returns -1 when
// the deadline passes first. With no deadline it waits as long as it takes.
// The non-blocking form is a deadline in the past: it returns -1 at once
// when nothing is ready.
int waitFirst(std::initializer_list<branch> branches,
              std::optional<clock::time_point> deadline = std::nullopt);

// Sends `item` and waits until the receiver takes it (true) or `cancel` is
// closed first (false; the item is dropped).
template <class T>
bool handOver(const rendezvous<T>& q, T item, const latch& cancel) {
  auto lock = hubLock();
  auto* st = q.State.get();
  if (*cancel.Closed || st->Closed) return false;
  st->Slot = std::move(item);
  st->Taken = false;
  hubNotify();
  while (!st->Taken && !*cancel.Closed) hubWait(lock);
  if (!st->Taken) {
    st->Slot.reset();
    return false;
  }
  return true;
}

// Waits for the next item; empty when the queue is closed.
template <class T>
std::optional<T> receive(const rendezvous<T>& q) {
  std::optional<T> item;
  waitFirst({onReceive(q, item)});
  return item;
}

template <class T>
void closeQueue(const rendezvous<T>& q) {
  auto lock = hubLock();
  q.State->Closed = true;
  hubNotify();
}

// Starts `fn` on a task of its own in `t`: the one way both programs start
// a task. False when no task could be started (then `fn` has not run and
// `t` is unchanged). Whatever `fn` throws (a failed allocation) ends its
// task quietly, after fn's own way-out steps have run.
template <class F>
bool startTask(std::thread& t, F fn) {
  try {
    t = std::thread([f = std::move(fn)]() mutable {
      try {
        f();
      } catch (...) {
        // The task's work counts as failed; nothing else is affected.
      }
    });
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace zsync
