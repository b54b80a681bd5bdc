// The runner and the DNS override end to end: the real test broker, the
// stand-in core and the stand-in system-configuration tool, over a loopback
// control channel.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "digest.h"
#include "rig.h"
#include "dns.h"
#include "verify.h"

namespace {

using namespace std::chrono_literals;
using namespace zrig;
using clk = std::chrono::steady_clock;

const std::string publishPrefix =
    "d.init\nd.add ServerAddresses * 198.18.0.1\nd.add SupplementalMatchDomains * \"\"\nd.add SearchOrder # 1\nadd ";

// Position of the first event line equal to `e`, or -1.
long eventAt(const std::vector<std::string>& ev, const std::string& e) {
  auto it = std::find(ev.begin(), ev.end(), e);
  return it == ev.end() ? -1 : it - ev.begin();
}

long countOf(const std::vector<std::string>& ev, const std::string& e) {
  return std::count(ev.begin(), ev.end(), e);
}

// The publishing tools' process ids, in order.
std::vector<pid_t> publishers(const std::vector<std::string>& ev) {
  std::vector<pid_t> out;
  for (const auto& e : ev)
    if (e.rfind("publisher ", 0) == 0) out.push_back(static_cast<pid_t>(std::stol(e.substr(10))));
  return out;
}
pid_t publisher(const std::vector<std::string>& ev) {
  auto p = publishers(ev);
  return p.empty() ? -1 : p.front();
}

TEST(Run, ReadyStopIdleWithOverridePublishedThenRemoved) {
  rig r;
  r.add(std::nullopt);
  r.add(std::nullopt);
  ASSERT_TRUE(r.start());
  const std::string key = r.key();

  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(ztest::sendLine(r.s, r.profiles[i]));
    ASSERT_EQ(ztest::readLine(r.s), "ready");
    // Published under this broker's key while the run is active.
    ASSERT_TRUE(exists(r.keyFile()));
    EXPECT_NE(ztest::readFile(r.keyFile()).find("198.18.0.1"), std::string::npos);
    auto ev = r.eventLines();
    auto pubs = publishers(ev);
    ASSERT_EQ(pubs.size(), i + 1);
    pid_t pub = pubs.back();
    EXPECT_EQ(ztest::readFile(r.store.Path + "/input." + std::to_string(pub)), publishPrefix + key + " temporary\n");

    ASSERT_TRUE(ztest::sendLine(r.s, "stop"));
    ASSERT_EQ(ztest::readLine(r.s), "idle");
    // Everything the run started has ended and was collected; the override
    // went before the core was asked to end.
    EXPECT_FALSE(exists(r.keyFile()));
    EXPECT_TRUE(onlyTheWatchdog(r.s.Proc.Pid));
    ev = r.eventLines();
    EXPECT_EQ(countOf(ev, "add " + key), static_cast<long>(i) + 1);
    EXPECT_EQ(countOf(ev, "core-sigterm"), static_cast<long>(i) + 1);
    EXPECT_LT(eventAt(ev, "remove " + key), eventAt(ev, "core-sigterm"));
  }
  EXPECT_TRUE(ztest::finish(r.s));
}

TEST(Run, CoreSeesExactlyWhatTheInvocationGives) {
  rig r;
  r.add(std::nullopt);
  ASSERT_TRUE(r.start({"SECRET=broker-only"}));
  ASSERT_TRUE(ztest::sendLine(r.s, r.profiles[0]));
  ASSERT_EQ(ztest::readLine(r.s), "ready");
  const std::string& rec = r.records[0];
  const std::string dir = std::filesystem::canonical(r.lay.Dir.Path).string();

  EXPECT_EQ(recordValues(rec, "argv"), (std::vector<std::string>{r.lay.Xray, "run", "-config", "stdin:"}));
  EXPECT_EQ(recordValues(rec, "cwd"), std::vector<std::string>{dir});
  EXPECT_EQ(recordValues(rec, "env"), (std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=/var/empty",
                                                               "XRAY_LOCATION_ASSET=" + r.lay.Dir.Path}));
  EXPECT_EQ(recordValues(rec, "fd"), (std::vector<std::string>{"0", "1", "2"}));
  // Output and error are the one pipe; input is another.
  auto ids = recordValues(rec, "fdid");
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[1].substr(2), ids[2].substr(2));
  EXPECT_NE(ids[0].substr(2), ids[1].substr(2));
  // The broker ignores SIGPIPE; the core gets default dispositions and an
  // empty mask, and leads a process group of its own.
  EXPECT_TRUE(recordValues(rec, "ignored").empty());
  EXPECT_TRUE(recordValues(rec, "blocked").empty());
  EXPECT_EQ(recordValues(rec, "pgid"), recordValues(rec, "pid"));
  EXPECT_EQ(ztest::readFile(rec + ".stdin"), r.profiles[0]);

  ASSERT_TRUE(ztest::sendLine(r.s, "stop"));
  ASSERT_EQ(ztest::readLine(r.s), "idle");
  EXPECT_TRUE(ztest::finish(r.s));
}

