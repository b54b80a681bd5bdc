// The real probe over a link as users have it: packets lost on the way
// (nftables in the server's namespace), and a low descriptor limit that it
// was started with. A world of round trips behind the delay responder
// tells what each value should have been.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <cstdio>
#include <string>
#include <vector>

#include "lab.h"
#include "labrun.h"

using namespace zlab;

namespace {

// ---- loss ------------------------------------------------------------------

struct lossRow {
  const char* Name;
  double TowardServer, TowardClient;  // percent of packets lost each way
};

void PrintTo(const lossRow& r, std::ostream* os) { *os << r.Name; }

class ProbeLoss : public ::testing::TestWithParam<lossRow> {};

TEST_P(ProbeLoss, EveryValueIsOneRoundTrip) {
  NEED_LAB();
  const lossRow& row = GetParam();
  // A lost SYN or SYN-ACK is sent again after a second; a value that
  // includes that second is not a round trip.
  auto w = worldInLab(300, 25, 32, row.Name,
                      [&row](lab& l) { return dropOnTheWay(l.S, "s0", row.TowardServer, row.TowardClient); });
  ASSERT_TRUE(w);
  ASSERT_FALSE(w->VsConfigured.empty());
  double worst = *std::max_element(w->VsConfigured.begin(), w->VsConfigured.end());
  std::printf("%s: %d of %d reachable null, the most above the round trip %+.2f ms\n", row.Name, w->ReachableNull,
              w->Reachable, worst);
  EXPECT_LE(worst, 500.0) << "a value took more than one round trip";
  EXPECT_EQ(w->SilentMeasured, 0);
  // Loss costs a few targets at most, never most of them.
  EXPECT_LT(w->ReachableNull, w->Reachable / 4);
  EXPECT_LE(std::abs(medianOf(w->VsConfigured)), 1.0);
}

INSTANTIATE_TEST_SUITE_P(Rows, ProbeLoss,
                         ::testing::Values(lossRow{"FivePercentTowardTheServer", 5, 0},
                                           lossRow{"FivePercentTowardTheClient", 0, 5},
                                           lossRow{"FifteenPercentEachWay", 15, 15}),
                         [](const ::testing::TestParamInfo<lossRow>& i) { return std::string(i.param.Name); });

TEST(ProbeLostSyn, AFreshSynIsTimedFromItsOwnStart) {
  NEED_LAB();
  lab l;
  makeLab(l);
  ASSERT_TRUE(l.Ready);
  zguard::fd lis = listenIn(l.S, "8.8.4.4", 80);
  ASSERT_TRUE(lis);
  ASSERT_TRUE(dropEveryOtherSyn(l.S, "s0"));
  capture cap = captureOutgoing(l.P);
  // The first attempt's SYN is lost and its second ends with it; the
  // second attempt's SYN gets through; the third attempt's is lost, and
  // the fresh one a second later opens it. Waiting for the kernel's own
  // resend instead would make that value a second and the median too.
  results r = measureIn(l, requestText(l.En0, {{"a", "8.8.4.4", 80}}));
  ASSERT_EQ(r.size(), 1u);
  ASSERT_TRUE(r[0].second);
  EXPECT_LE(*r[0].second, 50);
  sent s = collect(cap);
  EXPECT_EQ(s.SynAttempts.size(), 4u);
  EXPECT_EQ(drainAccepts(lis.N), 2);
}

// ---- the descriptor limit ---------------------------------------------------

struct limitRow {
  const char* Name;
  int Soft, Hard;
  std::int64_t Workers;
  bool Names;  // the targets by name, through the interface's own resolver
};

void PrintTo(const limitRow& r, std::ostream* os) { *os << r.Name; }

class ProbeDescriptorLimit : public ::testing::TestWithParam<limitRow> {};

TEST_P(ProbeDescriptorLimit, EveryReachableServerIsMeasured) {
  NEED_LAB();
  const limitRow& row = GetParam();
  lab l;
  makeLab(l);
  ASSERT_TRUE(l.Ready);
  // Named, not temporaries: g++ 12 at -O3 reports a false -Wrestrict
  // overlap for a literal followed by a temporary string.
  const std::string soft = std::to_string(row.Soft), hard = std::to_string(row.Hard);
  std::string limits = "--nofile=";
  limits += soft;
  limits += ":";
  limits += hard;
  l.Prefix = {"/usr/bin/prlimit", limits, "--"};
  // 309 destinations, 9 of them silent: 300 reachable.
  auto world = worldList(309, 64);
  auto resp = startResponder(l, "20.0.0.0/16", delays(world));
  ASSERT_TRUE(resp);
  std::map<std::string, std::string> names;
  std::shared_ptr<dnsServer> dns;
  if (row.Names) {
    std::map<std::string, std::string> table;
    for (const destination& d : world) {
      std::string name = "s";  // 20.0.x.y -> sx.y.lab
      name += d.Address.substr(5);
      name += ".lab";
      names[d.Address] = name;
      table[name] = d.Address;
    }
    dns = startDns(l.S, "1.2.3.4", table);
    ASSERT_TRUE(dns);
    l.P.resolverFile("en0", "nameserver 1.2.3.4\n");
  }
  worldRun w = measureWorld(l, *resp, world, row.Workers, names);
  report(row.Name, w);
  EXPECT_EQ(w.Reachable, 300);
  EXPECT_EQ(w.ReachableNull, 0) << "a reachable server was lost for want of a descriptor";
  EXPECT_EQ(w.SilentMeasured, 0);
  EXPECT_LE(w.Peak, row.Workers);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ProbeDescriptorLimit,
    ::testing::Values(limitRow{"SixtyFourOfSixtyFour", 64, 64, 64, false},
                      limitRow{"FortyOfForty", 40, 40, 64, false},
                      limitRow{"SixtyFourRaisedToTheHardLimit", 64, 4096, 64, false},
                      limitRow{"SixtyFourOfSixtyFourByName", 64, 64, 64, true}),
    [](const ::testing::TestParamInfo<limitRow>& i) { return std::string(i.param.Name); });

}  // namespace
