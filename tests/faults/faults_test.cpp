// Faults end to end through the real test broker and the stand-ins.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "digest.h"
#include "dns.h"
#include "io.h"
#include "rig.h"

namespace {

using namespace std::chrono_literals;
using namespace zrig;

// The core's process id from its record, once it has written it.
pid_t corePid(const std::string& record) {
  auto written = waitForFile(record, std::chrono::seconds(10));
  if (!written) {
    ADD_FAILURE() << "the core did not start: " << written.message();
    return -1;
  }
  auto v = recordValues(record, "pid");
  return v.empty() ? -1 : static_cast<pid_t>(std::stol(v[0]));
}

// After the broker has ended: no core of it and no key of it remain.
void nothingLeft(rig& r, pid_t core) {
  if (core > 0) {
    EXPECT_TRUE(waitGone(core, 10s)) << "the core outlived the broker";
  }
  EXPECT_FALSE(exists(r.keyFile())) << "the DNS override outlived the broker";
  // Every publishing tool has ended too.
  for (const auto& e : r.eventLines()) {
    if (e.rfind("publisher ", 0) == 0) {
      EXPECT_TRUE(waitGone(static_cast<pid_t>(std::stol(e.substr(10))), 10s)) << "a publishing tool outlived the broker";
    }
  }
}

// Where the controller goes away.
enum class stage { beforeLineOne, afterLineOne, midList, idle, awaitingStart, confirming, ready, stopping };

TEST(Faults, ControllerVanishesAtEveryStage) {
  const stage stages[] = {stage::beforeLineOne, stage::afterLineOne, stage::midList, stage::idle,
                          stage::awaitingStart, stage::confirming,   stage::ready,   stage::stopping};
  for (stage st : stages) {
    SCOPED_TRACE(static_cast<int>(st));
    rig r;
    std::optional<std::vector<std::string>> steps;
    if (st == stage::awaitingStart) steps = std::vector<std::string>{"s:3000", "1:" + startLine};
    if (st == stage::stopping) steps = std::vector<std::string>{"T:ignore", "1:" + startLine};
    r.add(steps);
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "ZAVLEN_TEST_STORE=" + r.store.Path};
    if (st == stage::confirming) env.push_back("ZAVLEN_TEST_SCUTIL_FAIL=8");
    const std::string list = ztest::listFor(r.profiles);

    ztest::startOptions o;
    o.Env = env;
    o.SendList = false;
    if (st == stage::beforeLineOne) {
      // Accept and close at once, without reading anything.
      r.s.Lis = ztest::listenLoopback();
      o.Argv = {std::to_string(r.s.Lis.Port), r.lay.Ticket, zdigest::digest(list)};
      std::vector<std::string> argv{r.lay.Broker};
      argv.insert(argv.end(), o.Argv.begin(), o.Argv.end());
      r.s.Proc = ztest::spawnProcess(argv, env, r.lay.Dir.Path);
      ASSERT_TRUE(ztest::acceptBroker(r.s));
      r.s.Conn.reset();
      ASSERT_TRUE(ztest::waitExit(r.s.Proc, 10s)) << "the broker after the close before line 1";
      EXPECT_TRUE(ztest::quietSuccess(r.s.Proc));
      continue;
    }
    ASSERT_TRUE(ztest::startBroker(r.s, r.lay, list, o));
    pid_t core = -1;
    if (st == stage::midList) {
      ASSERT_TRUE(ztest::sendRaw(r.s, list.substr(0, list.size() / 2)));
    } else if (st != stage::afterLineOne) {
      ASSERT_TRUE(ztest::sendLine(r.s, list));
      if (st != stage::idle) {
        ASSERT_TRUE(ztest::sendLine(r.s, r.profiles[0]));
        core = corePid(r.records[0]);
        // Gone while the override is published but not yet confirmed.
        if (st == stage::confirming) {
          ASSERT_TRUE(waitForFile(r.keyFile(), 10s)) << "the override was not published";
        }
        if (st == stage::ready || st == stage::stopping) {
          ASSERT_EQ(ztest::readLine(r.s), "ready");
        }
        if (st == stage::stopping) {
          ASSERT_TRUE(ztest::sendLine(r.s, "stop"));
        }
      }
    }
    auto gone = std::chrono::steady_clock::now();
    EXPECT_TRUE(ztest::finish(r.s, 30s));
    nothingLeft(r, core);
    // A core that ignores SIGTERM still ends 4 s after it; nothing waits longer.
    EXPECT_LT(secondsSince(gone), st == stage::stopping || st == stage::awaitingStart ? 8.0 : 4.0);
  }
}

TEST(Faults, GarbageLineOfFourMebibytes) {
  for (bool running : {false, true}) {
    rig r;
    r.add(std::nullopt);
    ASSERT_TRUE(r.start());
    pid_t core = -1;
    if (running) {
      ztest::sendLine(r.s, r.profiles[0]);
      ASSERT_EQ(ztest::readLine(r.s), "ready");
      core = corePid(r.records[0]);
    }
    std::string garbage(4u << 20, '\0');
    for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 7919) % 251 + 1);
    for (auto& c : garbage)
      if (c == '\n') c = 'x';
    ztest::sendRaw(r.s, garbage);
    EXPECT_TRUE(ztest::closesQuietly(r.s, 20s)) << running;
    EXPECT_TRUE(ztest::finish(r.s));
    nothingLeft(r, core);
  }
}

TEST(Faults, ThousandsOfRapidStops) {
  rig r;
  r.add(std::nullopt);
  ASSERT_TRUE(r.start());
  std::string stops;
  for (int i = 0; i < 5000; ++i) stops += "stop\n";
  // In the idle state all are ignored.
  ztest::sendRaw(r.s, stops);
  ztest::sendLine(r.s, r.profiles[0]);
  ASSERT_EQ(ztest::readLine(r.s), "ready");
  // While running: the first ends the run, the rest meet the idle state.
  ztest::sendRaw(r.s, stops);
  ASSERT_EQ(ztest::readLine(r.s), "idle");
  ztest::sendLine(r.s, r.profiles[0]);
  ASSERT_EQ(ztest::readLine(r.s), "ready");
  ztest::sendLine(r.s, "stop");
  ASSERT_EQ(ztest::readLine(r.s), "idle");
  EXPECT_TRUE(ztest::finish(r.s));
  nothingLeft(r, -1);
}

