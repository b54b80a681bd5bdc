// Starting the probe's threads without exceptions.
#pragma once

#include <pthread.h>

#include <memory>
#include <new>
#include <utility>

#include "guard.h"

namespace zprobe {

// Starts fn on a new thread; false when no thread could be made (nothing
// here throws). Detached threads are never joined; joinable ones come back
// through `id`. Whatever fn throws (a failed allocation) ends its thread
// quietly, after fn's way-out steps have run.
template <class F>
bool startThread(F fn, pthread_t* id) {
  auto* owned = new (std::nothrow) F(std::move(fn));
  if (owned == nullptr) return false;
  auto entry = [](void* p) -> void* {
    std::unique_ptr<F> f(static_cast<F*>(p));
    try {
      (*f)();
    } catch (...) {
      // The thread's work counts as failed: its target stays null.
    }
    return nullptr;
  };
  pthread_t t;
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) {
    delete owned;
    return false;
  }
  zguard::defer attrDone([&attr] { ::pthread_attr_destroy(&attr); });
  if (id == nullptr) ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (::pthread_create(&t, &attr, entry, owned) != 0) {
    delete owned;
    return false;
  }
  if (id != nullptr) *id = t;
  return true;
}

}  // namespace zprobe
