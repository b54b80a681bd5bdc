// Packet loss on the lab's link, as a lossy home network gives it: nftables
// in the server namespace drops a share of what arrives from the probe and
// of what goes back to it, on the way, so that every send of the probe's
// own succeeds (a drop in the probe's own output hook would be an
// immediate send error, which no real network gives).
#pragma once

#include "lab.h"

namespace zlab {

// `perMille` of the packets each way; true when the rules are in place.
bool loseInServer(const lab& l, int perMille);

}  // namespace zlab