TEST(Faults, FewDescriptorsWhileARunStarts) {
  // With too few descriptors something in the run cannot be opened: the run
  // ends without "ready" (or the broker cannot even connect); with enough it
  // runs. Never a crash, a hang or anything left behind. The hard limit is
  // lowered too, and the broker may not raise it: it runs without the
  // capability to (which root has, and uses to raise a lowered hard limit).
  bool sawFailure = false, sawReady = false;
  for (int limit = 4; limit <= 20; ++limit) {
    SCOPED_TRACE(limit);
    rig r;
    r.add(std::nullopt);
    ztest::startOptions o;
    o.Env = {"PATH=/usr/bin:/bin", "ZAVLEN_TEST_STORE=" + r.store.Path};
    o.Wrapper = {"/usr/bin/setpriv", "--bounding-set=-sys_resource", "/usr/bin/prlimit",
                 "--nofile=" + std::to_string(limit) + ":" + std::to_string(limit)};
    if (!ztest::startBroker(r.s, r.lay, ztest::listFor(r.profiles), o)) {
      sawFailure = true;
      EXPECT_TRUE(ztest::finish(r.s)) << ztest::readFile(r.s.Proc.ErrPath);
      continue;
    }
    ztest::sendLine(r.s, r.profiles[0]);
    auto answer = ztest::readLine(r.s);
    if (answer == "ready") {
      sawReady = true;
      ztest::sendLine(r.s, "stop");
      ASSERT_EQ(ztest::readLine(r.s), "idle");
    } else {
      sawFailure = true;
      EXPECT_TRUE(!answer || *answer == "idle") << *answer;
    }
    EXPECT_TRUE(ztest::finish(r.s)) << ztest::readFile(r.s.Proc.ErrPath);
    nothingLeft(r, -1);
  }
  EXPECT_TRUE(sawFailure);
  EXPECT_TRUE(sawReady);
}

}  // namespace

namespace {

TEST(Faults, CoreClosesItsInputAtOnce) {
  // The core stops reading at once while most of the profile is still to be
  // fed: the feeding fails quietly and the run goes on.
  rig r;
  std::string standin = "\"standin\":{\"closeInput\":true,\"record\":" + jsonQuote(r.store.Path + "/record.0") +
                        ",\"events\":" + jsonQuote(r.events()) + "}";
  std::string profile = "{" + standin + "," + ztest::profileWith("\"pad\":\"" + std::string(900000, 'p') + "\"").substr(1);
  r.profiles.push_back(profile);
  r.records.push_back(r.store.Path + "/record.0");
  ASSERT_TRUE(r.start());
  ztest::sendLine(r.s, profile);
  ASSERT_EQ(ztest::readLine(r.s), "ready");
  pid_t core = corePid(r.records[0]);
  // It saw only the beginning.
  EXPECT_LT(ztest::readFile(r.records[0] + ".stdin").size(), profile.size());
  ztest::sendLine(r.s, "stop");
  ASSERT_EQ(ztest::readLine(r.s), "idle");
  EXPECT_TRUE(ztest::finish(r.s));
  nothingLeft(r, core);
}

TEST(Faults, HangingQueriesAreKilledAndTheRunFails) {
  rig r;
  r.add(std::nullopt);
  ASSERT_TRUE(r.start({"ZAVLEN_TEST_SCUTIL_HANG=query"}));
  ztest::sendLine(r.s, r.profiles[0]);
  pid_t core = corePid(r.records[0]);
  // Every query, each killed after its limit, then the run ends unready.
  ASSERT_EQ(ztest::readLine(r.s, 60s), "idle");
  auto ev = r.eventLines();
  int hung = 0;
  for (const auto& e : ev) {
    if (e.rfind("hang ", 0) != 0) continue;
    ++hung;
    EXPECT_TRUE(waitGone(static_cast<pid_t>(std::stol(e.substr(5))), 1s)) << "a query outlived its limit";
  }
  EXPECT_EQ(hung, broker::dnsQueries);
  EXPECT_TRUE(waitGone(core, 10s));
  EXPECT_TRUE(onlyTheWatchdog(r.s.Proc.Pid));
  EXPECT_TRUE(ztest::finish(r.s));
  nothingLeft(r, core);
}

TEST(Faults, PublisherThatDoesNotEndIsKilled) {
  rig r;
  r.add(std::nullopt);
  ASSERT_TRUE(r.start({"ZAVLEN_TEST_SCUTIL_HANG=publisher"}));
  ztest::sendLine(r.s, r.profiles[0]);
  ASSERT_EQ(ztest::readLine(r.s), "ready");
  auto stopped = std::chrono::steady_clock::now();
  ztest::sendLine(r.s, "stop");
  ASSERT_EQ(ztest::readLine(r.s, 30s), "idle");
  // Four seconds for the tool to end by itself, then it is killed.
  EXPECT_GE(secondsSince(stopped), 3.9);
  EXPECT_TRUE(onlyTheWatchdog(r.s.Proc.Pid));
  EXPECT_TRUE(ztest::finish(r.s));
}

}  // namespace

// ---- the broker's end, however it comes --------------------------------

