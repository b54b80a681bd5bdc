// The real probe binary end to end, inside network namespaces that each
// test makes for itself: route discovery over different interfaces, and
// measurement against listeners, closed ports, silent addresses and a
// resolver that never answers, with what the probe sends captured.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lab.h"
#include "labrun.h"

using namespace zlab;

namespace {

// ThreadSanitizer waits a second at exit while other threads still run, as
// the abandoned resolver thread does.
// It also runs a thread of its own in the probe.
#if defined(__SANITIZE_THREAD__)
constexpr double exitAllowance = 1.0;
constexpr int runtimeThreads = 1;
#else
constexpr double exitAllowance = 0.0;
constexpr int runtimeThreads = 0;
#endif

std::optional<std::int64_t> valueOf(const results& r, const std::string& id) {
  for (const auto& [k, v] : r)
    if (k == id) return v;
  ADD_FAILURE() << "no member " << id;
  return std::nullopt;
}

// Points P's system resolver at 1.2.3.4, which takes the queries and never
// answers, with a timeout far beyond any budget; the socket that takes them.
zguard::fd silentSystemResolver(const lab& l) {
  l.P.etcFile("resolv.conf", "nameserver 1.2.3.4\noptions timeout:20 attempts:1\n");
  l.P.etcFile("hosts", "127.0.0.1 localhost\n");
  return swallowIn(l.S, "1.2.3.4", 53);
}

}  // namespace

TEST(ProbeCommandLine, WrongArgumentsPrintNothing) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"route", "extra"}, {"Route"}, {"measure", "x"}, {"help"}, {""}}) {
    outcome o = runProbe(nullptr, args, "{}");
    EXPECT_TRUE(quietExit(o)) << ::testing::PrintToString(args);
    EXPECT_EQ(o.Out, "") << ::testing::PrintToString(args);
  }
}

TEST(ProbeCommandLine, RejectedRequestsPrintNothing) {
  for (const std::string& in : {std::string(""), std::string("{\"targets\":[{\"port\":\"80\"}]}"),
                                std::string("{\"index\":1.5}"), std::string(300000, ' ')}) {
    outcome o = runProbe(nullptr, {"measure"}, in);
    EXPECT_TRUE(quietExit(o));
    EXPECT_EQ(o.Out, "");
  }
  outcome o = runProbe(nullptr, {"measure"}, "null");
  EXPECT_TRUE(quietExit(o));
  EXPECT_EQ(o.Out, "{}\n");
}

