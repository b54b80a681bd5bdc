// Throughput of the broker's input checks and of the file digest.
//
//   build/bin/broker_bench
//
// The file digest is timed beside `openssl dgst -sha256` on the same 64 MiB
// file in the same run (the "openssl" benchmark runs the command).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

#include "broker.h"
#include "digest.h"
#include "guard.h"
#include "lines.h"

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
  for (auto _ : state) benchmark::DoNotOptimize(broker::accept(p));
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
      zlines::writeAll(fd, chunk);
    }
    (void)std::atexit([] { ::unlink(digestFilePath().c_str()); });
    return std::string(tmpl);
  }();
  return path;
}

void fileDigest(benchmark::State& state) {
  const std::string& path = digestFilePath();
  for (auto _ : state) {
    zguard::fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    benchmark::DoNotOptimize(zdigest::digestFile(f.n));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fileSize));
}
BENCHMARK(fileDigest)->Unit(benchmark::kMillisecond)->UseRealTime();

void opensslDgst(benchmark::State& state) {
  const std::string& path = digestFilePath();
  for (auto _ : state) {
    pid_t pid;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"openssl", "dgst", "-sha256", path.c_str(), nullptr};
    char* envp[] = {nullptr};
    if (posix_spawnp(&pid, "openssl", &fa, nullptr, const_cast<char**>(argv), envp) != 0) {
      state.SkipWithError("openssl not found");
      break;
    }
    posix_spawn_file_actions_destroy(&fa);
    int st;
    ::waitpid(pid, &st, 0);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fileSize));
}
BENCHMARK(opensslDgst)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