namespace {

long countOf(const std::vector<std::string>& ev, const std::string& e) {
  return std::count(ev.begin(), ev.end(), e);
}

// The watchdog holds the lifeline (3), the null device as 0, 1 and 2, and a
// pidfd for each process it holds (a ready run: the core and the publishing
// tool), and none of the broker's signal state: it
// blocks nothing and ignores exactly SIGPIPE and the signals that a terminal
// or a kill of the process group can bring. (Of the numbers above 31, which
// the C library keeps for itself, nothing is expected.)
void expectCleanWatchdog(pid_t dog, int held) {
  ASSERT_GT(dog, 0);
  const std::string dir = "/proc/" + std::to_string(dog) + "/fd";
  int count = 0, pidfds = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    ++count;
    const int n = std::stoi(e.path().filename().string());
    const std::string target = std::filesystem::read_symlink(e.path()).string();
    if (n < 3) {
      EXPECT_EQ(target, "/dev/null") << n;
    } else if (n == 3) {
      EXPECT_EQ(target.rfind("socket:[", 0), 0u) << target;
    } else {
      EXPECT_EQ(target, "anon_inode:[pidfd]") << n;
      ++pidfds;
    }
  }
  EXPECT_EQ(count, 4 + held);
  EXPECT_EQ(pidfds, held);
  EXPECT_EQ(statusLine(dog, "SigBlk"), "0000000000000000");
  unsigned long long expected = 0;
  for (int sig : {SIGPIPE, SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU}) expected |= 1ULL << (sig - 1);
  const auto ignored = std::stoull(statusLine(dog, "SigIgn"), nullptr, 16) & 0x7fffffffULL;
  EXPECT_EQ(ignored, expected);
}

TEST(Lifetime, QuitSignalsWhileReadyEndLikeAClosedConnection) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(sig);
    rig r;
    r.add(std::nullopt);
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(ztest::sendLine(r.s, r.profiles[0]));
    ASSERT_EQ(ztest::readLine(r.s), "ready");
    const auto started = childrenOf(r.s.Proc.Pid);
    EXPECT_EQ(started.size(), 3u);  // the core, its watchdog, the publishing tool
    expectCleanWatchdog(watchdogOf(r.s.Proc.Pid), 2);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(r.s.Proc.Pid, sig), 0);
    EXPECT_TRUE(ztest::closesQuietly(r.s)) << "something was written after the signal";
    ASSERT_TRUE(ztest::waitExit(r.s.Proc, 10s));
    EXPECT_LT(secondsSince(t0), 4.0);  // no SIGKILL grace was needed
    EXPECT_TRUE(ztest::quietSuccess(r.s.Proc));
    // It ended after everything it had started: nothing is left to wait for.
    for (pid_t p : started) EXPECT_TRUE(waitGone(p, 0ms)) << p;
    EXPECT_FALSE(exists(r.keyFile()));
    auto ev = r.eventLines();
    EXPECT_EQ(countOf(ev, "core-sigterm"), 1);
    EXPECT_EQ(countOf(ev, "remove " + r.key()), 1);
  }
}

// Before the profile phase there is nothing to stop: a quit signal ends the
// handshake at once rather than at its 12 s deadline.
TEST(Lifetime, QuitSignalDuringHandshake) {
  for (bool halfList : {false, true}) {
    SCOPED_TRACE(halfList);
    rig r;
    r.add(std::nullopt);
    const std::string list = ztest::listFor(r.profiles);
    ztest::startOptions o;
    o.Env = {"PATH=/usr/bin:/bin", "ZAVLEN_TEST_STORE=" + r.store.Path};
    o.SendList = false;
    ASSERT_TRUE(ztest::startBroker(r.s, r.lay, list, o));
    if (halfList) ztest::sendRaw(r.s, list.substr(0, list.size() / 2));
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(r.s.Proc.Pid, SIGTERM), 0);
    EXPECT_TRUE(ztest::closesQuietly(r.s, 20s));
    ASSERT_TRUE(ztest::waitExit(r.s.Proc, 20s));
    EXPECT_LT(secondsSince(t0), 6.0);
    EXPECT_TRUE(ztest::quietSuccess(r.s.Proc));
  }
}

