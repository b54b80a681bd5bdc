// The run's name cache: one lookup per distinct name.
#include "names.h"

namespace zprobe {

std::shared_ptr<nameCache> makeNameCache() { return std::make_shared<nameCache>(); }

std::optional<ipAddress> lookupOnce(nameCache& c, const std::string& host, clock::time_point end,
                                    const std::function<lookupResult(clock::time_point)>& ask) {
  std::string key = host;
  for (char& ch : key)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  std::unique_lock<std::mutex> lock(c.M);
  for (;;) {
    auto it = c.Names.find(key);
    if (it == c.Names.end()) break;
    if (!it->second.Busy) return it->second.First;
    // Another worker's lookup is under way: its end, or its budget's, or
    // this one's.
    c.Changed.wait_until(lock, end, [&c, &key] {
      auto e = c.Names.find(key);
      return e == c.Names.end() || !e->second.Busy;
    });
    if (clock::now() >= end) return std::nullopt;
  }
  c.Names.emplace(key, nameCache::entry{});
  lock.unlock();
  lookupResult r;
  try {
    r = ask(end);
  } catch (...) {
    // A failed allocation inside the lookup: no outcome, and the name may
    // be asked again.
  }
  lock.lock();
  if (r.Final) {
    nameCache::entry& e = c.Names[key];
    e.Busy = false;
    e.First = r.First;
  } else {
    c.Names.erase(key);
  }
  c.Changed.notify_all();
  return r.First;
}

}  // namespace zprobe
