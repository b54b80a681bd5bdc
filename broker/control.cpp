// The profile loop: the line reader task, and the idle and running states of
// the control channel.
#include "control.h"


#include <string>
#include <thread>

#include "digest.h"
#include "guard.h"
#include "handshake.h"
#include "profile.h"

namespace broker {
namespace {

constexpr std::string_view stopLine = "stop";
constexpr std::string_view idleLine = "idle";

using lineQueue = zsync::rendezvous<std::string>;

// Reads lines for the whole profile phase and hands each one over, waiting
// until the loop takes it or has ended. Why the reading stopped is in
// `why` once the queue is closed.
void readLines(zlines::reader& reader, const lineQueue& lines, const zsync::latch& loopDone, reason& why) {
  // A line that cannot be copied ends the reading like a read error.
  why = reason::readError;
  zguard::defer closeLines([&] { zsync::closeQueue(lines); });
  for (;;) {
    std::string_view line;
    if (auto got = zlines::readLine(reader, line); got != zlines::status::line) {
      why = got == zlines::status::end ? reason::closed
            : got == zlines::status::tooLong ? reason::lineTooLong : reason::readError;
      return;
    }
    if (line.size() + 1 > maxLine) {
      why = reason::lineTooLong;
      return;
    }
    if (!zsync::handOver(lines, std::string(line), loopDone)) return;
  }
}

// The runner task of one run.
struct runState {
  zsync::latch Stop = zsync::makeLatch();
  zsync::latch Finished = zsync::makeLatch();
  std::thread Task;
};

// False when the task could not be started; no run exists then.
bool startRun(runState& r, const profileRunner& runner, std::string profile) {
  return zsync::startTask(r.Task, [&runner, stop = r.Stop, finished = r.Finished, p = std::move(profile)] {
    // Whichever way the runner returns (a run that throws ends like any
    // other failed run), the finished latch is given.
    zguard::defer done([&] { zsync::give(finished); });
    runner(stop, p);
  });
}

// Stops a run if one exists and waits until its runner task has finished.
void endRun(runState& r) {
  if (!r.Task.joinable()) return;
  zsync::give(r.Stop);
  zsync::await(r.Finished);
  r.Task.join();
}

}  // namespace

reason serveProfiles(int conn, zlines::reader& reader, const std::string& listLine, const profileRunner& runner,
                     const zsync::latch& quit) {
  auto allowed = allowedProfiles(listLine);
  if (!allowed) return allowed.Why;
  logSessionStarted(zdigest::digest(listLine), allowed->size());

  lineQueue lines = zsync::makeRendezvous<std::string>();
  zsync::latch loopDone = zsync::makeLatch();
  std::thread lineReader;
  runState current;
  reason readerEnd = reason::none;  // the line reader's, once the queue is closed
  // Way out: no run outlives the loop; the line reader is released (a hand-off
  // sees loop-done, a blocked read sees the shut-down connection) and joined.
  zguard::defer out([&] {
    endRun(current);
    zsync::give(loopDone);
    shutConnection(conn);
    if (lineReader.joinable()) lineReader.join();
  });
  if (!zsync::startTask(lineReader, [&reader, lines, loopDone, &readerEnd] {
        readLines(reader, lines, loopDone, readerEnd);
      }))
    return reason::resources;

  for (;;) {
    // Idle.
    std::optional<std::string> line;
    if (zsync::waitFirst({zsync::onLatch(quit), zsync::onReceive(lines, line)}) == 0) return reason::signal;
    if (!line) return readerEnd;
    if (*line == stopLine) continue;
    const std::string digest = zdigest::digest(*line);
    if (allowed->count(digest) == 0) return reason::profileNotAllowed;
    if (reason r = acceptance(*line); r != reason::none) return r;

    current = runState{};
    logRunStarted(digest);
    if (!startRun(current, runner, std::move(*line))) return reason::resources;

    // Running.
    std::optional<std::string> next;
    int which = zsync::waitFirst(
        {zsync::onLatch(current.Finished), zsync::onReceive(lines, next), zsync::onLatch(quit)});
    if (which == 0) {
      current.Task.join();
      if (!zlines::writeLine(conn, idleLine)) return reason::idleWrite;
      continue;
    }
    endRun(current);
    if (which == 2) return reason::signal;
    if (!next) return readerEnd;
    if (*next != stopLine) return reason::unexpectedLine;
    if (!zlines::writeLine(conn, idleLine)) return reason::idleWrite;
  }
}

}  // namespace broker
