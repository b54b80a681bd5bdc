// `probe route`: the index of the physical interface that carries the
// default IPv4 route.
#pragma once

namespace zprobe {

// The index of the interface whose address the system picks as the source
// for the default IPv4 route, when it is usable; 0 otherwise.
int route();

}  // namespace zprobe