// A quit signal while the connection attempt hangs (the controller's accept
// queue is full, so the attempt would only give up after 3 s) ends the
// broker at once. The broker closes the ticket file right before it
// connects; that close is the moment to send the signal.
TEST(Lifetime, QuitSignalDuringConnect) {
  rig r;
  r.add(std::nullopt);
  const std::string list = ztest::listFor(r.profiles);
  zguard::fd lis(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(lis.N, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lis.N, 0), 0);
  ASSERT_EQ(::getsockname(lis.N, reinterpret_cast<sockaddr*>(&a), &len), 0);
  zguard::fd filler(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(filler.N, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  zguard::fd watch(::inotify_init1(IN_CLOEXEC));
  ASSERT_GE(::inotify_add_watch(watch.N, r.lay.Ticket.c_str(), IN_CLOSE_NOWRITE), 0);
  r.s.Proc = ztest::spawnProcess({r.lay.Broker, std::to_string(ntohs(a.sin_port)), r.lay.Ticket, zdigest::digest(list)},
                                 {"PATH=/usr/bin:/bin", "ZAVLEN_TEST_STORE=" + r.store.Path}, r.lay.Dir.Path);
  const auto ticketDeadline = zio::clock::now() + std::chrono::seconds(10);
  ASSERT_TRUE(zio::readyBefore(watch.N, POLLIN, ticketDeadline)) << "the broker did not close its ticket within 10 s";
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(r.s.Proc.Pid, SIGTERM), 0);
  ASSERT_TRUE(ztest::waitExit(r.s.Proc, 10s));
  EXPECT_LT(secondsSince(t0), 2.5);  // not the 3 s of the connect timeout
  EXPECT_TRUE(ztest::quietSuccess(r.s.Proc));
}

// Started with every signal ignored and blocked, or just SIGCHLD ignored (a
// launcher may leave either): the broker resets them, its children are its
// own to collect, and runs, quit signals and the watchdog work as usual.
TEST(Lifetime, StartedWithOddSignalState) {
  const std::vector<std::vector<std::string>> wrappers = {
      {"/usr/bin/env", "--ignore-signal=CHLD"},
      {"/usr/bin/env", "--ignore-signal", "--block-signal"},
  };
  for (const auto& w : wrappers) {
    SCOPED_TRACE(w.back());
    rig r;
    r.add(std::nullopt);
    r.add(std::nullopt);
    ASSERT_TRUE(r.start({}, w));
    ASSERT_TRUE(ztest::sendLine(r.s, r.profiles[0]));
    ASSERT_EQ(ztest::readLine(r.s), "ready");
    // The queries were collected and judged: one of the first confirmed.
    EXPECT_LT(r.queries(), broker::dnsQueries);
    EXPECT_TRUE(recordValues(r.records[0], "ignored").empty());
    EXPECT_TRUE(recordValues(r.records[0], "blocked").empty());
    ASSERT_TRUE(ztest::sendLine(r.s, "stop"));
    ASSERT_EQ(ztest::readLine(r.s), "idle");
    EXPECT_TRUE(onlyTheWatchdog(r.s.Proc.Pid));
    EXPECT_EQ(countOf(r.eventLines(), "core-sigterm"), 1);

    ASSERT_TRUE(ztest::sendLine(r.s, r.profiles[1]));
    ASSERT_EQ(ztest::readLine(r.s), "ready");
    expectCleanWatchdog(watchdogOf(r.s.Proc.Pid), 2);
    const auto started = childrenOf(r.s.Proc.Pid);
    ASSERT_EQ(::kill(r.s.Proc.Pid, SIGTERM), 0);
    EXPECT_TRUE(ztest::closesQuietly(r.s));
    ASSERT_TRUE(ztest::waitExit(r.s.Proc, 10s));
    EXPECT_TRUE(ztest::quietSuccess(r.s.Proc));
    for (pid_t p : started) EXPECT_TRUE(waitGone(p, 0ms)) << p;
    EXPECT_FALSE(exists(r.keyFile()));
  }
}

// Killed outright (SIGKILL), the broker can do nothing; its watchdog ends
// the core: SIGTERM at once, SIGKILL 4 s later. Everything else the broker
// started ends as well.
struct killCase {
  std::vector<std::string> steps;        // the core's
  bool ready = true;                     // killed once "ready" came, or before
  double atLeast = 0.0, below = 3.0;     // seconds from the kill to the core's end
  std::function<void(rig&)> before = {}; // right before the kill
  bool ownGroup = false;                 // the broker leads a process group
  bool keyGone = true;                   // the stand-in tool removed its key
};

void killedBroker(const killCase& k) {
  ztest::adoptOrphans();  // the orphans come here, where they can be collected
  rig r;
  r.ownGroup = k.ownGroup;
  r.add(k.steps);
  ASSERT_TRUE(r.start());
  ASSERT_TRUE(ztest::sendLine(r.s, r.profiles[0]));
  if (k.ready) {
    ASSERT_EQ(ztest::readLine(r.s), "ready");
  }
  pid_t core = corePid(r.records[0]);
  ASSERT_GT(core, 0);
  const pid_t dog = watchdogOf(r.s.Proc.Pid);
  ASSERT_GT(dog, 0);
  const auto started = childrenOf(r.s.Proc.Pid);
  if (k.before) k.before(r);
  if (::testing::Test::HasFatalFailure()) return;

  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(r.s.Proc.Pid, SIGKILL), 0);
  ASSERT_TRUE(ztest::waitExit(r.s.Proc, 10s)) << "the killed broker";
  EXPECT_TRUE(waitGone(core, 20s)) << "the core outlived its broker";
  const double took = secondsSince(t0);
  ::testing::Test::RecordProperty("core_gone_s", std::to_string(took));
  EXPECT_GE(took, k.atLeast);
  EXPECT_LT(took, k.below);
  EXPECT_EQ(countOf(r.eventLines(), "core-sigterm"), 1);  // asked first
  // What a signal to the group stopped goes on, and takes what is pending.
  if (k.ownGroup) ::kill(-r.s.Proc.Pid, SIGCONT);
  for (pid_t p : started) {
    EXPECT_TRUE(waitGone(p, 10s)) << p;
    ztest::collectIfChild(p);
  }
  if (k.keyGone) {
    EXPECT_FALSE(exists(r.keyFile()));
  }
}

TEST(LifetimeSlow, KilledBrokerWhileReady) { killedBroker({.steps = {"1:" + startLine}}); }

TEST(LifetimeSlow, KilledBrokerWhileAwaitingTheStartLine) {
  killedBroker({.steps = {"s:60000", "1:" + startLine}, .ready = false});
}

TEST(LifetimeSlow, KilledBrokerWithACoreIgnoringSigterm) {
  killedBroker({.steps = {"T:ignore", "1:" + startLine}, .atLeast = 3.9, .below = 9.0});
}

// What a terminal's keys and hangup, or a kill of the whole process group,
// bring to the broker's group leaves the watchdog running: Ctrl-Z stops the
// broker (which then takes nothing of what follows), the interrupt, quit and
// hangup signals stay pending in it, and once it is killed its watchdog still
// ends the core at once. The core here ignores all four, as a core may. (The
// stand-in tool dies of them too, and cannot remove its key then the way the
// real tool's temporary key goes with its process.)
TEST(Lifetime, WatchdogOutlastsSignalsToTheProcessGroup) {
  std::vector<std::string> steps;
  for (int sig : {SIGTSTP, SIGINT, SIGQUIT, SIGHUP}) steps.push_back("I:" + std::to_string(sig));
  steps.push_back("1:" + startLine);
  auto signalGroup = [](rig& r) {
    const pid_t group = r.s.Proc.Pid;
    const pid_t dog = watchdogOf(group);
    ASSERT_EQ(::kill(-group, SIGTSTP), 0);
    ASSERT_TRUE(ztest::waitStopped(group, 10s)) << "the broker after SIGTSTP to its group";
    for (int sig : {SIGINT, SIGQUIT, SIGHUP}) ASSERT_EQ(::kill(-group, sig), 0);
    // An ignored signal is dropped as it is sent: nothing woke the watchdog.
    EXPECT_EQ(statusLine(dog, "State").substr(0, 1), "S");
    EXPECT_FALSE(waitGone(dog, 0ms));
  };
  killedBroker({.steps = steps, .before = signalGroup, .ownGroup = true, .keyGone = false});
}

