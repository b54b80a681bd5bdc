// The probe's own DNS client end to end, in network namespaces: servers that
// stay silent, names asked many times, packets lost on the way, and a real
// DNS server (dnsmasq) whose answer of 40 A records does not fit in 512
// bytes, with and without EDNS, over UDP and TCP.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "io.h"
#include "lab.h"

using namespace zlab;

namespace {

// A lab whose server namespace also holds 7.7.7.7 and 6.6.6.6, with the
// world's destinations behind the delay responder.
struct namesLab {
  lab L;
  std::vector<destination> World;
  std::shared_ptr<responder> Resp;
  bool Ready = false;
};

void makeNamesLab(namesLab& n, std::vector<destination> world, bool tunnel = false) {
  makeLab(n.L, !tunnel);
  if (!n.L.Ready) return;
  if (tunnel && !tunnelDefault(n.L)) return;
  if (!n.L.S.ip("addr add 7.7.7.7/32 dev lo") || !n.L.S.ip("addr add 6.6.6.6/32 dev lo")) return;
  n.World = std::move(world);
  n.Resp = startResponder(n.L, "20.0.0.0/16", delays(n.World));
  n.Ready = n.Resp != nullptr;
}

std::string nameOf(std::size_t i) {
  const std::string n = std::to_string(i);
  return "s" + n + ".world.example";
}

std::map<std::string, std::string> table(const std::vector<destination>& world) {
  std::map<std::string, std::string> t;
  for (std::size_t i = 0; i < world.size(); ++i) t[nameOf(i)] = world[i].Address;
  return t;
}

struct tally {
  int Reachable = 0, ReachableNull = 0, Wrong = 0, Late = 0;
  outcome O;
};

// Measures every destination of the world once, by name or by address.
tally measureAll(const namesLab& n, std::int64_t workers, bool byName) {
  tally t;
  std::vector<target> targets;
  for (std::size_t i = 0; i < n.World.size(); ++i) {
    const std::string id = std::to_string(i);
    targets.push_back({id, byName ? nameOf(i) : n.World[i].Address, 443});
  }
  t.O = runProbe(&n.L.P, {"measure"}, requestText(n.L.En0, targets, workers));
  EXPECT_TRUE(WIFEXITED(t.O.Status) && WEXITSTATUS(t.O.Status) == 0 && t.O.Err.empty()) << t.O.Err;
  auto r = parseResults(t.O.Out);
  EXPECT_TRUE(r && r->size() == n.World.size()) << "output: " << t.O.Out;
  if (!r) return t;
  for (const auto& [id, v] : *r) {
    const destination& d = n.World[std::stoul(id)];
    if (d.DelayMs < 0) {
      t.Wrong += v ? 1 : 0;
      continue;
    }
    ++t.Reachable;
    if (!v) {
      ++t.ReachableNull;
      continue;
    }
    // Below the round trip: another address. (A value that is too high is
    // the connect's concern, not the name's: a retransmitted SYN.)
    if (static_cast<double>(*v) < d.DelayMs - 1) {
      ++t.Wrong;
      std::printf("%s: %lld ms for a round trip of %.2f ms\n", d.Address.c_str(), static_cast<long long>(*v), d.DelayMs);
    }
    if (static_cast<double>(*v) > d.DelayMs + 500) ++t.Late;
  }
  return t;
}

}  // namespace

TEST(ProbeNameServers, ASilentFirstServerIsPassedOverEarlyAndThenAskedLast) {
  NEED_LAB();
  namesLab n;
  makeNamesLab(n, worldList(120, 41));
  ASSERT_TRUE(n.Ready) << "the lab or its delay responder could not be made";
  auto silent = startDns(n.L.S, "7.7.7.7", {}), good = startDns(n.L.S, "8.8.4.4", table(n.World));
  ASSERT_TRUE(silent && good);
  setMode(*silent, dnsMode::silent);
  n.L.P.resolverFile("en0", "nameserver 7.7.7.7\nnameserver 8.8.4.4\n");
  tally t = measureAll(n, 32, true);
  std::printf("silent first server, 32 workers, %d names: %.2f s, %d reachable null; the silent one was asked %d "
              "times, the live one %d\n",
              static_cast<int>(n.World.size()), t.O.Seconds, t.ReachableNull, queriesSeen(*silent),
              queriesSeen(*good));
  EXPECT_EQ(t.ReachableNull, 0);
  EXPECT_EQ(t.Wrong, 0);
  // Only the lookups that started before the first ones learnt of its
  // silence asked it: about one per worker, not one per name.
  EXPECT_GE(queriesSeen(*silent), 1);
  EXPECT_LE(queriesSeen(*silent), 2 * 32);
  EXPECT_LE(queriesSeen(*good), static_cast<int>(n.World.size()) + 4);
}

