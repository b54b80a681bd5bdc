// What names cost the probe (run as root; needs network namespaces): the
// lab's world of 500 servers, each under a name of its own, asked of the
// interface's own servers:
// - with a live first server and with a silent first one (the second
//   answers), at 32 workers: wall time, reachable servers left null, how
//   often each server was asked;
// - the same 500 by address and by name with 5 % of the packets lost each
//   way on the link: reachable servers left null either way.
// Figures are reported, never asserted.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "lab.h"

namespace {

struct world {
  zlab::lab Lab;
  std::vector<zlab::destination> List;
  std::shared_ptr<zlab::responder> Resp;
  std::shared_ptr<zlab::dnsServer> First, Second;
  bool Ready = false;
};

// A fresh lab for each figure, so that loss rules and the servers' counts
// start clean.
std::unique_ptr<world> makeWorld(bool silentFirst) {
  auto w = std::make_unique<world>();
  if (!zlab::unavailable().empty()) return w;
  zlab::makeLab(w->Lab);
  if (!w->Lab.Ready || !w->Lab.S.ip("addr add 7.7.7.7/32 dev lo")) return w;
  w->List = zlab::worldList(500, 500);
  w->Resp = zlab::startResponder(w->Lab, "20.0.0.0/16", zlab::delays(w->List));
  std::map<std::string, std::string> table;
  for (std::size_t i = 0; i < w->List.size(); ++i) {
    const std::string n = std::to_string(i);
    table["s" + n + ".world.example"] = w->List[i].Address;
  }
  w->First = zlab::startDns(w->Lab.S, "7.7.7.7", table);
  w->Second = zlab::startDns(w->Lab.S, "8.8.4.4", table);
  if (!w->Resp || !w->First || !w->Second) return w;
  if (silentFirst) zlab::setMode(*w->First, zlab::dnsMode::silent);
  w->Lab.P.resolverFile("en0", "nameserver 7.7.7.7\nnameserver 8.8.4.4\n");
  w->Ready = true;
  return w;
}

struct run {
  double Seconds = 0;
  int Reachable = 0, Null = 0;
  bool Ok = false;
};

run measure(const world& w, bool byName, std::int64_t workers) {
  run r;
  std::vector<zlab::target> targets;
  for (std::size_t i = 0; i < w.List.size(); ++i) {
    const std::string n = std::to_string(i);
    targets.push_back({n, byName ? "s" + n + ".world.example" : w.List[i].Address, 443});
  }
  zlab::outcome o = zlab::runProbe(&w.Lab.P, {"measure"}, zlab::requestText(w.Lab.En0, targets, workers));
  auto res = zlab::parseResults(o.Out);
  if (!res || res->size() != w.List.size()) return r;
  for (const auto& [id, v] : *res) {
    if (w.List[std::stoul(id)].DelayMs < 0) continue;
    ++r.Reachable;
    if (!v) ++r.Null;
  }
  r.Seconds = o.Seconds;
  r.Ok = true;
  return r;
}

void BM_Names500(benchmark::State& state) {
  const bool silentFirst = state.range(0) != 0;
  auto w = makeWorld(silentFirst);
  if (!w->Ready) {
    state.SkipWithError("needs root, network namespaces and a TUN device");
    return;
  }
  run r;
  for (auto _ : state) r = measure(*w, true, 32);
  if (!r.Ok) {
    state.SkipWithError("probe gave no full result");
    return;
  }
  state.counters["wall_s"] = r.Seconds;
  state.counters["reachable"] = r.Reachable;
  state.counters["reachable_null"] = r.Null;
  state.counters["first_server_queries"] = zlab::queriesSeen(*w->First);
  state.counters["second_server_queries"] = zlab::queriesSeen(*w->Second);
}
// 0: a live first server; 1: a silent one.
BENCHMARK(BM_Names500)->ArgName("silent_first")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_Lossy500(benchmark::State& state) {
  auto w = makeWorld(false);
  if (!w->Ready || !zlab::dropOnTheWay(w->Lab.S, "s0", static_cast<double>(state.range(0)) / 10.0, static_cast<double>(state.range(0)) / 10.0)) {
    state.SkipWithError("needs root, network namespaces, a TUN device and nftables");
    return;
  }
  run byAddress, byName;
  for (auto _ : state) {
    byAddress = measure(*w, false, 32);
    byName = measure(*w, true, 32);
  }
  if (!byAddress.Ok || !byName.Ok) {
    state.SkipWithError("probe gave no full result");
    return;
  }
  state.counters["reachable"] = byAddress.Reachable;
  state.counters["address_null"] = byAddress.Null;
  state.counters["name_null"] = byName.Null;
  state.counters["address_wall_s"] = byAddress.Seconds;
  state.counters["name_wall_s"] = byName.Seconds;
}
// Per mille lost each way.
BENCHMARK(BM_Lossy500)->ArgName("loss_per_mille")->Arg(50)->Arg(150)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
