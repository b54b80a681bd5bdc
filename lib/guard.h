// Way-out steps: a step registered right after something is acquired runs
// whenever the scope is left, the last registered first.
#pragma once

#include <unistd.h>

#include <utility>

namespace zguard {

template <class F>
struct defer {
  F Step;
  bool Armed = true;
  explicit defer(F f) : Step(std::move(f)) {}
  defer(const defer&) = delete;
  defer& operator=(const defer&) = delete;
  ~defer() {
    if (Armed) Step();
  }
};

// An owned descriptor, closed when it goes out of scope. An error from
// closing is ignored.
struct fd {
  int n = -1;
  fd() = default;
  explicit fd(int v) : n(v) {}
  fd(fd&& o) noexcept : n(std::exchange(o.n, -1)) {}
  fd& operator=(fd&& o) noexcept {
    if (this != &o) {
      reset();
      n = std::exchange(o.n, -1);
    }
    return *this;
  }
  fd(const fd&) = delete;
  fd& operator=(const fd&) = delete;
  ~fd() { reset(); }
  void reset() {
    if (n >= 0) ::close(n);
    n = -1;
  }
  int release() { return std::exchange(n, -1); }
  explicit operator bool() const { return n >= 0; }
};

}  // namespace zguard
