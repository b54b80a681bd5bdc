// What a measurement costs (run as root; needs network namespaces):
// - one connect as the probe makes it (non-blocking, bound to en0, poll)
//   beside a plain blocking connect() in the same namespace;
// - the real probe measuring 500 targets that answer at once, against the
//   lower bound of 500 x 3 plain connects shared by three workers, and the
//   peak resident size of the process;
// - the real probe measuring a world-like list of 500 servers (round trips
//   of 10 to 400 ms, 3 % silent, from the lab's delay responder) with 3,
//   16, 32 and 64 workers: wall time, reachable servers left null, peak
//   threads and descriptors, and the accuracy of what it reports;
// - the same 500 servers with 5 % of the probe's packets lost on the way:
//   wall time, reachable servers left null, and the most a value came out
//   above its round trip.
// Figures are reported, never asserted.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "address.h"
#include "lab.h"
#include "measure.h"

namespace {

using zlab::clock;

// One lab for the whole run, with a listener on 8.8.4.4:80 in the server
// namespace.
struct bench {
  zlab::lab Lab;
  zguard::fd Listener;
  bool Ready = false;
};

bench& theBench() {
  // Removed with its namespaces when the program ends.
  static bench b;
  static bool made = [] {
    if (!zlab::unavailable().empty()) return false;
    zlab::makeLab(b.Lab);
    b.Listener = zlab::listenIn(b.Lab.S, "8.8.4.4", 80);
    b.Ready = b.Lab.Ready && b.Listener;
    return true;
  }();
  (void)made;
  return b;
}

// Runs the calling thread inside the probe's namespace until it goes.
struct inNamespace {
  zguard::fd Home;
  explicit inNamespace(const zlab::netns& ns) : Home(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    zguard::fd target(::open(("/run/netns/" + ns.Name).c_str(), O_RDONLY | O_CLOEXEC));
    ::setns(target.N, CLONE_NEWNET);
  }
  ~inNamespace() { ::setns(Home.N, CLONE_NEWNET); }
};

sockaddr_in server() {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(80);
  ::inet_pton(AF_INET, "8.8.4.4", &sa.sin_addr);
  return sa;
}

void BM_ConnectAsProbe(benchmark::State& state) {
  bench& b = theBench();
  if (!b.Ready) {
    state.SkipWithError("needs root and network namespaces");
    return;
  }
  auto addr = zprobe::parseIP("8.8.4.4");
  double total = 0;
  int i = 0;
  {
    inNamespace here(b.Lab.P);
    for (auto _ : state) {
      auto d = zprobe::connectOnce(*addr, 80, b.Lab.En0, clock::now() + std::chrono::seconds(1));
      if (!d) {
        state.SkipWithError("connect failed");
        break;
      }
      total += std::chrono::duration<double, std::micro>(*d).count();
      if (++i % 512 == 0) zlab::drainAccepts(b.Listener.N);
    }
  }
  zlab::drainAccepts(b.Listener.N);
  state.counters["elapsed_us"] = benchmark::Counter(total / (i != 0 ? i : 1));
}
BENCHMARK(BM_ConnectAsProbe)->Iterations(2000)->UseRealTime();

double plainConnectMicros(bench& b, int count) {
  inNamespace here(b.Lab.P);
  sockaddr_in sa = server();
  auto start = clock::now();
  for (int i = 0; i < count; ++i) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A refused or failed connect costs its time as well: the figure is
    // the plain cost of the attempts.
    (void)::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::close(s);
    if ((i + 1) % 512 == 0) zlab::drainAccepts(b.Listener.N);
  }
  zlab::drainAccepts(b.Listener.N);
  return std::chrono::duration<double, std::micro>(clock::now() - start).count() / count;
}

void BM_PlainConnect(benchmark::State& state) {
  bench& b = theBench();
  if (!b.Ready) {
    state.SkipWithError("needs root and network namespaces");
    return;
  }
  double us = 0;
  for (auto _ : state) us = plainConnectMicros(b, 2000);
  state.counters["elapsed_us"] = benchmark::Counter(us);
}
BENCHMARK(BM_PlainConnect)->Iterations(1)->UseRealTime();

void BM_Measure500(benchmark::State& state) {
  bench& b = theBench();
  if (!b.Ready) {
    state.SkipWithError("needs root and network namespaces");
    return;
  }
  std::vector<zlab::target> targets;
  targets.reserve(500);
  for (int i = 0; i < 500; ++i) {
    // Named, not a temporary: g++ 12 at -O3 reports a false -Wrestrict
    // overlap for a literal followed by a temporary string.
    const std::string n = std::to_string(i);
    targets.push_back({"t" + n, "8.8.4.4", 80});
  }
  std::string req = zlab::requestText(b.Lab.En0, targets);
  double wall = 0;
  long rss = 0;
  std::int64_t maxReported = 0;
  for (auto _ : state) {
    zlab::outcome o = zlab::runProbe(&b.Lab.P, {"measure"}, req);
    zlab::drainAccepts(b.Listener.N);
    auto r = zlab::parseResults(o.Out);
    if (!r || r->size() != 500) {
      state.SkipWithError("probe gave no full result");
      return;
    }
    for (const auto& [id, v] : *r) maxReported = std::max(maxReported, v.value_or(-1));
    wall = o.Seconds;
    rss = std::max(rss, o.MaxRSSKiB);
  }
  double plain = plainConnectMicros(b, 1500);
  // The same command with a trivial program: what `ip netns exec` itself
  // contributes to the peak size.
  zlab::outcome base = zlab::runProbe(&b.Lab.P, {"no-such-command"}, "");
  state.counters["wall_ms"] = wall * 1e3;
  state.counters["lower_bound_ms"] = 500.0 * 3 * plain / 3 / 1e3;
  state.counters["peak_rss_MiB"] = static_cast<double>(rss) / 1024.0;
  state.counters["exec_only_rss_MiB"] = static_cast<double>(base.MaxRSSKiB) / 1024.0;
  state.counters["max_reported_ms"] = static_cast<double>(maxReported);
}
BENCHMARK(BM_Measure500)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

