// Each distinct name is looked up once per run: the workers share the
// outcome, and a worker that wants a name whose lookup is under way waits
// for that lookup (within its own budget) instead of asking again.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "address.h"
#include "request.h"

namespace zprobe {

// One lookup's outcome: the first IPv4 address of a name, or none; Final
// when that holds for the rest of the run (an answer, or every server's
// reply without one), not when the budget ended first.
struct lookupResult {
  std::optional<ipAddress> First;
  bool Final = false;
};

// Its own lock, not lib/sync's: the map of names and the wait for one of
// them are one state under one lock; a latch per name would have to be made
// and dropped with its entry, since a lookup that ends without a final
// outcome is forgotten and the name asked anew.
struct nameCache {
  struct entry {
    bool Busy = true;  // a lookup is under way
    std::optional<ipAddress> First;
  };
  std::mutex M;
  std::condition_variable Changed;
  // By the name in lower case: names differ only in ASCII letters' case.
  std::map<std::string, entry> Names;
};
std::shared_ptr<nameCache> makeNameCache();

// The outcome of the name's lookup in this run: a final one kept from
// before, the one under way when it ends before `end`, or a lookup made now
// with `ask`. A lookup that ended without a final outcome (its budget ran
// out) is forgotten, and the next worker that wants the name asks anew;
// so does one of the workers that waited for it, with its own budget.
std::optional<ipAddress> lookupOnce(nameCache& c, const std::string& host, clock::time_point end,
                                    const std::function<lookupResult(clock::time_point)>& ask);

}  // namespace zprobe