// The minor faults of the children that the process has collected so far
// (cminflt): it grows with every child that ran and was collected.
long long collectedChildFaults(pid_t pid) {
  const std::string stat = ztest::readFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 11; ++i) in >> field;
  return std::stoll(field);
}

// A broker whose watchdog has gone starts no core any more (nor anything
// else): every profile is answered with "idle" alone, and the broker still
// ends as usual and collects its watchdog.
TEST(Lifetime, NoCoreRunsWithoutTheWatchdog) {
  ztest::adoptOrphans();
  rig r;
  r.add(std::nullopt);
  r.add(std::nullopt);
  ASSERT_TRUE(r.start());
  // Its state is looked at once it has answered for a run (the quit-signal
  // tests): before that, it may still be setting itself apart.
  const pid_t dog = watchdogOf(r.s.Proc.Pid);
  ASSERT_GT(dog, 0);
  ASSERT_EQ(::kill(dog, SIGKILL), 0);
  ASSERT_TRUE(waitGone(dog, 10s)) << "the killed watchdog";
  const long long faults = collectedChildFaults(r.s.Proc.Pid);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(ztest::sendLine(r.s, r.profiles[i]));
    ASSERT_EQ(ztest::readLine(r.s), "idle");
    EXPECT_FALSE(exists(r.records[i])) << "a core ran";
    EXPECT_EQ(childrenOf(r.s.Proc.Pid), std::vector<pid_t>{dog});
    EXPECT_EQ(collectedChildFaults(r.s.Proc.Pid), faults) << "a child was started";
  }
  EXPECT_EQ(countOf(r.eventLines(), "core-sigterm"), 0);
  EXPECT_TRUE(ztest::finish(r.s));
  int st = 0;
  EXPECT_EQ(::waitpid(dog, &st, WNOHANG), -1) << "the broker left its watchdog uncollected";
}

// However the broker ends by itself, the closed connection or a quit signal,
// it ends and collects its watchdog first: nothing of it is left.
TEST(Lifetime, WatchdogIsCollectedAtTheEnd) {
  for (bool signalled : {false, true}) {
    SCOPED_TRACE(signalled ? "SIGTERM" : "connection closed");
    ztest::adoptOrphans();
    rig r;
    r.add(std::nullopt);
    ASSERT_TRUE(r.start());
    const pid_t dog = watchdogOf(r.s.Proc.Pid);
    ASSERT_GT(dog, 0);
    ASSERT_TRUE(ztest::sendLine(r.s, r.profiles[0]));
    ASSERT_EQ(ztest::readLine(r.s), "ready");
    if (signalled) {
      ASSERT_EQ(::kill(r.s.Proc.Pid, SIGTERM), 0);
      EXPECT_TRUE(ztest::closesQuietly(r.s));
    } else {
      ASSERT_TRUE(ztest::sendLine(r.s, "stop"));
      ASSERT_EQ(ztest::readLine(r.s), "idle");
    }
    EXPECT_TRUE(ztest::finish(r.s));
    int st = 0;
    EXPECT_EQ(::waitpid(dog, &st, WNOHANG), -1) << "the broker left its watchdog uncollected";
    EXPECT_EQ(errno, ECHILD);
    EXPECT_TRUE(waitGone(dog, 0ms));
  }
}

// A process the core leaves behind with its output open cannot hold the
// run: the core's exit is collected from its exit notifier, the rest of the
// output is read for a short while and then closed.
TEST(Lifetime, GrandchildHoldingTheOutputCannotHoldTheRun) {
  ztest::adoptOrphans();
  rig r;
  const std::string left[2] = {r.store.Path + "/left.0", r.store.Path + "/left.1"};
  r.add(std::vector<std::string>{"G:" + left[0], "1:" + startLine});                // ended by "stop"
  r.add(std::vector<std::string>{"G:" + left[1], "1:" + startLine, "s:500", "x:0"});  // ends by itself
  r.add(std::nullopt);
  ASSERT_TRUE(r.start());

  ASSERT_TRUE(ztest::sendLine(r.s, r.profiles[0]));
  ASSERT_EQ(ztest::readLine(r.s), "ready");
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(ztest::sendLine(r.s, "stop"));
  ASSERT_EQ(ztest::readLine(r.s, 20s), "idle");
  EXPECT_LT(secondsSince(t0), 6.0);

  ASSERT_TRUE(ztest::sendLine(r.s, r.profiles[1]));
  ASSERT_EQ(ztest::readLine(r.s), "ready");
  t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(ztest::readLine(r.s, 20s), "idle");
  EXPECT_LT(secondsSince(t0), 6.0);

  // The broker stays usable.
  ASSERT_TRUE(ztest::sendLine(r.s, r.profiles[2]));
  ASSERT_EQ(ztest::readLine(r.s), "ready");
  ASSERT_TRUE(ztest::sendLine(r.s, "stop"));
  ASSERT_EQ(ztest::readLine(r.s), "idle");
  EXPECT_TRUE(onlyTheWatchdog(r.s.Proc.Pid));
  EXPECT_TRUE(ztest::finish(r.s));

  // The ones left behind were in the core's group, which was killed before
  // the core was collected.
  for (const auto& f : left) {
    ASSERT_TRUE(waitForFile(f, 10s)) << "the process the core left behind did not say who it is";
    pid_t p = static_cast<pid_t>(std::stol(ztest::readFile(f)));
    EXPECT_TRUE(waitGone(p, 1s)) << "a process the core left behind outlived its run";
    ::kill(p, SIGKILL);
    ztest::collectIfChild(p);
  }
}

}  // namespace

// ---- every way out prompt, nothing of a run left --------------------------

