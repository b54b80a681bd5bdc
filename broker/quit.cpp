// Ending on a signal: one task takes SIGTERM, SIGHUP and SIGINT in sigwait
// and ends the broker as the controller closing the connection does.
#include "quit.h"

#include <pthread.h>

#include "cloexec.h"
#include "handshake.h"

namespace broker {
namespace {

void awaitQuitSignals(quitState& q, sigset_t set) {
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) return;
    std::lock_guard<std::mutex> lock(q.M);
    if (q.Closing) return;
    if (q.Quit) continue;
    q.Quit = true;
    if (q.Conn >= 0) shutConnection(q.Conn);
    q.LatchWrite.reset();
    zsync::give(q.Given);
  }
}

}  // namespace

sigset_t quitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  return set;
}

void startQuitTask(quitState& q) {
  int latch[2];
  if (zcloexec::makePipe(latch)) {
    q.LatchRead = zguard::fd(latch[0]);
    q.LatchWrite = zguard::fd(latch[1]);
  }
  const sigset_t set = quitSignals();
  // Without the task the signals keep their default action.
  if (!zsync::startTask(q.Task, [&q, set] { awaitQuitSignals(q, set); }))
    (void)::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void endQuitTask(quitState& q) {
  if (!q.Task.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(q.M);
    q.Closing = true;
  }
  (void)::pthread_kill(q.Task.native_handle(), SIGHUP);
  q.Task.join();
}

bool attachConnection(quitState& q, int fd) {
  std::lock_guard<std::mutex> lock(q.M);
  if (q.Quit) return false;
  q.Conn = fd;
  return true;
}

void detachConnection(quitState& q) {
  std::lock_guard<std::mutex> lock(q.M);
  q.Conn = -1;
}

}  // namespace broker
