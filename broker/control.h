// The profile loop: the line reader task and the idle and running states of
// the control channel.
#pragma once

#include <functional>
#include <string>

#include "lines.h"
#include "reason.h"
#include "sync.h"

namespace broker {

// Runs one profile; returns when the run has ended. The broker's own runner
// is runApproved in entry.cpp (the watchdog still there, the core verified
// again, then run); tests and the fuzz target give their own.
using profileRunner = std::function<void(const zsync::latch& stop, const std::string& profile)>;

// The profile loop. Only "idle" is written on `conn` by it. `quit` ends it
// as the end of the control channel does (a run is stopped first). Returns
// why it ended.
reason serveProfiles(int conn, zlines::reader& reader, const std::string& listLine, const profileRunner& runner,
                     const zsync::latch& quit = zsync::makeLatch());

}  // namespace broker