namespace {

// How the run is ended from outside.
enum class wayOut { stop, sigterm, closed };

const char* wayOutName(wayOut w) {
  switch (w) {
    case wayOut::stop: return "stop";
    case wayOut::sigterm: return "SIGTERM";
    case wayOut::closed: return "connection closed";
  }
  return "";
}

// Ends the run (or the broker) the given way; the seconds until "idle" (stop)
// or until the broker has ended.
double endTheRun(rig& r, wayOut w) {
  const auto t0 = std::chrono::steady_clock::now();
  switch (w) {
    case wayOut::stop:
      EXPECT_TRUE(ztest::sendLine(r.s, "stop"));
      EXPECT_EQ(ztest::readLine(r.s, 20s), "idle") << "no idle after stop";
      break;
    case wayOut::sigterm:
      EXPECT_EQ(::kill(r.s.Proc.Pid, SIGTERM), 0);
      EXPECT_TRUE(ztest::closesQuietly(r.s, 20s)) << "something was written after SIGTERM";
      EXPECT_TRUE(ztest::waitExit(r.s.Proc, 20s)) << "the broker did not end after SIGTERM";
      break;
    case wayOut::closed:
      r.s.Conn.reset();
      EXPECT_TRUE(ztest::waitExit(r.s.Proc, 20s)) << "the broker did not end with its connection";
      break;
  }
  return secondsSince(t0);
}

// A confirmation query that never answers: stop, SIGTERM and the closed
// connection each end the run at once, the query in flight killed and
// collected and the override removed, rather than after the query's limit.
TEST(Lifetime, WayOutDuringAHangingConfirmation) {
  for (wayOut w : {wayOut::stop, wayOut::sigterm, wayOut::closed}) {
    SCOPED_TRACE(wayOutName(w));
    rig r;
    r.add(std::nullopt);
    ASSERT_TRUE(r.start({"ZAVLEN_TEST_SCUTIL_HANG=query"}));
    ASSERT_TRUE(ztest::sendLine(r.s, r.profiles[0]));
    const pid_t core = corePid(r.records[0]);
    const auto hung = r.awaitEvent("hang ", 10s);
    ASSERT_TRUE(hung) << "no confirmation query began";
    const pid_t query = static_cast<pid_t>(std::stol(hung->substr(5)));
    const double took = endTheRun(r, w);
    ::testing::Test::RecordProperty(std::string("took_s_") + (w == wayOut::stop ? "stop" : w == wayOut::sigterm ? "sigterm" : "closed"),
                                    std::to_string(took));
    EXPECT_LT(took, 0.5);
    EXPECT_TRUE(waitGone(query, 0ms)) << "the query in flight outlived the run";
    if (w == wayOut::stop) {
      EXPECT_TRUE(onlyTheWatchdog(r.s.Proc.Pid));
      EXPECT_TRUE(ztest::finish(r.s));
    } else {
      EXPECT_TRUE(ztest::quietSuccess(r.s.Proc));
    }
    const auto ev = r.eventLines();
    EXPECT_EQ(countOf(ev, "remove " + r.key()), 1);
    EXPECT_EQ(countOf(ev, "core-sigterm"), 1);
    EXPECT_EQ(std::count_if(ev.begin(), ev.end(), [](const std::string& e) { return e.rfind("hang ", 0) == 0; }), 1);
    nothingLeft(r, core);
  }
}

// The core leaves a child behind that ignores SIGTERM, holds nothing of the
// run and would run on: the core leads its own process group, and what it
// leaves there is killed before the core is collected ("stop") or by the
// watchdog once the core has ended (the broker killed).
TEST(Lifetime, NothingTheCoreStartedOutlivesTheRun) {
  ztest::adoptOrphans();  // so that what is left can be waited for and collected
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "broker killed" : "stop");
    rig r;
    const std::string left = r.store.Path + "/left";
    r.add(std::vector<std::string>{"D:" + left, "1:" + startLine});
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(ztest::sendLine(r.s, r.profiles[0]));
    ASSERT_EQ(ztest::readLine(r.s), "ready");
    const pid_t core = corePid(r.records[0]);
    ASSERT_TRUE(waitForFile(left, 10s)) << "the core's child did not start";
    const pid_t child = static_cast<pid_t>(std::stol(ztest::readFile(left)));
    ASSERT_EQ(::getpgid(child), core) << "the core's child is not in the core's group";
    const auto t0 = std::chrono::steady_clock::now();
    if (killed) {
      ASSERT_EQ(::kill(r.s.Proc.Pid, SIGKILL), 0);
      ASSERT_TRUE(ztest::waitExit(r.s.Proc, 10s));
    } else {
      ASSERT_TRUE(ztest::sendLine(r.s, "stop"));
      ASSERT_EQ(ztest::readLine(r.s), "idle");
    }
    EXPECT_TRUE(waitGone(child, killed ? 3s : 1s)) << "the core's child outlived the run";
    ::testing::Test::RecordProperty(killed ? "child_gone_after_kill_s" : "child_gone_after_stop_s",
                                    std::to_string(secondsSince(t0)));
    EXPECT_TRUE(waitGone(core, 10s));
    ztest::collectIfChild(child);
    ztest::collectIfChild(core);
    if (!killed) {
      EXPECT_TRUE(onlyTheWatchdog(r.s.Proc.Pid));
      EXPECT_TRUE(ztest::finish(r.s));
    }
  }
}

}  // namespace