// Started with 0, 1 and 2 closed, the broker puts the null device there
// first, so none of its pipes takes those numbers and the core still gets
// its own input and output.
TEST(Run, BrokerStartedWithStandardDescriptorsClosed) {
  rig r;
  r.add(std::nullopt);
  const std::string list = ztest::listFor(r.profiles);
  r.s.Lay = &r.lay;
  r.s.Lis = ztest::listenLoopback();
  std::vector<std::string> args = {r.lay.Broker, std::to_string(r.s.Lis.Port), r.lay.Ticket, zdigest::digest(list)};
  std::vector<std::string> env = {"ZAVLEN_TEST_STORE=" + r.store.Path};
  std::vector<char*> av, ev;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int n = 0; n < 3; ++n) posix_spawn_file_actions_addclose(&fa, n);
  int rc = posix_spawn(&r.s.Proc.Pid, av[0], &fa, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  ASSERT_EQ(rc, 0);
  r.s.Proc.OutPath = r.s.Proc.ErrPath = "/dev/null";
  ASSERT_TRUE(ztest::acceptBroker(r.s));
  ASSERT_TRUE(ztest::readLine(r.s, 5s));
  ASSERT_TRUE(ztest::sendLine(r.s, list));

  ASSERT_TRUE(ztest::sendLine(r.s, r.profiles[0]));
  ASSERT_EQ(ztest::readLine(r.s), "ready");
  for (int n = 0; n < 3; ++n) {
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(r.s.Proc.Pid) + "/fd/" + std::to_string(n));
    EXPECT_EQ(target, "/dev/null") << n;
  }
  auto ids = recordValues(r.records[0], "fdid");
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[1].substr(2), ids[2].substr(2));
  EXPECT_NE(ids[0].substr(2), ids[1].substr(2));
  EXPECT_EQ(recordValues(r.records[0], "fd"), (std::vector<std::string>{"0", "1", "2"}));
  ASSERT_TRUE(ztest::sendLine(r.s, "stop"));
  ASSERT_EQ(ztest::readLine(r.s), "idle");
  EXPECT_TRUE(ztest::finish(r.s));
}

TEST(Run, CoreEndingByItselfGivesIdleUnasked) {
  rig r;
  r.add(std::vector<std::string>{"1:" + startLine, "s:300", "x:0"});
  r.add(std::vector<std::string>{"1:almost there\n", "x:3"});  // ends before its start line
  r.add(std::vector<std::string>{"L:70000", "F:4000000", "x:0"});
  ASSERT_TRUE(r.start());
  const std::string key = r.key();
  ASSERT_TRUE(ztest::sendLine(r.s, r.profiles[0]));
  ASSERT_EQ(ztest::readLine(r.s), "ready");
  ASSERT_EQ(ztest::readLine(r.s), "idle");
  EXPECT_FALSE(exists(r.keyFile()));
  EXPECT_TRUE(onlyTheWatchdog(r.s.Proc.Pid));

  ASSERT_TRUE(ztest::sendLine(r.s, r.profiles[1]));
  ASSERT_EQ(ztest::readLine(r.s), "idle");

  // After a line too long to take, the rest of the output is still read, so
  // a core that keeps writing is never stalled and ends by itself.
  ASSERT_TRUE(ztest::sendLine(r.s, r.profiles[2]));
  ASSERT_EQ(ztest::readLine(r.s), "idle");
  auto ev = r.eventLines();
  EXPECT_EQ(countOf(ev, "core-sigterm"), 0);  // none was signalled
  EXPECT_EQ(countOf(ev, "add " + key), 1);
  EXPECT_TRUE(ztest::finish(r.s));
}

