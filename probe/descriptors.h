// The probe's own descriptor limit, and how many targets it lets the probe
// measure at once. A connection or a name query that finds no descriptor
// free fails at once, and its target comes out null with no sign why; so
// the probe raises its soft limit at start, and runs no more workers than
// the descriptors left over can serve.
//
// Every worker measures one target at a time, and a measurement holds
// either its name lookup's descriptors or its one connection, never both:
// a worker needs `perTarget` descriptors, 1 for targets given as
// addresses, descriptorsPerLookup when a name is to be looked up. Code that
// opens descriptors while a lookup runs keeps within descriptorsPerLookup;
// what the program holds besides the workers (the system resolver's lookup
// threads, the runtime) keeps within descriptorsReserved.
#pragma once

#include <cstdint>

namespace zprobe {

// Never raised beyond this: far more than the probe ever uses, and the most
// a process may hold on macOS unless its administrator allows more
// (OPEN_MAX).
inline constexpr long descriptorCeiling = 10240;
// The most descriptors one name lookup holds at once: on macOS the
// service's connection and, while the request is delivered, its error
// socket pair (3); on Linux a query's sockets.
inline constexpr long descriptorsPerLookup = 4;
// Held apart from the workers: the system resolver's few lookup threads
// (a socket and a file or two each), the output and the runtime.
inline constexpr long descriptorsReserved = 16;

// Raises the soft RLIMIT_NOFILE to the hard limit, but not beyond
// descriptorCeiling; a lower soft limit that cannot be raised stays.
void raiseDescriptorLimit();

// The descriptors that may still be opened, now: the free numbers below
// the effective limit (at most descriptorCeiling) less descriptorsReserved.
// 0 when there are none or the limit cannot be read.
long spareDescriptors();

// The pure parts. Free numbers below `limit` when `open` of them are
// taken, less the reserve.
long spareWithin(long limit, long open);
// How many of the `asked` workers the spare descriptors serve, each
// needing `perTarget`; at least one, which fails as it always did when
// even one target's descriptors are not there.
std::int64_t workersWithin(std::int64_t asked, long spare, long perTarget);

}  // namespace zprobe