namespace {

// Brings up the loopback interface of the network namespace this thread is
// in.
bool loopbackUp() {
  zguard::fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (!s || ::ioctl(s.N, SIOCGIFFLAGS, &ifr) != 0) return false;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  return ::ioctl(s.N, SIOCSIFFLAGS, &ifr) == 0;
}

bool writeSetting(const std::string& path, const std::string& value) {
  zguard::fd f(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  return f && ::write(f.N, value.data(), value.size()) == static_cast<ssize_t>(value.size());
}

// True when one of the process's tasks is blocked in a send.
bool blockedInSend(pid_t pid) {
  const std::string sendto = std::to_string(SYS_sendto) + " ";
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    if (ztest::readFile(t.path().string() + "/syscall").rfind(sendto, 0) == 0) return true;
  return false;
}

// An "idle" that cannot be written because the controller never reads and
// the socket is full must not hold a quit signal: the signal task shuts the
// write side as well, and the blocked write fails. The test runs in a
// network namespace of its own, whose socket buffers are the smallest, and
// sends a profile and "stop", again and again (each pair is answered by
// "idle", after "ready" if the core was quicker than the "stop"), until the
// broker takes no more.
TEST(Lifetime, QuitSignalWhileIdleIsStuckOnAFullSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace of its own needs root";
  if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace: " << std::strerror(errno);
  ASSERT_TRUE(loopbackUp());
  for (const char* setting : {"/proc/sys/net/ipv4/tcp_wmem", "/proc/sys/net/ipv4/tcp_rmem"})
    ASSERT_TRUE(writeSetting(setting, "4096 4096 4096\n")) << setting;
  rig r;
  r.add(std::vector<std::string>{"x:0"});  // ends at once, with or without a stop
  ASSERT_TRUE(r.start());
  // A send that makes no progress for 2 s: the broker has stopped reading.
  timeval patience{2, 0};
  ASSERT_EQ(::setsockopt(r.s.Conn.N, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience), 0);
  constexpr int most = 20000;
  int sent = 0;
  const std::string pair = r.profiles[0] + "\nstop\n";
  while (sent < most && ztest::sendRaw(r.s, pair)) ++sent;
  ASSERT_LT(sent, most) << "the broker never stopped taking profiles";
  ::testing::Test::RecordProperty("profiles_until_full", sent);
  ASSERT_TRUE(blockedInSend(r.s.Proc.Pid)) << "no task of the broker is blocked in a send";
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(r.s.Proc.Pid, SIGTERM), 0);
  ASSERT_TRUE(ztest::waitExit(r.s.Proc, 10s)) << "SIGTERM did not end a broker blocked in a send";
  EXPECT_LT(secondsSince(t0), 2.0);
  EXPECT_TRUE(ztest::quietSuccess(r.s.Proc));
}

}  // namespace