// Each of these lines is a start line; the run reaches "ready".
TEST(Run, StartLineForms) {
  const std::vector<std::string> forms = {
      "2:" + startLine,                                           // on standard error
      "1:2026/01/01 00:00:00.123456 [Info] core: Xray 25.1.1 started   \n",  // trailing blanks
      "1:core: Xray 1.8.24 started\r\n",                          // carriage return
      "2:[Warning] core: Xray 1.8.24 started\t \r\n",
      "1:\t  core: Xray 1.8.24 started\xC2\xA0\n",               // other white space
      "1:" + startLine + startLine,                               // twice: one notice
      "1:" + std::string(65535 - 24, '.') + "core: Xray 1.2.3 started\n",  // longest line handled
  };
  rig r;
  for (const auto& f : forms) r.add(std::vector<std::string>{f});
  ASSERT_TRUE(r.start());
  for (std::size_t i = 0; i < forms.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(ztest::sendLine(r.s, r.profiles[i]));
    ASSERT_EQ(ztest::readLine(r.s), "ready");
    ASSERT_TRUE(ztest::sendLine(r.s, "stop"));
    ASSERT_EQ(ztest::readLine(r.s), "idle");
  }
  EXPECT_TRUE(ztest::finish(r.s));
}

// Near misses are not taken: "ready" comes only with the real line that the
// core writes after a pause.
TEST(Run, NearMissLinesIgnored) {
  const std::vector<std::string> steps = {
      "1:2026/01/01 00:00:00 [Warning] core: Xray 1.8.24 Started\n",
      "1:2026/01/01 00:00:00 [Warning] Xray 1.8.24 started\n",
      "2:core: Xray 1.8.24 started now\n",
      "1:core: xray 1.8.24 started\n",
      "1:core:Xray 1.8.24 started\n",
      "1:core: Xray 1.8.24 started.\n",
      "1:core: Xray 1.8.24 \n",
      "s:400",
      "1:" + startLine,
  };
  rig r;
  r.add(steps);
  ASSERT_TRUE(r.start());
  auto t0 = clk::now();
  ASSERT_TRUE(ztest::sendLine(r.s, r.profiles[0]));
  ASSERT_EQ(ztest::readLine(r.s), "ready");
  EXPECT_GE(secondsSince(t0), 0.4);
  ASSERT_TRUE(ztest::sendLine(r.s, "stop"));
  ASSERT_EQ(ztest::readLine(r.s), "idle");
  EXPECT_TRUE(ztest::finish(r.s));
}

TEST(Run, StopWhileAwaitingStart) {
  rig r;
  r.add(std::vector<std::string>{"s:60000", "1:" + startLine});
  ASSERT_TRUE(r.start());
  ASSERT_TRUE(ztest::sendLine(r.s, r.profiles[0]));
  ASSERT_TRUE(waitForFile(r.records[0], 10s)) << "the core's record: the core did not start";
  auto t0 = clk::now();
  ASSERT_TRUE(ztest::sendLine(r.s, "stop"));
  ASSERT_EQ(ztest::readLine(r.s), "idle");
  EXPECT_LT(secondsSince(t0), 3.0);  // SIGTERM ended it, no SIGKILL needed
  auto ev = r.eventLines();
  EXPECT_EQ(countOf(ev, "core-sigterm"), 1);
  EXPECT_EQ(publisher(ev), -1);  // the override was never attempted
  EXPECT_TRUE(onlyTheWatchdog(r.s.Proc.Pid));
  EXPECT_TRUE(ztest::finish(r.s));
}

// Without a start line (none at all, or one hidden behind a line over
// 65,535 bytes) the core gets SIGTERM 18 seconds after its start. One test
// each, so that they run side by side.
void expectStartLimit(const std::vector<std::string>& steps) {
  rig r;
  r.add(steps);
  ASSERT_TRUE(r.start());
  auto t0 = clk::now();
  ASSERT_TRUE(ztest::sendLine(r.s, r.profiles[0]));
  ASSERT_EQ(ztest::readLine(r.s, 40s), "idle");
  double took = secondsSince(t0);
  EXPECT_GE(took, 18.0);
  EXPECT_LT(took, 24.0);
  auto ev = r.eventLines();
  EXPECT_EQ(countOf(ev, "core-sigterm"), 1);
  EXPECT_EQ(publisher(ev), -1);
  EXPECT_TRUE(onlyTheWatchdog(r.s.Proc.Pid));
  EXPECT_TRUE(ztest::finish(r.s));
}

