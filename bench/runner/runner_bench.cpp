// Latency of a run as the controlling application sees it, and the broker's
// memory while the core floods its output. Reported, not asserted.
//
//   build/bin/runner_bench
//
// floodPeakRss/0 is the same run without the flood: the broker's baseline
// (its 4 MiB control reader buffer included).
//
//   profile→ready: from sending the profile line to reading "ready", with a
//   stand-in core that prints its start line at once (so this is the
//   broker's own cost plus starting the core and two tool processes).
//   stop→idle: from sending "stop" to reading "idle".
//
// The broker's watchdog, in this process:
//   watchdogPerRun: what each run costs of it, handing a core over (the
//   message, with the core's pidfd on Linux, and the answer), timed alone;
//   a fresh sleeping child each time, killed and collected untimed, so that
//   the watchdog also drops the previous one as it does between runs.
//   watchdogPerBroker: starting the watchdog (the fork) and ending and
//   collecting it, once per broker.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "child.h"
#include "rig.h"
#include "watchdog.h"

namespace {

using clk = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(std::lround(p * static_cast<double>(v.size() - 1)));
  return v[std::min(i, v.size() - 1)];
}

long statusField(pid_t pid, const std::string& name) {
  std::istringstream in(ztest::readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + ":", 0) == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  return -1;
}

void runLatency(benchmark::State& state) {
  const int runs = static_cast<int>(state.range(0));
  for (auto _ : state) {
    zrig::rig r;
    r.add(std::nullopt);
    if (!r.start()) {
      state.SkipWithError("broker did not start");
      return;
    }
    std::vector<double> toReady, toIdle;
    for (int i = 0; i < runs; ++i) {
      auto t0 = clk::now();
      ztest::sendLine(r.s, r.profiles[0]);
      if (ztest::readLine(r.s) != "ready") {
        state.SkipWithError("no ready");
        return;
      }
      auto t1 = clk::now();
      ztest::sendLine(r.s, "stop");
      if (ztest::readLine(r.s) != "idle") {
        state.SkipWithError("no idle");
        return;
      }
      auto t2 = clk::now();
      toReady.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      toIdle.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    state.counters["ready_median_ms"] = percentile(toReady, 0.5);
    state.counters["ready_p99_ms"] = percentile(toReady, 0.99);
    state.counters["idle_median_ms"] = percentile(toIdle, 0.5);
    state.counters["idle_p99_ms"] = percentile(toIdle, 0.99);
    ztest::finish(r.s);
  }
}
BENCHMARK(runLatency)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);

void floodPeakRss(benchmark::State& state) {
  const long long bytes = state.range(0);
  for (auto _ : state) {
    zrig::rig r;
    if (bytes > 0) {
      r.add(std::vector<std::string>{"1:" + zrig::startLine, "F:" + std::to_string(bytes), "x:0"});
    } else {
      r.add(std::nullopt);
    }
    if (!r.start()) {
      state.SkipWithError("broker did not start");
      return;
    }
    ztest::sendLine(r.s, r.profiles[0]);
    bool ready = ztest::readLine(r.s) == "ready";
    if (bytes == 0) ztest::sendLine(r.s, "stop");
    if (!ready || ztest::readLine(r.s, std::chrono::seconds(120)) != "idle") {
      state.SkipWithError("run did not complete");
      return;
    }
    state.counters["broker_peak_rss_KiB"] = static_cast<double>(statusField(r.s.Proc.Pid, "VmHWM"));
    state.counters["flood_MB"] = static_cast<double>(bytes) / 1e6;
    ztest::finish(r.s);
  }
}
BENCHMARK(floodPeakRss)->Arg(0)->Arg(200'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);

void watchdogPerRun(benchmark::State& state) {
  broker::watchdog dog;
  if (!broker::startWatchdog(dog)) {
    state.SkipWithError("no watchdog");
    return;
  }
  broker::childSetup c;
  c.Path = "/bin/sleep";
  c.Argv = {c.Path, "600"};
  for (auto _ : state) {
    auto core = broker::spawnChild(c);
    zguard::fd ended = core ? broker::exitNotifier(*core) : zguard::fd();
    if (!ended) {
      state.SkipWithError("no child to hand over");
      break;
    }
    auto t0 = clk::now();
    bool watched = broker::watchChild(dog, *core, ended.N);
    state.SetIterationTime(std::chrono::duration<double>(clk::now() - t0).count());
    broker::killChild(*core);
    if (!watched) {
      state.SkipWithError("not watched");
      break;
    }
  }
  broker::endWatchdog(dog);
}
BENCHMARK(watchdogPerRun)->UseManualTime()->Unit(benchmark::kMicrosecond);

void watchdogPerBroker(benchmark::State& state) {
  for (auto _ : state) {
    broker::watchdog dog;
    if (!broker::startWatchdog(dog)) {
      state.SkipWithError("no watchdog");
      break;
    }
    broker::endWatchdog(dog);
  }
}
BENCHMARK(watchdogPerBroker)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
