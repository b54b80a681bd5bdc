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
  int N = -1;
  fd() = default;
  explicit fd(int v) : N(v) {}
  fd(fd&& o) noexcept : N(std::exchange(o.N, -1)) {}
  fd& operator=(fd&& o) noexcept {
    if (this != &o) {
      reset();
      N = std::exchange(o.N, -1);
    }
    return *this;
  }
  fd(const fd&) = delete;
  fd& operator=(const fd&) = delete;
  ~fd() { reset(); }
  void reset() {
    if (N >= 0) ::close(N);
    N = -1;
  }
  int release() { return std::exchange(N, -1); }
  explicit operator bool() const { return N >= 0; }
};

}  // namespace zguard