TEST(RunSlow, StartLimitWithoutStartLine) { expectStartLimit({"1:starting\n"}); }

TEST(RunSlow, StartLimitWhenLongLineHidesStartLine) { expectStartLimit({"L:65536", "1:\n" + startLine}); }

TEST(RunSlow, IgnoredSigtermGetsSigkillFourSecondsLater) {
  rig r;
  r.add(std::vector<std::string>{"T:ignore", "1:" + startLine});
  ASSERT_TRUE(r.start());
  ASSERT_TRUE(ztest::sendLine(r.s, r.profiles[0]));
  ASSERT_EQ(ztest::readLine(r.s), "ready");
  auto t0 = clk::now();
  ASSERT_TRUE(ztest::sendLine(r.s, "stop"));
  ASSERT_EQ(ztest::readLine(r.s, 20s), "idle");
  double took = secondsSince(t0);
  EXPECT_GE(took, 4.0);
  EXPECT_LT(took, 8.0);
  EXPECT_EQ(countOf(r.eventLines(), "core-sigterm"), 1);
  EXPECT_FALSE(exists(r.keyFile()));
  EXPECT_TRUE(onlyTheWatchdog(r.s.Proc.Pid));
  EXPECT_TRUE(ztest::finish(r.s));
}

// The confirmation schedule against a tool whose first queries fail.
TEST(Dns, ConfirmationSchedule) {
  struct kase {
    int fail, badExit;
    bool ready;
    int queries;
  };
  constexpr int all = broker::dnsQueries;
  for (const kase& k : {kase{3, 0, true, 4}, kase{0, 2, true, 3}, kase{all - 1, 0, true, all}, kase{all, 0, false, all},
                        kase{5, all - 5, false, all}}) {
    SCOPED_TRACE(::testing::Message() << "fail " << k.fail << " bad exit " << k.badExit);
    rig r;
    r.add(std::nullopt);
    ASSERT_TRUE(r.start({"ZAVLEN_TEST_SCUTIL_FAIL=" + std::to_string(k.fail),
                         "ZAVLEN_TEST_SCUTIL_BADEXIT=" + std::to_string(k.badExit)}));
    auto t0 = clk::now();
    ASSERT_TRUE(ztest::sendLine(r.s, r.profiles[0]));
    auto line = ztest::readLine(r.s);
    // Every unconfirmed query is followed by a pause.
    const int pauses = k.ready ? k.queries - 1 : k.queries;
    EXPECT_GE(secondsSince(t0), pauses * broker::dnsPauseMs / 1000.0);
    EXPECT_EQ(r.queries(), k.queries);
    if (k.ready) {
      ASSERT_EQ(line, "ready");
      EXPECT_TRUE(exists(r.keyFile()));
      ASSERT_TRUE(ztest::sendLine(r.s, "stop"));
      line = ztest::readLine(r.s);
    }
    ASSERT_EQ(line, "idle");
    EXPECT_FALSE(exists(r.keyFile()));
    EXPECT_EQ(countOf(r.eventLines(), "core-sigterm"), 1);
    EXPECT_TRUE(onlyTheWatchdog(r.s.Proc.Pid));
    EXPECT_TRUE(ztest::finish(r.s));
  }
}

// Stop or the core's end while the override is being confirmed (the first
// five queries fail here): the override is removed again and no "ready" is
// written. Stop ends the schedule at once; the core's end is noticed right
// after it.
TEST(Dns, StopOrCoreEndDuringConfirmation) {
  for (bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stop" : "core ends");
    rig r;
    if (stop) {
      r.add(std::nullopt);
    } else {
      r.add(std::vector<std::string>{"1:" + startLine, "s:100", "x:0"});
    }
    ASSERT_TRUE(r.start({"ZAVLEN_TEST_SCUTIL_FAIL=5"}));
    ASSERT_TRUE(ztest::sendLine(r.s, r.profiles[0]));
    ASSERT_TRUE(waitForFile(r.keyFile(), 10s)) << "the override was not published";  // not yet confirmed
    if (stop) {
      ASSERT_TRUE(ztest::sendLine(r.s, "stop"));
    }
    ASSERT_EQ(ztest::readLine(r.s), "idle");
    if (stop) {
      EXPECT_LT(r.queries(), 6);  // the schedule ended with the stop
    } else {
      EXPECT_EQ(r.queries(), 6);  // the schedule ran to its confirmation
    }
    EXPECT_FALSE(exists(r.keyFile()));
    auto ev = r.eventLines();
    EXPECT_EQ(countOf(ev, "core-sigterm"), stop ? 1 : 0);
    EXPECT_EQ(countOf(ev, "remove " + r.key()), 1);
    EXPECT_TRUE(onlyTheWatchdog(r.s.Proc.Pid));
    EXPECT_TRUE(ztest::finish(r.s));
  }
}