namespace {

// The line of /proc/PID/limits for one limit ("Max file size"), or empty.
std::string limitLine(pid_t pid, const std::string& name) {
  std::istringstream in(ztest::readFile("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name, 0) == 0) return line;
  return "";
}

// Whether this process may raise its own hard limits (root in a container
// may lack the capability).
bool mayRaiseHardLimits() {
  const std::string caps = statusLine(::getpid(), "CapEff");
  return !caps.empty() && ((std::stoull(caps, nullptr, 16) >> 24) & 1) != 0;  // CAP_SYS_RESOURCE
}

// Started with a limit or a timer that would end it with a signal (a file
// size below the core's, which the private copy of the core exceeds; a
// second of CPU time; an interval timer running), the broker lifts them at
// its start: every run reaches "ready", stays there past the timer, and
// ends with "idle". A stack limit below the usual 8 MiB (the core would
// crash) is raised to it. A hard limit is lifted where the broker may raise
// it; where it may not, a file size below the core's fails the run ("idle"
// alone) and the broker goes on.
TEST(Lifetime, InheritedLimitsAndTimersAreLifted) {
  struct kase {
    std::vector<std::string> wrapper;
    std::string limit;        // the row of /proc/PID/limits to look at, if any
    bool hard = false;  // the hard limit is lowered too
    // Where a hard limit cannot be lifted: a run still reaches "ready", it
    // fails closed ("idle" alone), or nothing is promised (the broker's own
    // stack may be too small then).
    enum { ready, idle, unpromised } unlifted = ready;
    std::string liftedTo = "unlimited";  // the soft limit once lifted
  };
  const std::string itimer = ZAVLEN_ITIMER_EXEC;
  const kase cases[] = {
      {{"/usr/bin/prlimit", "--fsize=4096:"}, "Max file size"},
      {{"/usr/bin/prlimit", "--fsize=4096:4096"}, "Max file size", true, kase::idle},
      {{"/usr/bin/prlimit", "--cpu=1:"}, "Max cpu time"},
      {{"/usr/bin/prlimit", "--cpu=1:1"}, "Max cpu time", true, kase::ready},
      {{"/usr/bin/prlimit", "--rttime=1000:"}, "Max realtime timeout"},
      // A stack too small for the core: raised to the usual 8 MiB.
      {{"/usr/bin/prlimit", "--stack=16384:"}, "Max stack size", false, kase::ready, "8388608"},
      {{"/usr/bin/prlimit", "--stack=16384:16384"}, "Max stack size", true, kase::unpromised, "8388608"},
      {{itimer, "real", "200"}, ""},
      {{itimer, "virtual", "20"}, ""},
      {{itimer, "prof", "20"}, ""},
  };
  const bool raise = mayRaiseHardLimits();
  for (const kase& k : cases) {
    SCOPED_TRACE(k.wrapper[1] + (k.wrapper.size() > 2 ? " " + k.wrapper[2] : ""));
    const bool lifted = !k.hard || raise;
    if (!lifted && k.unlifted == kase::unpromised) continue;
    rig r;
    r.add(std::nullopt);
    r.add(std::nullopt);
    ASSERT_TRUE(r.start({}, k.wrapper)) << ztest::readFile(r.s.Proc.ErrPath);
    if (!k.limit.empty()) {
      const std::string line = limitLine(r.s.Proc.Pid, k.limit);
      std::istringstream words(line.substr(k.limit.size()));
      std::string soft, hard;
      words >> soft >> hard;
      if (lifted) {
        EXPECT_EQ(soft, k.liftedTo) << line;
      } else {
        EXPECT_EQ(soft, hard) << line;  // the soft limit raised as far as the hard one
      }
    }
    for (std::size_t i = 0; i < r.profiles.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(ztest::sendLine(r.s, r.profiles[i]));
      if (!lifted && k.unlifted == kase::idle) {
        ASSERT_EQ(ztest::readLine(r.s), "idle");  // failed closed, not killed
        continue;
      }
      ASSERT_EQ(ztest::readLine(r.s), "ready");
      EXPECT_FALSE(waitGone(r.s.Proc.Pid, 500ms)) << "the broker died while ready";
      ASSERT_TRUE(ztest::sendLine(r.s, "stop"));
      ASSERT_EQ(ztest::readLine(r.s), "idle");
    }
    EXPECT_TRUE(onlyTheWatchdog(r.s.Proc.Pid));
    EXPECT_TRUE(ztest::finish(r.s));
  }
}

// What a process started with, as the system shows it: every limit, the
// priority (nice value) and the file mode mask.
std::string processState(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::string stat = ztest::readFile(dir + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string nice;
  for (int field = 3; field <= 19; ++field) fields >> nice;  // the 19th field
  return ztest::readFile(dir + "/limits") + "nice " + nice + "\numask " + statusLine(pid, "Umask") + "\n";
}

// The same of the core, from its own record.
std::string recordedState(const std::string& record) {
  std::string out;
  for (const char* name : {"limit", "priority", "umask"})
    for (const auto& v : recordValues(record, name)) out += std::string(name) + " " + v + "\n";
  return out;
}

// The state of the broker, its core and its publishing tool while ready.
struct startState {
  std::string core, tool, broker;
};
std::optional<startState> stateWhileReady(const std::vector<std::string>& wrapper) {
  rig r;
  r.add(std::nullopt);
  if (!r.start({}, wrapper)) {
    ADD_FAILURE() << ztest::readFile(r.s.Proc.ErrPath);
    return std::nullopt;
  }
  if (!ztest::sendLine(r.s, r.profiles[0]) || ztest::readLine(r.s) != "ready") {
    ADD_FAILURE() << "no ready";
    return std::nullopt;
  }
  startState st;
  st.core = recordedState(r.records[0]);
  for (const auto& e : r.eventLines())
    if (e.rfind("publisher ", 0) == 0) st.tool = processState(static_cast<pid_t>(std::stol(e.substr(10))));
  st.broker = processState(r.s.Proc.Pid);
  EXPECT_TRUE(ztest::sendLine(r.s, "stop"));
  EXPECT_EQ(ztest::readLine(r.s), "idle");
  EXPECT_TRUE(onlyTheWatchdog(r.s.Proc.Pid));
  EXPECT_TRUE(ztest::finish(r.s));
  return st;
}

// Whatever soft limits, core dump limit, priority and file mode mask the
// launcher hands the broker, the core and the publishing tool start exactly
// as from a plain start, and so does the broker itself: core dumps off, the
// stack at 8 MiB, every other soft limit at its hard limit (descriptors at
// the system's most), priority 0, mask 022. Only soft limits are lowered
// here (root in a container may not raise a hard one; the broker raises
// none of these). Under a sanitizer the broker cannot even be loaded within
// 2 GiB of address space or 64 MiB of data, so those rows run without one.
TEST(Lifetime, CoreStartsAsFromAPlainStart) {
  rlimit core{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
  const std::string coreOn =
      "--core=" + (core.rlim_max == RLIM_INFINITY ? std::string("unlimited") : std::to_string(core.rlim_max)) + ":";
  const std::string prlimit = "/usr/bin/prlimit";
  const std::string umask0777 = "umask 0777 && exec \"$@\"", umask0000 = "umask 0000 && exec \"$@\"";
  struct kase {
    std::vector<std::string> wrapper;
    bool needsRoomForASanitizer = false;
    bool hardToo = false;  // hard limits lowered as well: only where the broker may raise them
  };
  const kase cases[] = {
      {{prlimit, "--nofile=32:"}},
      {{prlimit, "--as=2147483648:"}, true},
      {{prlimit, "--data=67108864:"}, true},
      {{prlimit, "--nproc=1:"}},
      {{prlimit, "--memlock=0:"}},
      {{prlimit, "--sigpending=0:"}},
      {{prlimit, coreOn}},
      {{prlimit, "--nofile=32:", "--nproc=1:", "--memlock=0:", "--sigpending=0:", coreOn, "--stack=unlimited:"}},
      {{"/usr/bin/nice", "-n", "19"}},
      {{"/bin/sh", "-c", umask0777, "sh"}},
      {{"/bin/sh", "-c", umask0000, "sh"}},
      {{"/usr/bin/nice", "-n", "19", "/bin/sh", "-c", umask0777, "sh", prlimit, "--nofile=32:", coreOn}},
      {{prlimit, "--nofile=32:32", "--nproc=1:1", "--memlock=0:0", "--sigpending=0:0", "--cpu=5:5"}, false, true},
  };
  const bool raise = mayRaiseHardLimits();
  const auto plain = stateWhileReady({});
  ASSERT_TRUE(plain);
  // A plain start is a clean one.
  EXPECT_NE(plain->core.find("limit core\t0\t"), std::string::npos) << plain->core;
  EXPECT_NE(plain->core.find("limit stack\t8388608\t"), std::string::npos) << plain->core;
  EXPECT_NE(plain->core.find("priority 0\n"), std::string::npos) << plain->core;
  EXPECT_NE(plain->core.find("umask 0022\n"), std::string::npos) << plain->core;
  std::istringstream lines(plain->core);
  int limits = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string what, name, soft, hard;
    words >> what >> name >> soft >> hard;
    if (what != "limit") continue;
    ++limits;
    if (name != "core" && name != "stack") {
      EXPECT_EQ(soft, hard) << name;
    }
  }
  EXPECT_GE(limits, 9);
  EXPECT_NE(plain->tool.find("umask 0022"), std::string::npos) << plain->tool;
  EXPECT_NE(plain->tool.find("nice 0\n"), std::string::npos) << plain->tool;
  for (const kase& k : cases) {
    std::string trace;
    for (const auto& w : k.wrapper) trace += w + " ";
    SCOPED_TRACE(trace);
#if defined(ZAVLEN_SANITIZED)
    if (k.needsRoomForASanitizer) continue;
#endif
    if (k.hardToo && !raise) continue;
    const auto odd = stateWhileReady(k.wrapper);
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->core, plain->core);
    EXPECT_EQ(odd->tool, plain->tool);
    EXPECT_EQ(odd->broker, plain->broker);
  }
}

}  // namespace
