// Ending on a signal: SIGTERM, SIGHUP and SIGINT end the broker as the
// controller closing the connection does. They are blocked in every task of
// the broker and taken by one task in sigwait, so no handler ever runs.
#pragma once

#include <signal.h>

#include <mutex>
#include <thread>

#include "guard.h"
#include "sync.h"

namespace broker {

// The quit signals: SIGTERM, SIGHUP, SIGINT.
sigset_t quitSignals();

// What the signal task acts on. On the first quit signal it shuts the
// control connection (a handshake read sees its end, a blocked write
// fails), closes the latch pipe (a connect attempt in progress gives up)
// and gives `Given` (the profile loop ends, stopping a run through its
// termination step).
struct quitState {
  std::mutex M;
  bool Quit = false;
  bool Closing = false;  // the broker is ending; the task returns
  int Conn = -1;         // the control connection while it is open
  zguard::fd LatchRead, LatchWrite;
  zsync::latch Given = zsync::makeLatch();
  std::thread Task;
};

// Starts the signal task (with the latch pipe); without the task the quit
// signals are unblocked and keep their default action.
void startQuitTask(quitState& q);

// Ends and joins the signal task, at the broker's end.
void endQuitTask(quitState& q);

// The control connection, known to the signal task while it is open; false
// when a quit signal has already come.
bool attachConnection(quitState& q, int fd);
void detachConnection(quitState& q);

}  // namespace broker