// A publishing tool that ends at once, and a broker built with a tool path
// where nothing lies: the run ends without "ready", and the core is ended.
TEST(Dns, ToolThatCannotPublishFailsTheRun) {
  struct kase {
    const char* name;
    std::vector<std::string> env;  // the broker's, beside the store
    const char* broker;            // another build of the broker, or none
  };
  const kase cases[] = {
      {"tool ending at once", {"ZAVLEN_TEST_SCUTIL_QUIT=1"}, nullptr},
      {"tool missing", {}, ZAVLEN_BROKER_NO_TOOL},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    rig r;
    if (k.broker != nullptr) {
      std::filesystem::remove(r.lay.Broker);
      std::filesystem::create_symlink(k.broker, r.lay.Broker);
    }
    r.add(std::nullopt);
    ASSERT_TRUE(r.start(k.env));
    ASSERT_TRUE(ztest::sendLine(r.s, r.profiles[0]));
    ASSERT_EQ(ztest::readLine(r.s), "idle");
    EXPECT_EQ(countOf(r.eventLines(), "core-sigterm"), 1);
    EXPECT_TRUE(onlyTheWatchdog(r.s.Proc.Pid));
    EXPECT_TRUE(ztest::finish(r.s));
  }
}

// The publishing tool holds the key for as long as its input is open, and
// only the broker holds that input: killing the broker removes the key. The
// watchdog holds the tool as it holds the core, so a tool that outlives the
// end of its input (and ignores SIGTERM) still ends, 4 s after the SIGTERM.
// (The stand-in's key is a file that a tool killed outright cannot remove;
// the real tool's temporary key goes with its process.)
TEST(Dns, KilledBrokerLeavesNoKey) {
  ztest::adoptOrphans();
  for (bool wedged : {false, true}) {
    SCOPED_TRACE(wedged ? "a tool that outlives its input" : "the tool");
    rig r;
    r.add(std::nullopt);
    ASSERT_TRUE(wedged ? r.start({"ZAVLEN_TEST_SCUTIL_HANG=publisher"}) : r.start());
    ASSERT_TRUE(ztest::sendLine(r.s, r.profiles[0]));
    ASSERT_EQ(ztest::readLine(r.s), "ready");
    ASSERT_TRUE(exists(r.keyFile()));
    pid_t pub = publisher(r.eventLines());
    auto core = recordValues(r.records[0], "pid");
    ASSERT_EQ(core.size(), 1u);
    ASSERT_GT(pub, 0);

    const auto t0 = clk::now();
    ::kill(r.s.Proc.Pid, SIGKILL);
    ASSERT_TRUE(ztest::waitExit(r.s.Proc, 10s)) << "the killed broker";
    if (wedged) {
      ASSERT_TRUE(r.awaitEvent("hang ", 10s)) << "the tool did not read the end of its input";
    }
    EXPECT_TRUE(waitGone(pub, 10s)) << "the publishing tool outlived its broker";
    const double took = secondsSince(t0);
    ::testing::Test::RecordProperty(wedged ? "wedged_tool_gone_s" : "tool_gone_s", std::to_string(took));
    if (wedged) {
      EXPECT_GE(took, 3.9);  // it ignored the SIGTERM
    } else {
      EXPECT_FALSE(exists(r.keyFile()));
      EXPECT_EQ(countOf(r.eventLines(), "remove " + r.key()), 1);
    }
    // The watchdog ends the core.
    const pid_t c = static_cast<pid_t>(std::stol(core[0]));
    EXPECT_TRUE(waitGone(c, 10s)) << "the core outlived the broker";
    ztest::collectIfChild(c);
    ztest::collectIfChild(pub);
  }
}

