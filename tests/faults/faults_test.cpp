// Faults end to end through the real test broker and the stand-ins.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <thread>

#include "digest.h"
#include "rig.h"

namespace {

using namespace std::chrono_literals;
using namespace zrig;

// The core's process id from its record, once it has written it.
pid_t corePid(const std::string& record) {
  if (!waitForFile(record, 10s)) return -1;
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
      EXPECT_TRUE(waitGone(static_cast<pid_t>(std::stol(e.substr(10))), 10s));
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
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "ZAVLEN_TEST_STORE=" + r.store.path};
    if (st == stage::confirming) env.push_back("ZAVLEN_TEST_SCUTIL_FAIL=8");
    const std::string list = ztest::listFor(r.profiles);

    ztest::startOptions o;
    o.env = env;
    o.sendList = false;
    if (st == stage::beforeLineOne) {
      // Accept and close at once, without reading anything.
      r.s.lis = ztest::listenLoopback();
      o.argv = {std::to_string(r.s.lis.port), r.lay.ticket, zdigest::digest(list)};
      std::vector<std::string> argv{r.lay.broker};
      argv.insert(argv.end(), o.argv.begin(), o.argv.end());
      r.s.proc = ztest::spawnProcess(argv, env, r.lay.dir.path);
      pollfd pf{r.s.lis.fd.n, POLLIN, 0};
      ASSERT_EQ(::poll(&pf, 1, 5000), 1);
      zguard::fd c(::accept4(r.s.lis.fd.n, nullptr, nullptr, SOCK_CLOEXEC));
      c.reset();
      ASSERT_TRUE(ztest::waitExit(r.s.proc, 10s));
      EXPECT_TRUE(ztest::quietSuccess(r.s.proc));
      continue;
    }
    ASSERT_TRUE(ztest::startBroker(r.s, r.lay, list, o));
    pid_t core = -1;
    if (st == stage::midList) {
      ztest::sendRaw(r.s, list.substr(0, list.size() / 2));
    } else if (st != stage::afterLineOne) {
      ztest::sendLine(r.s, list);
      if (st != stage::idle) {
        ztest::sendLine(r.s, r.profiles[0]);
        core = corePid(r.records[0]);
        // Gone while the override is published but not yet confirmed.
        if (st == stage::confirming) {
          ASSERT_TRUE(waitForFile(r.keyFile(), 10s));
        }
        if (st == stage::ready || st == stage::stopping) {
          ASSERT_EQ(ztest::readLine(r.s), "ready");
        }
        if (st == stage::stopping) ztest::sendLine(r.s, "stop");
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
  EXPECT_EQ(ztest::readLine(r.s), "idle");
  ztest::sendLine(r.s, r.profiles[0]);
  EXPECT_EQ(ztest::readLine(r.s), "ready");
  ztest::sendLine(r.s, "stop");
  EXPECT_EQ(ztest::readLine(r.s), "idle");
  EXPECT_TRUE(ztest::finish(r.s));
  nothingLeft(r, -1);
}

TEST(Faults, FewDescriptorsWhileARunStarts) {
  // With too few descriptors something in the run cannot be opened: the run
  // ends without "ready" (or the broker cannot even connect); with enough it
  // runs. Never a crash, a hang or anything left behind.
  bool sawFailure = false, sawReady = false;
  for (int limit = 4; limit <= 16; ++limit) {
    SCOPED_TRACE(limit);
    rig r;
    r.add(std::nullopt);
    ztest::startOptions o;
    o.env = {"PATH=/usr/bin:/bin", "ZAVLEN_TEST_STORE=" + r.store.path};
    o.wrapper = {"/usr/bin/prlimit", "--nofile=" + std::to_string(limit) + ":" + std::to_string(limit)};
    if (!ztest::startBroker(r.s, r.lay, ztest::listFor(r.profiles), o)) {
      sawFailure = true;
      EXPECT_TRUE(ztest::finish(r.s)) << ztest::readFile(r.s.proc.errPath);
      continue;
    }
    ztest::sendLine(r.s, r.profiles[0]);
    auto answer = ztest::readLine(r.s);
    if (answer == "ready") {
      sawReady = true;
      ztest::sendLine(r.s, "stop");
      EXPECT_EQ(ztest::readLine(r.s), "idle");
    } else {
      sawFailure = true;
      EXPECT_TRUE(!answer || *answer == "idle") << *answer;
    }
    EXPECT_TRUE(ztest::finish(r.s)) << ztest::readFile(r.s.proc.errPath);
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
  std::string standin = "\"standin\":{\"closeInput\":true,\"record\":" + jsonQuote(r.store.path + "/record.0") +
                        ",\"events\":" + jsonQuote(r.events()) + "}";
  std::string profile = "{" + standin + "," + ztest::profileWith("\"pad\":\"" + std::string(900000, 'p') + "\"").substr(1);
  r.profiles.push_back(profile);
  r.records.push_back(r.store.path + "/record.0");
  ASSERT_TRUE(r.start());
  ztest::sendLine(r.s, profile);
  ASSERT_EQ(ztest::readLine(r.s), "ready");
  pid_t core = corePid(r.records[0]);
  // It saw only the beginning.
  EXPECT_LT(ztest::readFile(r.records[0] + ".stdin").size(), profile.size());
  ztest::sendLine(r.s, "stop");
  EXPECT_EQ(ztest::readLine(r.s), "idle");
  EXPECT_TRUE(ztest::finish(r.s));
  nothingLeft(r, core);
}

TEST(Faults, HangingQueriesAreKilledAndTheRunFails) {
  rig r;
  r.add(std::nullopt);
  ASSERT_TRUE(r.start({"ZAVLEN_TEST_SCUTIL_HANG=query"}));
  ztest::sendLine(r.s, r.profiles[0]);
  pid_t core = corePid(r.records[0]);
  // Twelve queries of at most a second each, then the run ends unready.
  EXPECT_EQ(ztest::readLine(r.s, 60s), "idle");
  auto ev = r.eventLines();
  int hung = 0;
  for (const auto& e : ev) {
    if (e.rfind("hang ", 0) != 0) continue;
    ++hung;
    EXPECT_TRUE(waitGone(static_cast<pid_t>(std::stol(e.substr(5))), 1s)) << "a query outlived its limit";
  }
  EXPECT_EQ(hung, 12);
  EXPECT_TRUE(waitGone(core, 10s));
  EXPECT_TRUE(childrenOf(r.s.proc.pid).empty());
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
  EXPECT_EQ(ztest::readLine(r.s, 30s), "idle");
  // Four seconds for the tool to end by itself, then it is killed.
  EXPECT_GE(secondsSince(stopped), 3.9);
  EXPECT_TRUE(childrenOf(r.s.proc.pid).empty());
  EXPECT_TRUE(ztest::finish(r.s));
}

}  // namespace