double medianOf(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One run of the probe over a world, with how its values compare with the
// configured round trips.
struct worldScore {
  zlab::outcome O;
  int Reachable = 0, Nulls = 0;
  std::vector<double> Diffs;  // reported - configured, ms
  bool Complete = false;
};

worldScore runWorld(const zlab::lab& l, const std::vector<zlab::destination>& world, std::int64_t workers) {
  std::vector<zlab::target> targets;
  for (size_t i = 0; i < world.size(); ++i) {
    const std::string n = std::to_string(1000 + i);
    targets.push_back({"w" + n, world[i].Address, 443});
  }
  worldScore s;
  s.O = zlab::runProbe(&l.P, {"measure"}, zlab::requestText(l.En0, targets, workers), {}, true);
  auto r = zlab::parseResults(s.O.Out);
  if (!r || r->size() != world.size()) return s;
  s.Complete = true;
  for (const auto& [id, v] : *r) {
    const zlab::destination& d = world[std::stoul(id.substr(1)) - 1000];
    if (d.DelayMs < 0) continue;
    ++s.Reachable;
    if (!v) {
      ++s.Nulls;
      continue;
    }
    s.Diffs.push_back(static_cast<double>(*v) - d.DelayMs);
  }
  std::sort(s.Diffs.begin(), s.Diffs.end());
  return s;
}

void BM_World500(benchmark::State& state) {
  bench& b = theBench();
  if (!b.Ready) {
    state.SkipWithError("needs root and network namespaces");
    return;
  }
  static const std::vector<zlab::destination> world = zlab::worldList(500, 500);
  static std::shared_ptr<zlab::responder> responder = zlab::startResponder(b.Lab, "20.0.0.0/16", zlab::delays(world));
  if (!responder) {
    state.SkipWithError("the delay responder (a TUN device) could not be set up");
    return;
  }
  worldScore s;
  for (auto _ : state) {
    s = runWorld(b.Lab, world, state.range(0));
    if (!s.Complete) {
      state.SkipWithError("probe gave no full result");
      return;
    }
  }
  state.counters["wall_s"] = s.O.Seconds;
  state.counters["reachable"] = s.Reachable;
  state.counters["reachable_null"] = s.Nulls;
  state.counters["peak_threads"] = s.O.PeakThreads;
  state.counters["peak_fds"] = s.O.PeakFds;
  state.counters["median_err_ms"] = medianOf(s.Diffs);
  state.counters["p95_err_ms"] = s.Diffs.empty() ? 0 : s.Diffs[s.Diffs.size() * 95 / 100];
}
BENCHMARK(BM_World500)->Arg(3)->Arg(16)->Arg(32)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The same world over a lossy link: 5 % of the probe's packets lost on the
// way to the servers (a lab of its own, so that the other figures are of a
// clean link). Wall time, reachable servers left null, and the most a value
// came out above its configured round trip (a value that waited for a SYN
// sent again would be a second above it).
void BM_World500Loss(benchmark::State& state) {
  static zlab::lab lossy;
  static const std::vector<zlab::destination> world = zlab::worldList(500, 500);
  static std::shared_ptr<zlab::responder> responder;
  static bool ready = [] {
    if (!zlab::unavailable().empty()) return false;
    zlab::makeLab(lossy);
    if (!lossy.Ready || !zlab::dropOnTheWay(lossy.S, "s0", 5, 0)) return false;
    responder = zlab::startResponder(lossy, "20.0.0.0/16", zlab::delays(world));
    return responder != nullptr;
  }();
  if (!ready) {
    state.SkipWithError("needs root, network namespaces, nftables and a TUN device");
    return;
  }
  double maxExcess = 0, wall = 0;
  int nulls = 0, reachable = 0, worstNulls = 0;
  for (auto _ : state) {
    worldScore s = runWorld(lossy, world, state.range(0));
    if (!s.Complete) {
      state.SkipWithError("probe gave no full result");
      return;
    }
    reachable = s.Reachable;
    nulls += s.Nulls;
    worstNulls = std::max(worstNulls, s.Nulls);
    wall = std::max(wall, s.O.Seconds);
    if (!s.Diffs.empty()) maxExcess = std::max(maxExcess, s.Diffs.back());
  }
  state.counters["worst_wall_s"] = wall;
  state.counters["reachable"] = reachable;
  state.counters["mean_reachable_null"] = static_cast<double>(nulls) / static_cast<double>(state.iterations());
  state.counters["worst_reachable_null"] = worstNulls;
  state.counters["max_excess_ms"] = maxExcess;
}
BENCHMARK(BM_World500Loss)->Arg(32)->Arg(64)->Iterations(3)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