TEST(ProbeNameServers, ASilentPairThenALiveOne) {
  NEED_LAB();
  namesLab n;
  makeNamesLab(n, worldList(60, 42));
  ASSERT_TRUE(n.Ready) << "the lab or its delay responder could not be made";
  auto first = startDns(n.L.S, "7.7.7.7", {}), second = startDns(n.L.S, "6.6.6.6", {}),
       good = startDns(n.L.S, "8.8.4.4", table(n.World));
  ASSERT_TRUE(first && second && good);
  setMode(*first, dnsMode::silent);
  setMode(*second, dnsMode::silent);
  n.L.P.resolverFile("en0", "nameserver 7.7.7.7\nnameserver 6.6.6.6\nnameserver 8.8.4.4\n");
  tally t = measureAll(n, 16, true);
  std::printf("two silent servers then a live one, 16 workers: %.2f s, %d reachable null; asked %d, %d, %d times\n",
              t.O.Seconds, t.ReachableNull, queriesSeen(*first), queriesSeen(*second), queriesSeen(*good));
  EXPECT_EQ(t.ReachableNull, 0);
  EXPECT_EQ(t.Wrong, 0);
  EXPECT_LE(queriesSeen(*first), 2 * 16);
  EXPECT_LE(queriesSeen(*second), 2 * 16);
}

TEST(ProbeNameServers, FarServersAreWaitedForWhileTheQueryIsSentAgain) {
  NEED_LAB();
  // Destinations 20 to 250 ms away, and a server 450 or 900 ms away; the
  // resends go out while the first query's reply is on its way, and that
  // reply counts.
  std::vector<destination> world;
  for (int i = 0; i < 12; ++i) {
    const std::string last = std::to_string(i + 1);
    world.push_back({"20.0.0." + last, 20.0 + 20.0 * i});
  }
  for (int delay : {450, 900}) {
    namesLab n;
    makeNamesLab(n, world);
    ASSERT_TRUE(n.Ready) << "the lab or its delay responder could not be made";
    auto far = startDns(n.L.S, "8.8.4.4", table(n.World));
    ASSERT_TRUE(far);
    setDelay(*far, delay);
    n.L.P.resolverFile("en0", "nameserver 8.8.4.4\n");
    tally t = measureAll(n, 12, true);
    std::printf("a server %d ms away, %d names at once: %.2f s, %d null, %d queries\n", delay,
                static_cast<int>(world.size()), t.O.Seconds, t.ReachableNull, queriesSeen(*far));
    EXPECT_EQ(t.ReachableNull, 0) << delay << " ms";
    EXPECT_EQ(t.Wrong, 0) << delay << " ms";
  }
}

TEST(ProbeNameServers, EachNameIsAskedOncePerRun) {
  NEED_LAB();
  // Every destination reachable: five names, each wanted by eight targets
  // at once, some in other letter case.
  auto world = worldList(5, 43);
  for (auto& d : world) d.DelayMs = 30;
  namesLab n;
  makeNamesLab(n, world);
  ASSERT_TRUE(n.Ready) << "the lab or its delay responder could not be made";
  auto good = startDns(n.L.S, "8.8.4.4", table(n.World));
  ASSERT_TRUE(good);
  n.L.P.resolverFile("en0", "nameserver 8.8.4.4\n");
  std::vector<target> targets;
  for (int i = 0; i < 40; ++i) {
    std::string name = nameOf(static_cast<std::size_t>(i % 5));
    if (i % 2 == 1) name[0] = 'S';
    const std::string id = std::to_string(i);
    targets.push_back({"t" + id, name, 443});
  }
  outcome o = runProbe(&n.L.P, {"measure"}, requestText(n.L.En0, targets, 40));
  auto r = parseResults(o.Out);
  ASSERT_TRUE(r && r->size() == targets.size()) << "output: " << o.Out;
  for (const auto& [id, v] : *r) EXPECT_TRUE(v && *v >= 29 && *v < 200) << id;
  EXPECT_EQ(queriesSeen(*good), 5);
}