TEST(Verify, ReplacedOrUnrunnableCoreIsRefused) {
  rig r;
  r.add(std::nullopt);
  r.add(std::nullopt);
  r.add(std::nullopt);
  ASSERT_TRUE(r.start());
  ASSERT_TRUE(ztest::sendLine(r.s, r.profiles[0]));
  ASSERT_EQ(ztest::readLine(r.s), "ready");
  ASSERT_TRUE(ztest::sendLine(r.s, "stop"));
  ASSERT_EQ(ztest::readLine(r.s), "idle");

  // Replaced by a file that works the same but has other bytes.
  std::string bytes = ztest::readFile(r.lay.Xray);
  ztest::writeFile(r.lay.Xray + ".new", bytes + "x", 0755);
  std::filesystem::rename(r.lay.Xray + ".new", r.lay.Xray);
  ASSERT_TRUE(ztest::sendLine(r.s, r.profiles[1]));
  ASSERT_EQ(ztest::readLine(r.s), "idle");
  EXPECT_FALSE(exists(r.records[1]));

  // The right bytes, but not executable: it cannot be started.
  ztest::writeFile(r.lay.Xray + ".new", bytes, 0644);
  std::filesystem::rename(r.lay.Xray + ".new", r.lay.Xray);
  ASSERT_TRUE(ztest::sendLine(r.s, r.profiles[2]));
  ASSERT_EQ(ztest::readLine(r.s), "idle");
  EXPECT_FALSE(exists(r.records[2]));
  EXPECT_TRUE(onlyTheWatchdog(r.s.Proc.Pid));
  EXPECT_TRUE(ztest::finish(r.s));
}

// Replaces the core file by a fresh file of `size` bytes, all of them a hole.
void holeCore(const std::string& xray, off_t size) {
  std::filesystem::remove(xray);
  ztest::writeFile(xray, "", 0755);
  ASSERT_EQ(::truncate(xray.c_str(), size), 0);
}

void genuineCore(const std::string& xray) {
  std::filesystem::remove(xray);
  std::filesystem::copy_file(ztest::standinXray(), xray);
}

// A run of the profile reaches "ready", and "stop" ends it.
void readyThenStop(rig& r, std::size_t profile) {
  ASSERT_TRUE(ztest::sendLine(r.s, r.profiles[profile]));
  ASSERT_EQ(ztest::readLine(r.s), "ready");
  ASSERT_TRUE(ztest::sendLine(r.s, "stop"));
  ASSERT_EQ(ztest::readLine(r.s), "idle");
}

// Only a regular file of at most 1 GiB is hashed: a named pipe (whose open
// would wait for a writer), a link to an endless device, a file over the
// size end the run at once, and the broker goes on serving.
TEST(Verify, NonRegularOrOversizedCoreEndsTheRunAtOnce) {
  rig r;
  r.add(std::nullopt);
  ASSERT_TRUE(r.start());
  const std::string& xray = r.lay.Xray;
  const std::vector<std::function<void()>> cores = {
      [&] {
        std::filesystem::remove(xray);
        ASSERT_EQ(::mkfifo(xray.c_str(), 0755), 0);
      },
      [&] {
        std::filesystem::remove(xray);
        std::filesystem::create_symlink("/dev/zero", xray);
      },
      [&] { holeCore(xray, broker::maxCoreSize + 1); },
  };
  for (std::size_t i = 0; i < cores.size(); ++i) {
    SCOPED_TRACE(i);
    cores[i]();
    const long long before = charsRead(r.s.Proc.Pid);
    ASSERT_TRUE(ztest::sendLine(r.s, r.profiles[0]));
    ASSERT_EQ(ztest::readLine(r.s), "idle");
    EXPECT_LT(charsRead(r.s.Proc.Pid) - before, 1 << 16);  // nothing of it was read
    EXPECT_FALSE(exists(r.records[0]));
  }
  // A link to the genuine core is followed.
  std::filesystem::remove(xray);
  std::filesystem::copy_file(ztest::standinXray(), xray + ".real");
  std::filesystem::create_symlink(xray + ".real", xray);
  readyThenStop(r, 0);
  EXPECT_TRUE(ztest::finish(r.s));
}

