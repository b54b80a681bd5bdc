// The profile loop: the line reader task, and the idle and running states of
// the control channel.
#include "control.h"

#include <sys/socket.h>

#include <string>
#include <thread>

#include "digest.h"
#include "guard.h"
#include "profile.h"

namespace broker {
namespace {

constexpr std::string_view stopLine = "stop";
constexpr std::string_view idleLine = "idle";

using lineQueue = zsync::rendezvous<std::string>;

// Reads lines for the whole profile phase and hands each one over, waiting
// until the loop takes it or has ended.
void readLines(zlines::reader& reader, const lineQueue& lines, const zsync::latch& loopDone) {
  // A line that cannot be copied ends the reading like a read error.
  zguard::defer closeLines([&] { zsync::closeQueue(lines); });
  for (;;) {
    std::string_view line;
    if (zlines::readLine(reader, line) != zlines::status::line) return;
    if (line.size() + 1 > maxLine) return;
    if (!zsync::send(lines, std::string(line), loopDone)) return;
  }
}

// The runner task of one run.
struct runState {
  zsync::latch stop = zsync::makeLatch();
  zsync::latch finished = zsync::makeLatch();
  std::thread task;
};

// False when the task could not be started; no run exists then.
bool startRun(runState& r, const profileRunner& runner, std::string profile) {
  return zsync::startTask(r.task, [&runner, stop = r.stop, finished = r.finished, p = std::move(profile)] {
    // Whichever way the runner returns (a run that throws ends like any
    // other failed run), the finished latch is given.
    zguard::defer done([&] { zsync::give(finished); });
    runner(stop, p);
  });
}

// Stops a run if one exists and waits until its runner task has finished.
void endRun(runState& r) {
  if (!r.task.joinable()) return;
  zsync::give(r.stop);
  zsync::await(r.finished);
  r.task.join();
}

}  // namespace

void serveProfiles(int conn, zlines::reader& reader, const std::string& listLine, const profileRunner& runner,
                   const zsync::latch& quit) {
  auto allowed = allowedProfiles(listLine);
  if (!allowed) return;

  lineQueue lines = zsync::makeRendezvous<std::string>();
  zsync::latch loopDone = zsync::makeLatch();
  std::thread lineReader;
  runState current;
  // Way out: no run outlives the loop; the line reader is released (a hand-off
  // sees loop-done, a blocked read sees the shut-down connection) and joined.
  zguard::defer out([&] {
    endRun(current);
    zsync::give(loopDone);
    ::shutdown(conn, SHUT_RDWR);
    if (lineReader.joinable()) lineReader.join();
  });
  if (!zsync::startTask(lineReader, [&reader, lines, loopDone] { readLines(reader, lines, loopDone); })) return;

  for (;;) {
    // Idle.
    std::optional<std::string> line;
    if (zsync::waitFirst({zsync::onLatch(quit), zsync::onReceive(lines, line)}) == 0) return;
    if (!line) return;
    if (*line == stopLine) continue;
    if (allowed->count(zdigest::digest(*line)) == 0) return;
    if (!accept(*line)) return;

    current = runState{};
    if (!startRun(current, runner, std::move(*line))) return;

    // Running.
    std::optional<std::string> next;
    int which = zsync::waitFirst(
        {zsync::onLatch(current.finished), zsync::onReceive(lines, next), zsync::onLatch(quit)});
    if (which == 0) {
      current.task.join();
      if (!zlines::writeLine(conn, idleLine)) return;
      continue;
    }
    endRun(current);
    if (which == 2 || !next || *next != stopLine) return;
    if (!zlines::writeLine(conn, idleLine)) return;
  }
}

}  // namespace broker