TEST(ProbeNameServers, NamesLoseHardlyMoreThanAddressesOnALossyLink) {
  NEED_LAB();
  // At 15 % a name's lookup more often eats into the connects' budget (a
  // lost exchange costs a quarter second or more): a looser bound there.
  // At 5 % the lab's 150 servers give names one or two more nulls than
  // addresses, and up to four on a loaded machine; one query per server
  // without resends loses about six more.
  struct row {
    int perMille;
    int extraNull;  // names may lose at most this many more than addresses
  } rows[] = {{50, 5}, {150, 20}};
  for (const auto& r : rows) {
    namesLab n;
    makeNamesLab(n, worldList(150, 44));
    ASSERT_TRUE(n.Ready) << "the lab or its delay responder could not be made";
    auto a = startDns(n.L.S, "8.8.4.4", table(n.World)), b = startDns(n.L.S, "7.7.7.7", table(n.World));
    ASSERT_TRUE(a && b);
    n.L.P.resolverFile("en0", "nameserver 8.8.4.4\nnameserver 7.7.7.7\n");
    ASSERT_TRUE(dropOnTheWay(n.L.S, "s0", r.perMille / 10.0, r.perMille / 10.0));
    tally byAddress = measureAll(n, 32, false), byName = measureAll(n, 32, true);
    std::printf("%.1f %% lost each way: %d reachable; by address %d null (%.2f s), by name %d null (%.2f s); "
                "values over 500 ms above the round trip (a retransmitted SYN): %d by address, %d by name\n",
                r.perMille / 10.0, byAddress.Reachable, byAddress.ReachableNull, byAddress.O.Seconds,
                byName.ReachableNull, byName.O.Seconds, byAddress.Late, byName.Late);
    EXPECT_LE(byName.ReachableNull, byAddress.ReachableNull + r.extraNull) << r.perMille << " per mille";
    EXPECT_EQ(byName.Wrong, 0) << r.perMille << " per mille";
  }
}

TEST(ProbeNameServers, ACutReplyWithoutTcpAndAServerWithoutEdns) {
  NEED_LAB();
  namesLab n;
  makeNamesLab(n, {{"20.0.0.1", 20}, {"20.0.0.2", 20}});
  ASSERT_TRUE(n.Ready) << "the lab or its delay responder could not be made";
  auto d = startDns(n.L.S, "8.8.4.4", table(n.World));
  ASSERT_TRUE(d);
  n.L.P.resolverFile("en0", "nameserver 8.8.4.4\n");
  struct row {
    const char* what;
    dnsMode mode;
    int queries;  // datagrams the server gets for the two names
  } rows[] = {
      // TCP is refused (nothing listens): the record the reply holds.
      {"a cut reply with the A record", dnsMode::truncatedWithRecord, 2},
      // Asked again without the OPT record, the first time only: the run
      // remembers the server.
      {"a format error for EDNS", dnsMode::formatErrorForEdns, 3},
  };
  for (const auto& r : rows) {
    setMode(*d, r.mode);
    int before = queriesSeen(*d);
    // One name after the other, so that the second lookup knows the first.
    outcome o = runProbe(&n.L.P, {"measure"}, requestText(n.L.En0, {{"a", nameOf(0), 443}, {"b", nameOf(1), 443}}, 1));
    auto res = parseResults(o.Out);
    ASSERT_TRUE(res && res->size() == 2) << r.what << ": " << o.Out;
    for (const auto& [id, v] : *res) EXPECT_TRUE(v && *v >= 19 && *v < 200) << r.what << ": " << id;
    EXPECT_EQ(queriesSeen(*d) - before, r.queries) << r.what;
  }
}

// ---- a real DNS server -------------------------------------------------------

namespace {

// dnsmasq in the server namespace, listening on 8.8.4.4 only, with no
// configuration but the file written here, answering only from a hosts
// file written here; ended when this goes.
struct dnsmasq {
  std::string Dir;
  pid_t Pid = -1;
  dnsmasq() = default;
  dnsmasq(const dnsmasq&) = delete;
  dnsmasq& operator=(const dnsmasq&) = delete;
  ~dnsmasq() {
    if (Pid > 0) {
      ::kill(Pid, SIGTERM);
      int status = 0;
      (void)zio::uninterrupted([&] { return ::waitpid(Pid, &status, 0); });
    }
    if (!Dir.empty()) sh("rm -rf " + Dir);
  }
};

bool writeFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "we");
  if (f == nullptr) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