// "stop", and the connection closing, end the hash of a large core file
// soon after it began: far less than a whole pass is read (a pass reads
// the file and its copy, twice its size).
TEST(Verify, StopOrClosedConnectionEndsTheHash) {
  for (bool closing : {false, true}) {
    SCOPED_TRACE(closing ? "connection closed" : "stop");
    rig r;
    r.add(std::nullopt);
    ASSERT_TRUE(r.start());
    holeCore(r.lay.Xray, broker::maxCoreSize);
    fileWatch reads = watchFile(r.lay.Xray, IN_ACCESS);
    const long long before = charsRead(r.s.Proc.Pid);
    ASSERT_TRUE(ztest::sendLine(r.s, r.profiles[0]));
    ASSERT_NE(nextEvent(reads, 10s), 0u) << "no read of the core file within 10 s: the hash did not begin";
    if (closing) {
      r.s.Conn.reset();
      ASSERT_TRUE(waitGone(r.s.Proc.Pid, 30s)) << "the broker did not end at the close";  // not yet collected
    } else {
      ASSERT_TRUE(ztest::sendLine(r.s, "stop"));
      ASSERT_EQ(ztest::readLine(r.s), "idle");
    }
    EXPECT_LT(charsRead(r.s.Proc.Pid) - before, broker::maxCoreSize);
    if (!closing) {
      // The broker goes on serving.
      genuineCore(r.lay.Xray);
      readyThenStop(r, 0);
    }
    EXPECT_TRUE(ztest::finish(r.s));
  }
}

// A core file on a file system that forbids execution is not started, as
// it could not be without the private copy; on one that allows it, it is.
// The broker runs in a mount namespace of its own, beside its core on a
// fresh file system.
TEST(Verify, CoreWhereExecutionIsForbiddenIsNotStarted) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  for (bool noexec : {false, true}) {
    SCOPED_TRACE(noexec ? "noexec" : "exec");
    rig r;
    r.add(std::nullopt);
    const std::string mnt = r.lay.Dir.Path + "/mnt";
    std::filesystem::create_directory(mnt);
    const std::string script = std::string("mount -t tmpfs -o ") + (noexec ? "noexec" : "exec") +
                               " tmpfs \"$1\" && ln -s \"$2\" \"$1/broker\" && cp \"$3\" \"$1/xray\" && "
                               "shift 3 && exec \"$@\"";
    ztest::startOptions o;
    o.Env = {"PATH=/usr/bin:/bin", "ZAVLEN_TEST_STORE=" + r.store.Path};
    o.Wrapper = {"/usr/bin/unshare", "-m",  "--propagation",     "private",           "/bin/sh",
                 "-c",               script, "sh", mnt, ztest::testBroker(), ztest::standinXray()};
    r.lay.Broker = mnt + "/broker";
    ASSERT_TRUE(ztest::startBroker(r.s, r.lay, ztest::listFor(r.profiles), o));
    if (noexec) {
      ASSERT_TRUE(ztest::sendLine(r.s, r.profiles[0]));
      ASSERT_EQ(ztest::readLine(r.s), "idle");
      EXPECT_FALSE(exists(r.records[0]));
    } else {
      readyThenStop(r, 0);
    }
    EXPECT_TRUE(ztest::finish(r.s));
  }
}

