// The broker's entry: the start of the process, the launch checks, the
// handshake and the hand-off to the profile loop, in one straight sequence.
#pragma once

namespace broker {

int entry(int argc, char** argv);

}  // namespace broker