// Starts it and waits (within 10 s) until it has read its hosts file, which
// it does after its sockets are open.
bool startDnsmasq(dnsmasq& d, const lab& l, const std::string& hosts, const std::string& extra) {
  char dir[] = "/tmp/zvp-dnsmasq-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return false;
  d.Dir = dir;
  // dnsmasq reads its files after it gives up root.
  ::chmod(dir, 0755);
  const std::string conf = d.Dir + "/dnsmasq.conf", hostsFile = d.Dir + "/hosts";
  if (!writeFile(hostsFile, hosts) ||
      !writeFile(conf, "no-resolv\nno-hosts\nno-poll\nbind-interfaces\nlisten-address=8.8.4.4\nport=53\n"
                       "pid-file=\nlog-facility=-\naddn-hosts=" +
                           hostsFile + "\n" + extra))
    return false;
  ::chmod(conf.c_str(), 0644);
  ::chmod(hostsFile.c_str(), 0644);
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) return false;
  zguard::fd errR(err[0]), errW(err[1]);
  std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", l.S.Name, "/usr/sbin/dnsmasq",
                                   "--keep-in-foreground", "--conf-file=" + conf};
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, errW.N, 2);
  int rc = ::posix_spawn(&d.Pid, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  errW.reset();
  if (rc != 0) {
    d.Pid = -1;
    return false;
  }
  std::string seen;
  auto end = clock::now() + std::chrono::seconds(10);
  while (seen.find("read " + hostsFile) == std::string::npos) {
    pollfd p{errR.N, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()).count();
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[1024];
    ssize_t got = ::read(errR.N, buf, sizeof buf);
    if (got <= 0) break;
    seen.append(buf, static_cast<std::size_t>(got));
  }
  if (seen.find("read " + hostsFile) == std::string::npos) {
    (void)std::fprintf(stderr, "dnsmasq did not start: %s\n", seen.c_str());
    return false;
  }
  return true;
}

}  // namespace

TEST(ProbeNameServers, FortyAddressesFromARealServer) {
  NEED_LAB();
  if (::access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed (tools/setup installs it)";
  struct row {
    const char* what;
    std::string extra;  // dnsmasq settings
    bool dropTcp;       // TCP to the server lost
  } rows[] = {
      {"EDNS: the whole answer in one datagram", "", false},
      {"replies cut at 512 bytes: the answer over TCP", "edns-packet-max=512\n", false},
      {"replies cut at 512 bytes and TCP lost: the complete records of the cut reply", "edns-packet-max=512\n", true},
  };
  for (const auto& r : rows) {
    std::vector<destination> world = {{"20.0.0.1", 20}};
    std::string hosts = "20.0.0.1 one.world.example\n";
    for (int i = 1; i <= 40; ++i) {
      const std::string a = "20.0.1." + std::to_string(i);
      hosts += a + " forty.world.example\n";
      world.push_back({a, 20});
    }
    namesLab n;
    // The tunnel holds the default route: only sockets bound to en0 reach
    // the server, over UDP and TCP alike.
    makeNamesLab(n, world, true);
    ASSERT_TRUE(n.Ready) << "the lab or its delay responder could not be made";
    dnsmasq d;
    ASSERT_TRUE(startDnsmasq(d, n.L, hosts, r.extra)) << r.what;
    if (r.dropTcp) {
      ASSERT_TRUE(sh("printf '%s\\n' 'table inet zvtcp {' 'chain in { type filter hook input priority 0; tcp dport 53 "
                     "drop; }' '}' | ip netns exec " +
                     n.L.S.Name + " nft -f -"));
    }
    n.L.P.resolverFile("en0", "nameserver 8.8.4.4\n");
    capture cap = captureOutgoing(n.L.P);
    outcome o = runProbe(&n.L.P, {"measure"},
                         requestText(n.L.En0, {{"forty", "forty.world.example", 443}, {"one", "one.world.example", 443}}));
    auto res = parseResults(o.Out);
    ASSERT_TRUE(res && res->size() == 2) << r.what << ": " << o.Out;
    for (const auto& [id, v] : *res) EXPECT_TRUE(v && *v >= 19 && *v < 200) << r.what << ": " << id;
    sent s = collect(cap);
    bool tcp = s.SynTargets.count("8.8.4.4:53") != 0;
    EXPECT_EQ(tcp, !r.extra.empty()) << r.what << ": TCP to the server";
  }
}