bool overwriteStart(const std::string& path, const std::string& bytes) {
  zguard::fd w(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  return w && ::pwrite(w.N, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
}

// Whoever may write the core file waits until the broker has read it, then
// overwrites its first bytes in place with a script header of the same
// length that would leave a marker if it ran as the core. Early (at the
// first read) or late (when the reading is over), it never runs: each
// attempt ends in "ready" from the genuine core or in "idle".
TEST(Verify, InPlaceRewriteAfterTheReadNeverRuns) {
  rig r;
  r.add(std::nullopt);
  ASSERT_TRUE(r.start());
  const std::string& xray = r.lay.Xray;
  const std::string genuine = ztest::readFile(xray);
  const std::string marker = r.store.Path + "/rewritten-ran";
  const std::string header = "#!/usr/bin/env -S sh -c 'touch " + marker + "'\n";
  const std::string original = genuine.substr(0, header.size());
  int ready = 0;
  for (int attempt = 0; attempt < 16; ++attempt) {
    SCOPED_TRACE(attempt);
    const bool early = attempt % 2 == 0;
    std::filesystem::remove(r.records[0]);
    fileWatch reads = watchFile(xray, IN_ACCESS | IN_CLOSE_NOWRITE);
    ASSERT_TRUE(ztest::sendLine(r.s, r.profiles[0]));
    for (;;) {
      std::uint32_t ev = nextEvent(reads, 10s);
      ASSERT_NE(ev, 0u) << "no read or close of the core file within 10 s";
      if ((ev & IN_CLOSE_NOWRITE) != 0 || (early && (ev & IN_ACCESS) != 0)) break;
      if ((ev & IN_ACCESS) != 0 && readToEnd(r.s.Proc.Pid, xray, static_cast<long long>(genuine.size()))) break;
    }
    // A file being executed cannot be written; then nothing was rewritten.
    overwriteStart(xray, header);
    auto line = ztest::readLine(r.s);
    ASSERT_TRUE(line) << "neither \"ready\" nor \"idle\": " << line.Why;
    if (*line == "ready") {
      ++ready;
      EXPECT_EQ(recordValues(r.records[0], "seals").size(), 1u);  // the genuine core ran
      ASSERT_TRUE(ztest::sendLine(r.s, "stop"));
      ASSERT_EQ(ztest::readLine(r.s), "idle");
    } else {
      EXPECT_EQ(*line, "idle");
    }
    EXPECT_FALSE(exists(marker));
    ASSERT_TRUE(overwriteStart(xray, original));
  }
  EXPECT_GT(ready, 0);
  EXPECT_TRUE(ztest::finish(r.s));
}

// Many runs through one broker leave nothing behind: no descriptor, no
// thread, no child. The one watchdog serves them all and holds nothing of
// an ended run once it takes the next: while a run is ready it holds its
// lifeline, the null device as 0, 1 and 2, and the pidfds of that run's
// core and publishing tool.
TEST(Soak, TwoHundredRuns) {
  rig r;
  r.add(std::nullopt);
  ASSERT_TRUE(r.start());
  const pid_t dog = watchdogOf(r.s.Proc.Pid);
  ASSERT_GT(dog, 0);
  int fds = -1, tasks = -1;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(ztest::sendLine(r.s, r.profiles[0]));
    ASSERT_EQ(ztest::readLine(r.s), "ready") << "run " << i;
    ASSERT_EQ(watchdogOf(r.s.Proc.Pid), dog) << "run " << i;
    ASSERT_EQ(openDescriptors(dog), 6) << "run " << i;
    ASSERT_TRUE(ztest::sendLine(r.s, "stop"));
    ASSERT_EQ(ztest::readLine(r.s), "idle") << "run " << i;
    ASSERT_TRUE(onlyTheWatchdog(r.s.Proc.Pid)) << "run " << i;
    if (i == 0) {
      fds = openDescriptors(r.s.Proc.Pid);
      tasks = threads(r.s.Proc.Pid);
    }
  }
  EXPECT_EQ(openDescriptors(r.s.Proc.Pid), fds);
  EXPECT_EQ(threads(r.s.Proc.Pid), tasks);
  EXPECT_EQ(countOf(r.eventLines(), "core-sigterm"), 200);
  EXPECT_TRUE(ztest::finish(r.s));
}

}  // namespace

namespace {

// While the core runs, nothing of its private copy is left but the image the
// core itself holds: the copy (a file in the private place, or a memory
// file) has gone, and so has the private place.
TEST(Run, PrivateCopyGoesOnceTheCoreHasStarted) {
  rig r;
  r.add(std::nullopt);
  ASSERT_TRUE(r.start());
  ASSERT_TRUE(ztest::sendLine(r.s, r.profiles[0]));
  ASSERT_EQ(ztest::readLine(r.s), "ready");
  ASSERT_TRUE(waitForFile(r.records[0], 10s)) << "the core wrote no record";
  // What the core runs, looked at now: the core's own record was made at
  // its start, which may come before the copy's removal.
  auto pid = recordValues(r.records[0], "pid");
  ASSERT_EQ(pid.size(), 1u);
  char link[4096];
  const ssize_t len = ::readlink(("/proc/" + pid[0] + "/exe").c_str(), link, sizeof link - 1);
  ASSERT_GT(len, 0) << "the core's image cannot be read";
  const std::string exe(link, static_cast<std::size_t>(len));
  const std::string deleted = " (deleted)";
  EXPECT_TRUE(exe.size() > deleted.size() && exe.substr(exe.size() - deleted.size()) == deleted) << exe;
  EXPECT_FALSE(exists(copyDirOf(r.s.Proc.Pid)));
  ASSERT_TRUE(ztest::sendLine(r.s, "stop"));
  ASSERT_EQ(ztest::readLine(r.s), "idle");
  EXPECT_TRUE(ztest::finish(r.s));
}

}  // namespace
