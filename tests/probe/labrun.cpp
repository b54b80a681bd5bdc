/*
 * Runs the probe in the lab and turns its output into figures that tests can check. worldInLab
 * builds the lab, lets the caller alter it, starts the responder and hands both to measureWorld,
 * which gets its results through measureIn and joins them to the configured delays by target id.
 * Failures in measureIn are noted without stopping the run, so later figures may rest on empty
 * results.
 */
#include "labrun.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>

namespace zlab {

bool quietExit(const outcome& o) { return WIFEXITED(o.Status) && WEXITSTATUS(o.Status) == 0 && o.Err.empty(); }

results measureIn(const lab& l, const std::string& req, outcome* raw) {
  outcome o = runProbe(&l.P, {"measure"}, req, {}, false, l.Prefix);
  EXPECT_TRUE(quietExit(o)) << "status " << o.Status << " stderr: " << o.Err;
  auto r = parseResults(o.Out);
  EXPECT_TRUE(r) << "output: " << o.Out;
  // Filled even when a check above failed, so the caller still has the status, stderr and timing.
  if (raw) *raw = o;
  return r.value_or(results{});
}


double medianOf(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // An even count averages the middle pair: 1, 2, 3, 10 gives 2.5.
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}
double quantileOf(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Ten values at q 0.95 give index 9, the largest; the clamp keeps q = 1 inside the vector.
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

worldRun measureWorld(const lab& l, responder& resp, const std::vector<destination>& world, std::int64_t workers,
                      const std::map<std::string, std::string>& names) {
  worldRun w;
  std::vector<target> targets;
  std::map<std::string, destination> byId;
  for (size_t i = 0; i < world.size(); ++i) {
    // Named, not temporaries: g++ 12 at -O3 reports a false -Wrestrict
    // overlap for a literal followed by a temporary string.
    const std::string n = std::to_string(1000 + i), id = "t" + n;
    auto name = names.find(world[i].Address);
    targets.push_back({id, name == names.end() ? world[i].Address : name->second, 443});
    // Results carry only the id, so this map leads back to the address and delay; index 0 becomes
    // "t1000".
    byId[id] = world[i];
  }
  results r = measureIn(l, requestText(l.En0, targets, workers), &w.O);
  EXPECT_EQ(r.size(), world.size());
  auto stats = responderStats(resp);
  for (const auto& [id, v] : r) {
    const destination& d = byId[id];
    // A negative delay marks a silent destination: a value for it is counted as an error and stays
    // out of the reachable figures.
    if (d.DelayMs < 0) {
      w.SilentMeasured += v ? 1 : 0;
      continue;
    }
    ++w.Reachable;
    if (!v) {
      ++w.ReachableNull;
      continue;
    }
    w.VsConfigured.push_back(static_cast<double>(*v) - d.DelayMs);
    const auto& holds = stats[d.Address].HoldsMs;
    // Without a recorded hold, medianOf would return 0 and the whole round trip would pass for a
    // difference.
    if (!holds.empty()) w.VsHeld.push_back(static_cast<double>(*v) - medianOf(holds));
    // One entry per hold, not per target, so a destination held three times weighs three times
    // here.
    for (double h : holds) w.Late.push_back(h - d.DelayMs);
  }
  w.Peak = peakInFlight(stats);
  return w;
}

void report(const char* what, const worldRun& w) {
  std::printf("%s: %.2f s, %d reachable, %d of them null, peak %d targets in flight; reported - configured: "
              "median %+.2f ms, p5 %+.2f, p95 %+.2f; reported - actual hold: median %+.2f ms, p95 %+.2f; "
              "actual hold - configured: median %+.3f ms, p95 %+.3f\n",
              what, w.O.Seconds, w.Reachable, w.ReachableNull, w.Peak, medianOf(w.VsConfigured),
              quantileOf(w.VsConfigured, 0.05), quantileOf(w.VsConfigured, 0.95), medianOf(w.VsHeld),
              quantileOf(w.VsHeld, 0.95), medianOf(w.Late), quantileOf(w.Late, 0.95));
}

std::optional<worldRun> worldInLab(int size, unsigned seed, std::int64_t workers, const char* what,
                                   const std::function<bool(lab&)>& prepare) {
  lab l;
  makeLab(l);
  if (!l.Ready) {
    ADD_FAILURE() << "the lab could not be made";
    return std::nullopt;
  }
  // Runs before the probe, so a Prefix or packet loss set here applies to the measurement.
  if (prepare && !prepare(l)) {
    ADD_FAILURE() << "the lab could not be prepared";
    return std::nullopt;
  }
  auto world = worldList(size, seed);
  auto resp = startResponder(l, "20.0.0.0/16", delays(world));
  if (!resp) {
    ADD_FAILURE() << "the delay responder (a TUN device in S) could not be set up";
    return std::nullopt;
  }
  worldRun w = measureWorld(l, *resp, world, workers);
  report(what, w);
  return w;
}

}  // namespace zlab