TEST(ProbeCommandLine, ClosedOutputIsNoFailure) {
  // Standard output whose reader has gone: the write fails, nothing else.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ::close(p[0]);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 1);
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::dup2(devnull, 0);
    std::string path = probePath();
    ::execl(path.c_str(), path.c_str(), "measure", nullptr);
    ::_exit(99);
  }
  ::close(p[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProbeCommandLine, LateReaderOfANonBlockingOutputGetsItAll) {
  // 500 IDs of 128 bytes, all null (index 0): about 68 KB of output, and a
  // non-blocking pipe that holds 4 KiB, read only after the probe found it
  // full.
  std::vector<target> targets;
  std::string want = "{";
  for (int i = 0; i < 500; ++i) {
    std::string n = std::to_string(1000 + i);
    targets.push_back({std::string(128 - n.size(), 'i') + n, "a.b", 1});
    want += (i > 0 ? ",\"" : "\"") + targets.back().ID + "\":null";
  }
  want += "}\n";
  zguard::fd in(::memfd_create("request", MFD_CLOEXEC)), err(::memfd_create("stderr", MFD_CLOEXEC));
  ASSERT_TRUE(in && err);
  std::string req = requestText(0, targets);
  ASSERT_EQ(::write(in.N, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  ASSERT_EQ(::lseek(in.N, 0, SEEK_SET), 0);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  zguard::fd outR(p[0]), outW(p[1]);
  ASSERT_GE(::fcntl(outW.N, F_SETPIPE_SZ, 4096), 4096);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in.N, 0);
    ::dup2(outW.N, 1);
    ::dup2(err.N, 2);
    std::string path = probePath();
    ::execl(path.c_str(), path.c_str(), "measure", nullptr);
    ::_exit(99);
  }
  ASSERT_GT(pid, 0);
  outW.reset();
  // The first bytes: the pipe is full now, and the rest waits for a reader.
  pollfd pf{outR.N, POLLIN, 0};
  ASSERT_EQ(::poll(&pf, 1, 60000), 1);
  // The reader comes late: this delay is the case under test, not a way to
  // order anything.
  ::poll(nullptr, 0, 1500);
  std::string got;
  for (;;) {
    char buf[65536];
    ssize_t n = ::read(outR.N, buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    ASSERT_TRUE(errno == EAGAIN || errno == EINTR) << std::strerror(errno);
    ASSERT_EQ(::poll(&pf, 1, 60000), 1) << "the rest of the output never came";
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(::lseek(err.N, 0, SEEK_END), 0) << "something on standard error";
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the output differs from the expected text";
}

// A failed allocation ends the probe quietly, with status 0, wherever it
// happens; allocations are made to fail by a preloaded allocator.
#if defined(ZAVLEN_SANITIZED)
#define NEED_PLAIN_ALLOCATOR() GTEST_SKIP() << "the sanitizer's allocator cannot be replaced"
#else
#define NEED_PLAIN_ALLOCATOR() (void)0
#endif

TEST(ProbeCommandLine, FailedAllocationInTheMainTaskEndsQuietly) {
  NEED_PLAIN_ALLOCATOR();
  // The input buffer (256 KiB and one byte) cannot be had.
  outcome o = runProbe(nullptr, {"measure"}, "{\"targets\":[{\"id\":\"a\"}]}",
                       {"LD_PRELOAD=" ZAVLEN_FAILALLOC_PATH, "ZAVLEN_FAIL_ALLOC=above:200000"});
  EXPECT_TRUE(quietExit(o)) << "status " << o.Status << " stderr: " << o.Err;
  EXPECT_EQ(o.Out, "");
  // The same allocator with nothing to fail lets the probe answer.
  o = runProbe(nullptr, {"measure"}, "{\"targets\":[{\"id\":\"a\"}]}",
               {"LD_PRELOAD=" ZAVLEN_FAILALLOC_PATH, "ZAVLEN_FAIL_ALLOC=above:10000000"});
  EXPECT_TRUE(quietExit(o)) << "status " << o.Status << " stderr: " << o.Err;
  EXPECT_EQ(o.Out, "{\"a\":null}\n");
}

// ---- route ---------------------------------------------------------------

TEST(ProbeRoute, DefaultThroughEn0) {
  NEED_LAB();
  lab l;
  makeLab(l);
  ASSERT_TRUE(l.Ready);
  capture c = captureOutgoing(l.P);
  outcome o = runProbe(&l.P, {"route"}, "");
  EXPECT_TRUE(quietExit(o));
  EXPECT_EQ(o.Out, "{\"index\":" + std::to_string(l.En0) + "}\n");
  sent s = collect(c);
  EXPECT_TRUE(s.SynAttempts.empty());
  EXPECT_EQ(s.DnsQueries, 0);
}

TEST(ProbeRoute, OtherInterfacesGiveZero) {
  NEED_LAB();
  struct row {
    const char* what;
    std::vector<std::string> setup;  // `ip -n P` commands after the lab is made without a default route
  } rows[] = {
      {"no IPv4 route at all", {"route flush dev en0", "addr flush dev en0"}},
      // Named like a physical interface, but point-to-point with no hardware address.
      {"point-to-point tun device",
       {"tuntap add dev en7 mode tun", "addr add 10.200.0.1 peer 10.200.0.2 dev en7", "link set en7 up",
        "route add default dev en7"}},
      {"bridge0 carrying en0",
       {"addr flush dev en0", "link add bridge0 type bridge", "link set en0 master bridge0",
        "addr add 1.2.3.10/24 dev bridge0", "link set bridge0 up", "route add default via 1.2.3.4 dev bridge0"}},
      {"loopback", {"addr add 5.5.5.5/32 dev lo", "route add default dev lo src 5.5.5.5"}},
      {"en0 without a 6-byte hardware address (a tun device named en1)",
       {"link set en0 down", "tuntap add dev en1 mode tun", "addr add 5.5.5.6/32 dev en1", "link set en1 up",
        "route add default dev en1"}},
  };
  for (const auto& r : rows) {
    lab l;
    makeLab(l, false);
    ASSERT_TRUE(l.Ready) << r.what;
    bool ok = true;
    for (const auto& cmd : r.setup) ok = ok && l.P.ip(cmd);
    ASSERT_TRUE(ok) << r.what;
    outcome o = runProbe(&l.P, {"route"}, "");
    EXPECT_TRUE(quietExit(o)) << r.what;
    EXPECT_EQ(o.Out, "{\"index\":0}\n") << r.what;
  }
}

// ---- measure -------------------------------------------------------------

TEST(ProbeMeasure, ListenerIsMeasuredWithThreeConnections) {
  NEED_LAB();
  lab l;
  makeLab(l);
  ASSERT_TRUE(l.Ready);
  // A name from the hosts file, and a resolver that would never answer:
  // neither the literal nor the hosts-file name may ask it.
  l.P.etcFile("hosts", "8.8.4.4 dns.example.com\n");
  l.P.etcFile("resolv.conf", "nameserver 1.2.3.4\n");
  zguard::fd dns = swallowIn(l.S, "1.2.3.4", 53);
  zguard::fd a = listenIn(l.S, "8.8.4.4", 443), b = listenIn(l.S, "9.9.9.9", 1), c = listenIn(l.S, "9.9.9.9", 65535);
  ASSERT_TRUE(a && b && c && dns);
  capture cap = captureOutgoing(l.P);
  results r = measureIn(l, requestText(l.En0, {{"lit", "8.8.4.4", 443}, {"name", "dns.example.com", 443},
                                               {"p1", "9.9.9.9", 1}, {"p65535", "9.9.9.9", 65535}}));
  ASSERT_EQ(r.size(), 4u);
  for (const char* id : {"lit", "name", "p1", "p65535"}) {
    auto v = valueOf(r, id);
    ASSERT_TRUE(v) << id;
    EXPECT_GE(*v, 1);
    EXPECT_LT(*v, 100);
  }
  EXPECT_EQ(drainAccepts(a.N), 6);  // three per target
  EXPECT_EQ(drainAccepts(b.N), 3);
  EXPECT_EQ(drainAccepts(c.N), 3);
  sent s = collect(cap);
  EXPECT_EQ(s.SynAttempts.size(), 12u);
  EXPECT_EQ(s.DnsQueries, 0);
}

TEST(ProbeMeasure, ClosedPortIsNullAfterTwoAttempts) {
  NEED_LAB();
  lab l;
  makeLab(l);
  ASSERT_TRUE(l.Ready);
  capture cap = captureOutgoing(l.P);
  outcome o;
  results r = measureIn(l, requestText(l.En0, {{"closed", "8.8.4.4", 81}}), &o);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(valueOf(r, "closed"), std::nullopt);
  sent s = collect(cap);
  EXPECT_EQ(s.SynAttempts.size(), 2u);
  EXPECT_LT(o.Seconds, 1.5);  // refusals come at once
}

TEST(ProbeMeasure, SilentTargetIsNullAfterTwoAttemptsOfASecond) {
  NEED_LAB();
  lab l;
  makeLab(l);
  ASSERT_TRUE(l.Ready);
  capture cap = captureOutgoing(l.P);
  outcome o;
  // S holds no 5.6.7.8 and forwards nothing: the SYNs vanish.
  results r = measureIn(l, requestText(l.En0, {{"silent", "5.6.7.8", 80}}), &o);
  EXPECT_EQ(valueOf(r, "silent"), std::nullopt);
  sent s = collect(cap);
  EXPECT_EQ(s.SynAttempts.size(), 2u);
  EXPECT_EQ(s.SynTargets, std::set<std::string>{"5.6.7.8:80"});
  // 1 s for the first attempt (a third of 3 s), 1 s for the second (half of
  // the 2 s left), then no third.
  EXPECT_GT(o.Seconds, 1.9);
  EXPECT_LT(o.Seconds, 2.8);
}

TEST(ProbeMeasure, SilentResolverEndsWithTheBudget) {
  NEED_LAB();
  lab l;
  makeLab(l);
  ASSERT_TRUE(l.Ready);
  zguard::fd dns = silentSystemResolver(l);
  ASSERT_TRUE(dns);
  capture cap = captureOutgoing(l.P);
  outcome o;
  results r = measureIn(l, requestText(l.En0, {{"slow", "never.example.com", 80}}), &o);
  EXPECT_EQ(valueOf(r, "slow"), std::nullopt);
  sent s = collect(cap);
  EXPECT_GE(s.DnsQueries, 1);
  EXPECT_TRUE(s.SynAttempts.empty());
  EXPECT_GT(o.Seconds, 2.9);
  EXPECT_LT(o.Seconds, 4.0 + exitAllowance);
}

TEST(ProbeMeasure, NonPublicTargetsAreNeverContacted) {
  NEED_LAB();
  lab l;
  makeLab(l);
  ASSERT_TRUE(l.Ready);
  // Listeners on the private and loopback addresses, so that a contact
  // would succeed if it were made.
  ASSERT_TRUE(l.S.ip("addr add 10.0.0.1/32 dev lo") && l.S.ip("addr add 198.18.0.1/32 dev lo") &&
              l.S.ip("addr add 100.64.0.1/32 dev lo"));
  zguard::fd priv = listenIn(l.S, "0.0.0.0", 80), self = listenIn(l.P, "0.0.0.0", 80);
  ASSERT_TRUE(priv && self);
  // The first address of this name is private; a public one follows.
  l.P.etcFile("hosts", "10.0.0.1 mixed.example.com\n8.8.4.4 mixed.example.com\n");
  l.P.etcFile("resolv.conf", "nameserver 1.2.3.4\n");
  std::string first = commandOutput("ip netns exec " + l.P.Name + " getent ahostsv4 mixed.example.com");
  ASSERT_EQ(first.rfind("10.0.0.1 ", 0), 0u) << "the resolver orders this name differently here: " << first;
  capture cap = captureOutgoing(l.P);
  std::vector<target> targets = {
      {"private", "10.0.0.1", 80},      {"loop", "127.0.0.1", 80},        {"tunnel", "198.18.0.1", 80},
      {"shared", "100.64.0.1", 80},     {"zero", "0.0.0.0", 80},          {"v6", "2001:db8::1", 80},
      {"v6b", "[2001:db8::1]", 80},     {"local", "srv.local", 80},       {"single", "localhost", 80},
      {"mixed", "mixed.example.com", 80}, {"port0", "8.8.4.4", 0},        {"portneg", "8.8.4.4", -1},
      {"port65536", "8.8.4.4", 65536},  {"bcast", "255.255.255.255", 80}, {"doc", "192.0.2.1", 80},
  };
  results r = measureIn(l, requestText(l.En0, targets));
  ASSERT_EQ(r.size(), targets.size());
  for (const auto& [id, v] : r) EXPECT_EQ(v, std::nullopt) << id;
  sent s = collect(cap);
  EXPECT_TRUE(s.SynAttempts.empty()) << ::testing::PrintToString(s.SynTargets);
  EXPECT_EQ(drainAccepts(priv.N) + drainAccepts(self.N), 0);
}

TEST(ProbeMeasure, NumericHostsInOtherFormsAreNeverContacted) {
  NEED_LAB();
  lab l;
  makeLab(l);
  ASSERT_TRUE(l.Ready);
  // Every address of S accepts on port 80, so a contact would succeed: the
  // forms below read (octal, hex, short, one number) as 8.8.4.4, 9.9.9.9 and
  // 1.2.3.4, or as private 10.0.0.1, which S holds as well. A resolver that
  // never answers, should anything be asked.
  ASSERT_TRUE(l.S.ip("addr add 10.0.0.1/32 dev lo"));
  l.P.etcFile("resolv.conf", "nameserver 1.2.3.4\n");
  zguard::fd dns = swallowIn(l.S, "1.2.3.4", 53);
  zguard::fd any = listenIn(l.S, "0.0.0.0", 80), control = listenIn(l.S, "8.8.4.4", 443);
  ASSERT_TRUE(dns && any && control);
  capture cap = captureOutgoing(l.P);
  std::vector<target> targets = {
      {"octal", "010.010.004.004", 80}, {"octal1", "01.2.3.4", 80},     {"octal2", "9.9.9.011", 80},
      {"short2", "8.525316", 80},       {"short3", "8.8.1028", 80},     {"number", "134743044", 80},
      {"hex", "0x08080404", 80},        {"hexparts", "0x8.0x8.0x4.0x4", 80}, {"HEX", "0X9.9.9.9", 80},
      {"private-octal", "012.0.0.1", 80}, {"private-number", "167772161", 80},
      {"control", "8.8.4.4", 443},
  };
  results r = measureIn(l, requestText(l.En0, targets));
  ASSERT_EQ(r.size(), targets.size());
  for (const auto& [id, v] : r) {
    if (id == "control") {
      EXPECT_TRUE(v) << "the canonical literal is measured";
    } else {
      EXPECT_EQ(v, std::nullopt) << id;
    }
  }
  sent s = collect(cap);
  EXPECT_EQ(s.SynTargets, std::set<std::string>{"8.8.4.4:443"});
  EXPECT_EQ(s.DnsQueries, 0);
  EXPECT_EQ(drainAccepts(any.N), 0);
  EXPECT_EQ(drainAccepts(control.N), 3);
}

TEST(ProbeMeasure, FailedAllocationsInTheWorkersEndQuietly) {
  NEED_LAB();
  NEED_PLAIN_ALLOCATOR();
  lab l;
  makeLab(l);
  ASSERT_TRUE(l.Ready);
  zguard::fd lis = listenIn(l.S, "8.8.4.4", 80);
  ASSERT_TRUE(lis);
  // Every allocation outside the main task fails: the workers end, their
  // targets stay null, and the result is printed as usual.
  outcome o = runProbe(&l.P, {"measure"},
                       requestText(l.En0, {{"a", "8.8.4.4", 80}, {"b", "dns.example.com", 80}, {"c", "9.9.9.9", 80}}),
                       {"LD_PRELOAD=" ZAVLEN_FAILALLOC_PATH, "ZAVLEN_FAIL_ALLOC=threads"});
  EXPECT_TRUE(quietExit(o)) << "status " << o.Status << " stderr: " << o.Err;
  EXPECT_EQ(o.Out, "{\"a\":null,\"b\":null,\"c\":null}\n");
}

TEST(ProbeMeasure, UnusableInterfaceMeansNothingIsContacted) {
  NEED_LAB();
  lab l;
  makeLab(l);
  ASSERT_TRUE(l.Ready);
  ASSERT_TRUE(l.P.ip("link add bridge0 type bridge") && l.P.ip("link set bridge0 up") &&
              l.P.ip("link add en3 type veth peer name en4"));  // en3 stays down
  zguard::fd lis = listenIn(l.S, "8.8.4.4", 80);
  ASSERT_TRUE(lis);
  struct row {
    std::string what;
    std::int64_t index;
  } rows[] = {
      {"0", 0},
      {"-1", -1},
      {"2147483648", 2147483648LL},
      {"no such interface", 9999},
      {"loopback", ifIndex(l.P, "lo")},
      {"bridge0", ifIndex(l.P, "bridge0")},
      {"en3 down", ifIndex(l.P, "en3")},
  };
  for (const auto& r : rows) {
    capture cap = captureOutgoing(l.P);
    results res = measureIn(l, requestText(r.index, {{"a", "8.8.4.4", 80}, {"b", "dns.example.com", 80}}));
    ASSERT_EQ(res.size(), 2u) << r.what;
    EXPECT_EQ(valueOf(res, "a"), std::nullopt) << r.what;
    EXPECT_EQ(valueOf(res, "b"), std::nullopt) << r.what;
    sent s = collect(cap);
    EXPECT_TRUE(s.SynAttempts.empty()) << r.what;
    EXPECT_EQ(s.DnsQueries, 0) << r.what;
  }
  EXPECT_EQ(drainAccepts(lis.N), 0);
}

TEST(ProbeMeasure, BindingBypassesATunnelDefaultRoute) {
  NEED_LAB();
  lab l;
  makeLab(l, false);
  ASSERT_TRUE(l.Ready);
  // The tunnel's default route wins for unbound traffic; en0 only has a
  // less preferred one, as with an active VPN.
  ASSERT_TRUE(tunnelDefault(l));
  zguard::fd lis = listenIn(l.S, "8.8.4.4", 443);
  ASSERT_TRUE(lis);
  {
    // An unbound connect from the probe's namespace goes into the tunnel.
    zguard::fd s = socketIn(l.P, AF_INET, SOCK_STREAM);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(443);
    sa.sin_addr.s_addr = htonl(0x08080404);
    struct timeval tv {0, 300000};
    ::setsockopt(s.N, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    EXPECT_NE(::connect(s.N, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  EXPECT_EQ(drainAccepts(lis.N), 0);
  results r = measureIn(l, requestText(l.En0, {{"via-en0", "8.8.4.4", 443}}));
  auto v = valueOf(r, "via-en0");
  ASSERT_TRUE(v);
  EXPECT_GE(*v, 1);
  EXPECT_EQ(drainAccepts(lis.N), 3);
  outcome o = runProbe(&l.P, {"route"}, "");
  EXPECT_EQ(o.Out, "{\"index\":0}\n");  // the default route is the tunnel's
}

TEST(ProbeMeasure, RepeatedIDsMeasureOnlyTheFirstHost) {
  NEED_LAB();
  lab l;
  makeLab(l);
  ASSERT_TRUE(l.Ready);
  zguard::fd lis = listenIn(l.S, "8.8.4.4", 80);
  ASSERT_TRUE(lis);
  capture cap = captureOutgoing(l.P);
  std::string id128(128, 'L'), id129(129, 'L');
  results r = measureIn(l, requestText(l.En0, {{"dup", "8.8.4.4", 80},
                                               {"dup", "5.6.7.8", 80},
                                               {"dup", "9.9.9.9", 80},
                                               {id128, "8.8.4.4", 80},
                                               {id129, "9.9.9.9", 81},
                                               {"", "9.9.9.9", 82},
                                               {"x<y", "8.8.4.4", 80}}));
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].first, id128);  // "L" < "d" < "x"
  EXPECT_EQ(r[1].first, "dup");
  EXPECT_EQ(r[2].first, "x<y");
  for (const auto& [id, v] : r) EXPECT_TRUE(v) << id;
  sent s = collect(cap);
  EXPECT_EQ(s.SynTargets, std::set<std::string>{"8.8.4.4:80"});
  EXPECT_EQ(drainAccepts(lis.N), 9);
}

TEST(ProbeMeasure, OverallDeadlineEndsManySilentTargets) {
  NEED_LAB();
  lab l;
  makeLab(l);
  ASSERT_TRUE(l.Ready);
  zguard::fd lis = listenIn(l.S, "8.8.4.4", 80);
  ASSERT_TRUE(lis);
  std::vector<target> targets;
  targets.reserve(500);
  for (int i = 0; i < 499; ++i) {
    // Named, not temporaries: g++ 12 at -O3 reports a false -Wrestrict
    // overlap for a literal followed by a temporary string.
    const std::string n = std::to_string(1000 + i), host = std::to_string(i % 250);
    targets.push_back({"s" + n, "5.6.7." + host, 80});
  }
  targets.push_back({"last", "8.8.4.4", 80});  // never reached: the deadline comes first
  capture cap = captureOutgoing(l.P);
  outcome o;
  results r = measureIn(l, requestText(l.En0, targets), &o);
  EXPECT_EQ(r.size(), 500u);
  for (const auto& [id, v] : r) EXPECT_EQ(v, std::nullopt) << id;
  // Each silent target takes 2 s, so three workers get through about 45
  // of them in 30 s; the attempts in progress end with the deadline (the
  // few taken up in its last moments get what little time is left).
  EXPECT_GT(o.Seconds, 29.5);
  EXPECT_LT(o.Seconds, 31.0);
  sent s = collect(cap);
  EXPECT_GE(s.SynAttempts.size(), 86u);
  EXPECT_LT(s.SynTargets.size(), 150u);
  EXPECT_EQ(drainAccepts(lis.N), 0);
}

// ---- a world of round trips ----------------------------------------------

TEST(ProbeWorld, ThirtyTwoWorkersMeasureEveryReachableTarget) {
  NEED_LAB();
  // 240 destinations, round trips of 10 to 400 ms, 3 % silent: about 90 s
  // of measuring, which three workers could not finish in 30 s.
  auto w = worldInLab(240, 16, 32, "32 workers, 240 targets");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->ReachableNull, 0);
  EXPECT_EQ(w->SilentMeasured, 0);
  EXPECT_EQ(w->VsConfigured.size(), static_cast<size_t>(w->Reachable));
  EXPECT_LE(std::abs(medianOf(w->VsConfigured)), 0.2 + 1e-9);
  EXPECT_LE(w->Peak, 32);
  EXPECT_GT(w->Peak, 3) << "the workers measured no more than three targets at once";
}

TEST(ProbeWorld, WithoutWorkersAtMostThreeTargetsAreInFlight) {
  NEED_LAB();
  auto w = worldInLab(40, 3, -1, "default workers, 40 targets");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Peak, 3);
  EXPECT_EQ(w->ReachableNull, 0);
  // Accuracy at this scale is the other test's; here only gross errors.
  EXPECT_LE(std::abs(medianOf(w->VsConfigured)), 1.0);
}

// ---- names through the interface's own resolver ----------------------------

TEST(ProbeNames, TheInterfaceResolverAnswersWhileTheSystemOneGivesTunnelAddresses) {
  NEED_LAB();
  lab l;
  makeLab(l, false);
  ASSERT_TRUE(l.Ready);
  // A tunnel holds the default route, as while a profile runs; en0 keeps a
  // less preferred one. The system resolver (9.9.9.9) is reached past the
  // tunnel and answers every name from 198.18.0.0/15, as a tunnel's
  // resolver does; the interface's own (8.8.4.4) is reached only through
  // en0 and answers the real addresses.
  ASSERT_TRUE(tunnelDefault(l) && l.P.ip("route add 9.9.9.9/32 via 1.2.3.4 dev en0"));
  auto world = worldList(30, 7);
  std::map<std::string, std::string> names, real, tunnel;
  for (size_t i = 0; i < world.size(); ++i) {
    const std::string n = std::to_string(i), name = "s" + n + ".world.example";
    names[world[i].Address] = name;
    real[name] = world[i].Address;
    const std::string last = std::to_string(i + 1);
    tunnel[name] = "198.18.0." + last;
  }
  auto own = startDns(l.S, "8.8.4.4", real), system = startDns(l.S, "9.9.9.9", tunnel);
  ASSERT_TRUE(own && system);
  l.P.etcFile("resolv.conf", "nameserver 9.9.9.9\n");
  l.P.etcFile("hosts", "127.0.0.1 localhost\n");
  l.P.resolverFile("en0", "# en0's own servers\nnameserver 8.8.4.4\n");
  std::string sys = commandOutput("ip netns exec " + l.P.Name + " getent ahostsv4 s0.world.example");
  ASSERT_EQ(sys.rfind("198.18.0.1 ", 0), 0u) << "the system resolver answers otherwise: " << sys;
  int systemBefore = queriesSeen(*system);
  auto resp = startResponder(l, "20.0.0.0/16", delays(world));
  ASSERT_TRUE(resp) << "the delay responder (a TUN device in S) could not be set up";
  worldRun w = measureWorld(l, *resp, world, -1, names);
  report("names, default workers", w);
  EXPECT_EQ(w.ReachableNull, 0);
  EXPECT_EQ(w.SilentMeasured, 0);
  // Accuracy at this scale is the other test's; here only gross errors.
  EXPECT_LE(std::abs(medianOf(w.VsConfigured)), 1.0);
  EXPECT_GE(queriesSeen(*own), static_cast<int>(world.size()));
  EXPECT_EQ(queriesSeen(*system), systemBefore);

  // Without the interface's file: the system resolver, as before, and its
  // tunnel addresses are refused.
  l.P.removeResolverFile("en0");
  capture cap = captureOutgoing(l.P);
  int ownBefore = queriesSeen(*own);
  worldRun none = measureWorld(l, *resp, world, -1, names);
  EXPECT_EQ(none.ReachableNull, none.Reachable);
  EXPECT_EQ(queriesSeen(*own), ownBefore);
  EXPECT_GE(queriesSeen(*system), systemBefore + static_cast<int>(world.size()));
  EXPECT_TRUE(collect(cap).SynAttempts.empty());
}

TEST(ProbeNames, RefusedRepliesAreNoAnswers) {
  NEED_LAB();
  lab l;
  makeLab(l);
  ASSERT_TRUE(l.Ready);
  ASSERT_TRUE(l.S.ip("addr add 7.7.7.7/32 dev lo") && l.S.ip("addr add 6.6.6.6/32 dev lo"));
  std::map<std::string, std::string> table = {{"srv.world.example", "20.0.0.1"}};
  // The first server misbehaves (its wrong-source replies come from
  // 6.6.6.6); the second answers.
  auto bad = startDns(l.S, "7.7.7.7", table, "6.6.6.6"), good = startDns(l.S, "8.8.4.4", table);
  ASSERT_TRUE(bad && good);
  auto resp = startResponder(l, "20.0.0.0/16", {{"20.0.0.1", 20.0}});
  ASSERT_TRUE(resp) << "the delay responder (a TUN device in S) could not be set up";
  struct row {
    const char* what;
    dnsMode mode;
  } rows[] = {
      {"wrong id", dnsMode::wrongId},           {"wrong source", dnsMode::wrongSource},
      {"wrong question", dnsMode::otherQuestion}, {"cut short", dnsMode::cutShort},
      {"truncation flag", dnsMode::truncated},  {"no A record", dnsMode::noRecord},
  };
  const std::string req = requestText(l.En0, {{"srv", "srv.world.example", 443}});
  for (const auto& r : rows) {
    setMode(*bad, r.mode);
    int asked = queriesSeen(*bad);
    l.P.resolverFile("en0", "nameserver 7.7.7.7\n");
    results alone = measureIn(l, req);
    EXPECT_EQ(valueOf(alone, "srv"), std::nullopt) << r.what;
    EXPECT_GT(queriesSeen(*bad), asked) << r.what << ": the server was not asked";
    l.P.resolverFile("en0", "nameserver 7.7.7.7\nnameserver 8.8.4.4\n");
    results next = measureIn(l, req);
    auto v = valueOf(next, "srv");
    // Measured: about the 20 ms round trip (a loaded machine adds to it).
    EXPECT_TRUE(v && *v >= 19 && *v < 100) << r.what << ": the next server's answer was not measured";
  }
}

TEST(ProbeNames, SystemResolverLookupsUseAFewThreadsNotOnePerName) {
  NEED_LAB();
  lab l;
  makeLab(l);
  ASSERT_TRUE(l.Ready);
  // No resolver file: names go to the system resolver, which never
  // answers, and each lookup it is stuck in outlives its target's budget.
  zguard::fd dns = silentSystemResolver(l);
  ASSERT_TRUE(dns);
  std::vector<target> targets;
  for (int i = 0; i < 30; ++i) {
    const std::string n = std::to_string(i);
    targets.push_back({"n" + n, "name" + n + ".world.example", 443});
  }
  capture cap = captureOutgoing(l.P);
  outcome o = runProbe(&l.P, {"measure"}, requestText(l.En0, targets, 10), {}, true);
  EXPECT_TRUE(quietExit(o)) << "status " << o.Status << " stderr: " << o.Err;
  auto r = parseResults(o.Out);
  ASSERT_TRUE(r) << "output: " << o.Out;
  ASSERT_EQ(r->size(), targets.size());
  for (const auto& [id, v] : *r) EXPECT_EQ(v, std::nullopt) << id;
  // The main thread, ten workers and at most three lookups, whatever the
  // number of names.
  EXPECT_GE(o.PeakThreads, 11);
  EXPECT_LE(o.PeakThreads, 14 + runtimeThreads);
  // Lookups still waiting when their budget ended were never asked.
  sent s = collect(cap);
  EXPECT_GE(s.DnsQueries, 1);
  EXPECT_LE(s.DnsQueries, 3);
}
