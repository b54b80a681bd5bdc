// Throughput of the broker's input checks, of the core check and of the walk
// of the private copy's place.
//
//   build/bin/broker_bench
//
// The file digest is timed beside `openssl dgst -sha256` on the same 64 MiB
// file in the same run (the "openssl" benchmark runs the command).
//
// coreCheck is the core check as the controlling application sees it: the
// test broker with that 64 MiB file as its core (whose digest is not the
// expected one), timed from sending a profile to reading "idle", with
// `openssl dgst -sha256` of the same file timed between the runs. The
// counters are the medians of both and their ratio (above 1: the broker's
// check, the private copy included, is faster than openssl's digest).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "digest.h"
#include "guard.h"
#include "io.h"
#include "lines.h"
#include "place.h"
#include "profile.h"
#include "settings.h"
#include "support.h"
#include "verify.h"

namespace {

// A realistic configuration of about 1 MiB: the accepted shape with many
// routing rules and outbounds of the kind a real profile carries.
std::string bigProfile() {
  std::string p = R"({"log":{"access":"none","loglevel":"warning"},"dns":{"servers":["1.1.1.1","8.8.8.8"]},)"
                  R"("inbounds":[{"tag":"tun-in","protocol":"tun","settings":{"name":"utun9","mtu":1500}}],)"
                  R"("outbounds":[)";
  for (int i = 0; i < 400; ++i) {
    if (i > 0) p += ",";
    p += R"({"tag":"proxy-)" + std::to_string(i) +
         R"(","protocol":"vless","settings":{"vnext":[{"address":"server)" + std::to_string(i) +
         R"(.example.net","port":443,"users":[{"id":"5f1c9a9e-3d2b-4c1e-9f3a-2b7c8d9e0f1a","encryption":"none","flow":"xtls-rprx-vision"}]}]},)"
         R"("streamSettings":{"network":"tcp","security":"reality","realitySettings":{"serverName":"www.example.com","publicKey":"aBcDeFgHiJkLmNoPqRsTuVwXyZ0123456789-_abcde","shortId":"0123abcd"}}})";
  }
  p += R"(],"routing":{"domainStrategy":"IPIfNonMatch","rules":[)";
  bool first = true;
  while (p.size() < (1u << 20) - 200) {
    if (!first) p += ",";
    first = false;
    p += R"({"type":"field","domain":["geosite:category-ads-all","domain:example.org"],"ip":["10.0.0.0/8","192.168.0.0/16"],"outboundTag":"proxy-1"})";
  }
  return p + "]}}";
}

void acceptProfile(benchmark::State& state) {
  const std::string p = bigProfile();
  for (auto _ : state) benchmark::DoNotOptimize(broker::acceptable(p));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.size()));
}
BENCHMARK(acceptProfile);

void allowedList(benchmark::State& state) {
  std::string list = "[";
  for (int i = 0; i < 500; ++i) {
    if (i > 0) list += ",";
    // Named, not a temporary: g++ 12 at -O3 reports a false -Wrestrict
    // overlap for a literal followed by a temporary string.
    const std::string d = zdigest::digest(std::to_string(i));
    list += "\"" + d + "\"";
  }
  list += "]";
  for (auto _ : state) benchmark::DoNotOptimize(broker::allowedProfiles(list));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * list.size()));
}
BENCHMARK(allowedList);

constexpr std::size_t fileSize = 64u << 20;

const std::string& digestFilePath() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/zavlen-bench-XXXXXX";
    int fd = ::mkstemp(tmpl);
    zguard::fd f(fd);
    std::mt19937_64 rng(1);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same file every run
    std::string chunk(1 << 20, '\0');
    for (std::size_t done = 0; done < fileSize; done += chunk.size()) {
      for (auto& c : chunk) c = static_cast<char>(rng());
      zio::writeAll(fd, chunk);
    }
    ::fsync(fd);  // no write-back of it competes with what is timed
    return std::string(tmpl);
  }();
  // Registered once the path exists, so that it runs before the path is
  // destroyed at exit.
  static const bool removeAtExit = std::atexit([] { ::unlink(path.c_str()); }) == 0;
  (void)removeAtExit;
  return path;
}

void fileDigest(benchmark::State& state) {
  const std::string& path = digestFilePath();
  for (auto _ : state) {
    zguard::fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    benchmark::DoNotOptimize(zdigest::digestFile(f.N));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fileSize));
}
BENCHMARK(fileDigest)->Unit(benchmark::kMillisecond)->UseRealTime();

// The core check called directly, on a file whose digest does not match.
void verifyCall(benchmark::State& state) {
  const std::string& path = digestFilePath();
  const auto stop = zsync::makeLatch();
  for (auto _ : state) benchmark::DoNotOptimize(broker::verify(path, std::string(64, '0'), stop));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fileSize));
}
BENCHMARK(verifyCall)->Unit(benchmark::kMillisecond)->UseRealTime();

// The walk of the private copy's place from the root that every run of the
// file copy makes before anything is copied (the test broker's place).
void placeWalk(benchmark::State& state) {
  const std::string& place = broker::coreCopyPlace();
  for (auto _ : state) benchmark::DoNotOptimize(broker::openRootOnlyPath(place.c_str()));
}
BENCHMARK(placeWalk);

// Runs `openssl dgst -sha256` on the file; false when it could not be run.
bool openssl(const std::string& path) {
  pid_t pid;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"openssl", "dgst", "-sha256", path.c_str(), nullptr};
  char* envp[] = {nullptr};
  int rc = posix_spawnp(&pid, "openssl", &fa, nullptr, const_cast<char**>(argv), envp);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int st;
  ::waitpid(pid, &st, 0);
  return true;
}

void opensslDgst(benchmark::State& state) {
  const std::string& path = digestFilePath();
  for (auto _ : state) {
    if (!openssl(path)) {
      state.SkipWithError("openssl not found");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fileSize));
}
BENCHMARK(opensslDgst)->Unit(benchmark::kMillisecond)->UseRealTime();

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void coreCheck(benchmark::State& state) {
  using clk = std::chrono::steady_clock;
  const int runs = static_cast<int>(state.range(0));
  const std::string& path = digestFilePath();
  for (auto _ : state) {
    ztest::layout lay;
    ztest::makeLayout(lay);
    std::filesystem::copy_file(path, lay.Xray, std::filesystem::copy_options::overwrite_existing);
    ::fsync(zguard::fd(::open(lay.Xray.c_str(), O_RDONLY | O_CLOEXEC)).N);
    const std::string profile = ztest::profileWith();
    ztest::session s;
    ztest::startOptions o;
    o.Env = {"PATH=/usr/bin:/bin"};
    if (!ztest::startBroker(s, lay, ztest::listFor({profile}), o)) {
      state.SkipWithError("broker did not start");
      return;
    }
    std::vector<double> broker, dgst;
    for (int i = 0; i < runs; ++i) {
      auto t0 = clk::now();
      if (!openssl(lay.Xray)) {
        state.SkipWithError("openssl not found");
        return;
      }
      auto t1 = clk::now();
      ztest::sendLine(s, profile);
      if (ztest::readLine(s) != "idle") {
        state.SkipWithError("no idle");
        return;
      }
      auto t2 = clk::now();
      dgst.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      broker.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    state.counters["idle_median_ms"] = median(broker);
    state.counters["openssl_median_ms"] = median(dgst);
    state.counters["openssl_over_idle"] = median(dgst) / median(broker);
    ztest::finish(s);
  }
}
BENCHMARK(coreCheck)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
