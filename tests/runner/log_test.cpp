// The broker's lines in the system log, end to end: the test broker sends
// them to the socket "zavlen-log" in its working directory (the layout's
// directory), which each test here binds. Every refusal gives its own word
// with the broker's process id; no secret of the session reaches the log; a
// log that is missing or full changes nothing in a run; a flood of runs
// gives few lines.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "digest.h"
#include "log.h"
#include "rig.h"

namespace {

using namespace std::chrono_literals;
using namespace zrig;
using ztest::logLine;

constexpr int notice = LOG_DAEMON | LOG_NOTICE;
constexpr int info = LOG_DAEMON | LOG_INFO;

// The lines of one broker after its end, each checked for its form: the
// broker's identity and process id on every one.
std::vector<logLine> linesOf(const ztest::logSocket& log, pid_t broker) {
  auto lines = ztest::takeLog(log);
  for (const auto& l : lines) {
    EXPECT_EQ(l.Ident, "zavlen-broker") << l.Raw;
    EXPECT_EQ(l.Pid, broker) << l.Raw;
  }
  return lines;
}

std::string texts(const std::vector<logLine>& lines) {
  std::string all;
  for (const auto& l : lines) all += l.Raw + "\n";
  return all;
}

// The broker's last line says it ended, and why; at notice unless it was
// asked to end.
void endedWith(const std::vector<logLine>& lines, const std::string& word) {
  ASSERT_FALSE(lines.empty()) << "no line for " << word;
  EXPECT_EQ(lines.back().Text, "broker ended reason=" + word) << texts(lines);
  const bool asked = word == "closed" || word == "signal";
  EXPECT_EQ(lines.back().Priority, asked ? info : notice) << lines.back().Raw;
}

TEST(Log, RefusalsBeforeConnectingGiveOneLineEach) {
  ztest::layout l;
  ztest::makeLayout(l);
  auto log = ztest::bindLog(l.Dir.Path);
  auto lis = ztest::listenLoopback();
  const std::string port = std::to_string(lis.Port);
  std::uint16_t closedPort;
  {
    auto gone = ztest::listenLoopback();
    closedPort = gone.Port;
  }
  const std::string c(64, 'a');
  auto ticket = [&](const std::string& name, const std::string& content, unsigned mode = 0600) {
    std::string p = l.Dir.Path + "/" + name;
    ztest::writeFile(p, content, mode);
    return p;
  };
  const std::string good = ztest::ticketText('b');
  const std::string link = l.Dir.Path + "/zavlen-session-link";
  std::filesystem::create_symlink(l.Ticket, link);
  struct row {
    std::vector<std::string> args;
    std::string word;
  } rows[] = {
      {{}, "argument-count"},
      {{port, l.Ticket}, "argument-count"},
      {{"1023", l.Ticket, c}, "port"},
      {{"0x" + port, l.Ticket, c}, "port"},
      {{port, l.Ticket, c + "0"}, "commitment-length"},
      {{port, ticket("zavlen-sessio", good), c}, "ticket-name"},
      {{port, l.Dir.Path + "/zavlen-session-missing", c}, "ticket-missing"},
      {{port, link, c}, "ticket-type"},
      {{port, ticket("zavlen-session-nl", good + "\n"), c}, "ticket-size"},
      {{port, ticket("zavlen-session-shared", good, 0644), c}, "ticket-mode"},
      {{port, ticket("zavlen-session-magic", "zavlen-v2:" + std::string(64, 'b')), c}, "ticket-magic"},
      {{port, ticket("zavlen-session-digits", "zavlen-v1:" + std::string(63, 'b') + "g"), c}, "ticket-digits"},
      {{std::to_string(closedPort), l.Ticket, c}, "connect"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.word);
    std::vector<std::string> argv = r.args;
    argv.insert(argv.begin(), l.Broker);
    auto p = ztest::spawnProcess(argv, {}, l.Dir.Path, l.Dir.Path);
    ASSERT_TRUE(ztest::waitExit(p, 10s));
    EXPECT_TRUE(ztest::quietSuccess(p));
    auto lines = linesOf(log, p.Pid);
    ASSERT_EQ(lines.size(), 1u) << texts(lines);
    endedWith(lines, r.word);
  }
}

// One session that ends as `provoke` makes it end; the broker's lines.
std::vector<logLine> sessionLines(ztest::layout& l, const ztest::logSocket& log, const std::string& listLine,
                                  const ztest::startOptions& o, const std::function<void(ztest::session&)>& provoke) {
  ztest::session s;
  EXPECT_TRUE(ztest::startBroker(s, l, listLine, o));
  if (!s.Conn) return {};
  provoke(s);
  EXPECT_TRUE(ztest::finish(s));
  return linesOf(log, s.Proc.Pid);
}

// A layout whose core is refused at every run, so that a run ends at once.
void refusedCore(ztest::layout& l) {
  ztest::makeLayout(l);
  std::filesystem::remove(l.Xray);
  ztest::writeFile(l.Xray, "#!/bin/sh\nexit 0\n", 0755);
}

TEST(Log, HandshakeListAndProfileRefusals) {
  ztest::layout l;
  refusedCore(l);
  auto log = ztest::bindLog(l.Dir.Path);
  const std::string P = ztest::profileWith();
  const std::string good = ztest::listFor({P});
  std::string upper = zdigest::digest(good);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  const std::string in = R"("inbounds":[{"protocol":"tun"}])";
  const std::string lg = R"("log":{"access":"none"})";
  const std::string out = R"("outbounds":[{}])";

  struct row {
    std::string word;
    std::string listLine;
    std::optional<std::string> commitment;
    bool sendList;
    std::function<void(ztest::session&)> provoke;
    bool sessionStarted;  // the handshake passed: "session started" first
  };
  auto sends = [](const std::string& line) { return [line](ztest::session& s) { ztest::sendLine(s, line); }; };
  auto refuses = [&](const std::string& profile, const std::string& word) {
    return row{word, ztest::listFor({profile}), std::nullopt, true,
               [profile](ztest::session& s) {
                 ztest::sendLine(s, profile);
                 EXPECT_TRUE(ztest::closesQuietly(s));
               },
               true};
  };
  const std::vector<row> rows = {
      {"commitment", good, upper, true, [](ztest::session&) {}, false},
      {"handshake-closed", good, std::nullopt, false, [](ztest::session& s) { ztest::sendRaw(s, "[\""); }, false},
      {"handshake-too-long", std::string(4194304, ' '), std::nullopt, true,
       [](ztest::session& s) { EXPECT_TRUE(ztest::closesQuietly(s)); }, false},
      {"list-size", "[\"" + zdigest::digest(P) + "\"]" + std::string(34000, ' '), std::nullopt, true,
       [](ztest::session& s) { EXPECT_TRUE(ztest::closesQuietly(s)); }, false},
      {"list-json", "[\"" + zdigest::digest(P) + "\",1]", std::nullopt, true,
       [](ztest::session& s) { EXPECT_TRUE(ztest::closesQuietly(s)); }, false},
      {"list-count", "[]", std::nullopt, true, [](ztest::session& s) { EXPECT_TRUE(ztest::closesQuietly(s)); },
       false},
      {"list-entry", "[\"" + zdigest::digest(P).substr(1) + "\"]", std::nullopt, true,
       [](ztest::session& s) { EXPECT_TRUE(ztest::closesQuietly(s)); }, false},
      {"profile-not-allowed", good, std::nullopt, true, sends(ztest::profileWith("\"not\":\"listed\"")), true},
      refuses("{" + in + "," + lg + "," + out + "} {}", "profile-json"),
      refuses(R"({"inbounds":[],)" + lg + "," + out + "}", "profile-inbounds"),
      refuses(R"({"inbounds":[{"protocol":"tun "}],)" + lg + "," + out + "}", "profile-tun"),
      refuses("{" + in + R"(,"log":{"access":"/var/log/a"},)" + out + "}", "profile-log-access"),
      refuses("{" + in + R"(,"log":{"access":"none","error":"/var/log/e"},)" + out + "}", "profile-log-error"),
      refuses("{" + in + "," + lg + R"(,"outbounds":null})", "profile-outbounds"),
      {"line-too-long", ztest::listFor({ztest::profileOfSize(1048576)}), std::nullopt, true,
       sends(ztest::profileOfSize(1048576)), true},
      {"closed", good, std::nullopt, true, sends("stop"), true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.word);
    ztest::startOptions o;
    o.Commitment = r.commitment;
    o.SendList = r.sendList;
    auto lines = sessionLines(l, log, r.listLine, o, r.provoke);
    endedWith(lines, r.word);
    ASSERT_EQ(lines.size(), r.sessionStarted ? 2u : 1u) << texts(lines);
    if (r.sessionStarted) {
      EXPECT_EQ(lines[0].Text.rfind("session started list=" + zdigest::digest(r.listLine).substr(0, 12) + " digests=", 0),
                0u)
          << lines[0].Raw;
      EXPECT_EQ(lines[0].Priority, info);
    }
  }
}

TEST(Log, SilentControllerEndsWithTheHandshakeDeadline) {
  ztest::layout l;
  ztest::makeLayout(l);
  auto log = ztest::bindLog(l.Dir.Path);
  ztest::startOptions o;
  o.SendList = false;
  auto lines = sessionLines(l, log, ztest::listFor({ztest::profileWith()}), o, [](ztest::session& s) {
    ztest::sendRaw(s, "[\"");
    EXPECT_TRUE(ztest::closesQuietly(s, 20s));
  });
  ASSERT_EQ(lines.size(), 1u) << texts(lines);
  endedWith(lines, "handshake-timeout");
}

// Sends the profile and reads "idle" (after "ready" when `ready`).
void runOnce(rig& r, std::size_t i, bool ready, bool stop) {
  ASSERT_TRUE(ztest::sendLine(r.s, r.profiles[i]));
  if (ready) {
    ASSERT_EQ(ztest::readLine(r.s), "ready");
  }
  if (stop) {
    ASSERT_TRUE(ztest::sendLine(r.s, "stop"));
  }
  ASSERT_EQ(ztest::readLine(r.s), "idle");
}

// The run lines of a session: "run started" with the profile's digest,
// then "run ended" with the reason, for each run in order.
void runsWere(const std::vector<logLine>& lines, const rig& r,
              const std::vector<std::pair<std::size_t, std::string>>& runs) {
  ASSERT_EQ(lines.size(), 2 + 2 * runs.size()) << texts(lines);
  EXPECT_EQ(lines[0].Text.rfind("session started", 0), 0u) << lines[0].Raw;
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const logLine& started = lines[1 + 2 * k];
    const logLine& ended = lines[2 + 2 * k];
    EXPECT_EQ(started.Text, "run started profile=" + zdigest::digest(r.profiles[runs[k].first]).substr(0, 12));
    EXPECT_EQ(started.Priority, info);
    EXPECT_EQ(ended.Text, "run ended reason=" + runs[k].second);
    EXPECT_EQ(ended.Priority, runs[k].second == "stop" ? info : notice) << ended.Raw;
  }
}

TEST(Log, EachEndOfARunSaysWhy) {
  rig r;
  auto log = ztest::bindLog(r.lay.Dir.Path);
  const auto plain = r.add(std::nullopt);
  const auto exits = r.add(std::vector<std::string>{"x:1"});
  const auto ends = r.add(std::vector<std::string>{"1:" + startLine, "s:200", "x:0"});
  ASSERT_TRUE(r.start());
  runOnce(r, plain, true, true);
  runOnce(r, exits, false, false);
  runOnce(r, ends, true, false);
  // Another profile while one runs stops that run and ends the broker.
  ASSERT_TRUE(ztest::sendLine(r.s, r.profiles[plain]));
  ASSERT_EQ(ztest::readLine(r.s), "ready");
  ASSERT_TRUE(ztest::sendLine(r.s, r.profiles[plain]));
  EXPECT_TRUE(ztest::closesQuietly(r.s));
  ASSERT_TRUE(ztest::finish(r.s));
  auto lines = linesOf(log, r.s.Proc.Pid);
  runsWere(lines, r, {{plain, "stop"}, {exits, "core-ended"}, {ends, "core-exited"}, {plain, "stop"}});
  endedWith(lines, "unexpected-line");
}

TEST(Log, EachRefusalOfTheCoreSaysWhy) {
  rig r;
  auto log = ztest::bindLog(r.lay.Dir.Path);
  const auto plain = r.add(std::nullopt);
  ASSERT_TRUE(r.start());
  // The core beside the broker is not the one it expects, not there, not a
  // regular file, too large.
  const std::string& xray = r.lay.Xray;
  const std::vector<std::pair<std::string, std::function<void()>>> cores = {
      {"core-digest", [&] { ztest::writeFile(xray, "#!/bin/sh\nexit 0\n", 0755); }},
      {"core-missing", [] {}},
      {"core-type", [&] { ASSERT_EQ(::mkfifo(xray.c_str(), 0755), 0); }},
      {"core-size",
       [&] {
         ztest::writeFile(xray, "", 0755);
         ASSERT_EQ(::truncate(xray.c_str(), (off_t{1} << 30) + 1), 0);
       }},
  };
  std::vector<std::pair<std::size_t, std::string>> runs;
  for (const auto& [word, make] : cores) {
    SCOPED_TRACE(word);
    std::filesystem::remove(xray);
    make();
    runOnce(r, plain, false, false);
    runs.emplace_back(plain, word);
  }
  ASSERT_TRUE(ztest::finish(r.s));
  auto lines = linesOf(log, r.s.Proc.Pid);
  runsWere(lines, r, runs);
  endedWith(lines, "closed");
}

TEST(Log, FailedOverrideAndSignalSayWhy) {
  rig r;
  auto log = ztest::bindLog(r.lay.Dir.Path);
  const auto plain = r.add(std::nullopt);
  // The stand-in tool ends at once: the override cannot be published.
  ASSERT_TRUE(r.start({"ZAVLEN_TEST_SCUTIL_QUIT=1"}));
  runOnce(r, plain, false, false);
  ASSERT_TRUE(ztest::sendLine(r.s, r.profiles[plain]));
  ASSERT_EQ(ztest::readLine(r.s), "idle");
  ASSERT_EQ(::kill(r.s.Proc.Pid, SIGTERM), 0);
  EXPECT_TRUE(ztest::closesQuietly(r.s));
  ASSERT_TRUE(ztest::finish(r.s));
  auto lines = linesOf(log, r.s.Proc.Pid);
  runsWere(lines, r, {{plain, "dns"}, {plain, "dns"}});
  endedWith(lines, "signal");
}

TEST(Log, StartLimitSaysWhy) {
  rig r;
  auto log = ztest::bindLog(r.lay.Dir.Path);
  const auto silent = r.add(std::vector<std::string>{"1:starting\n"});
  ASSERT_TRUE(r.start());
  ASSERT_TRUE(ztest::sendLine(r.s, r.profiles[silent]));
  ASSERT_EQ(ztest::readLine(r.s, 30s), "idle");
  ASSERT_TRUE(ztest::finish(r.s));
  auto lines = linesOf(log, r.s.Proc.Pid);
  runsWere(lines, r, {{silent, "start-limit"}});
  endedWith(lines, "closed");
}

// A session whose ticket, list, profile and environment carry markers
// leaves none of them in the log: no ticket digits, no list or profile
// bytes, no server name or address, nothing of the environment, and no
// digest beyond its first 12 digits.
TEST(Log, NoSecretReachesTheLog) {
  rig r;
  auto log = ztest::bindLog(r.lay.Dir.Path);
  const std::string digits = "c0ffee5eed" + std::string(44, '7') + "f00dfacade";
  r.lay.TicketContent = "zavlen-v1:" + digits;
  ztest::writeFile(r.lay.Ticket, r.lay.TicketContent);
  const std::string server = R"("outbounds":[{"protocol":"vmess","settings":{"vnext":[)"
                             R"({"address":"marker-server.invalid","port":443,"users":[{"id":"marker-user-id"}]}]}}],)";
  const std::string P = ztest::profileWith(server + R"("marker":"MARKER-PROFILE-BYTES")");
  r.profiles.push_back(P);
  r.records.push_back(r.store.Path + "/unused");
  ASSERT_TRUE(r.start({"MARKER_ENV=MARKER-ENVIRONMENT"}));
  ASSERT_TRUE(ztest::sendLine(r.s, P));
  ASSERT_EQ(ztest::readLine(r.s), "ready");
  ASSERT_TRUE(ztest::sendLine(r.s, "stop"));
  ASSERT_EQ(ztest::readLine(r.s), "idle");
  // A refused profile with markers of its own ends the session.
  ASSERT_TRUE(ztest::sendLine(r.s, R"({"MARKER-REFUSED":"marker-refused-bytes"})"));
  EXPECT_TRUE(ztest::closesQuietly(r.s));
  ASSERT_TRUE(ztest::finish(r.s));
  auto lines = linesOf(log, r.s.Proc.Pid);
  ASSERT_EQ(lines.size(), 4u) << texts(lines);
  endedWith(lines, "profile-not-allowed");
  const std::string all = texts(lines);
  std::string lower = all;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (const std::string marker : {"marker", "c0ffee", "f00dfacade", "7777777", "vmess", "users", "zavlen-v1", "path="})
    EXPECT_EQ(lower.find(marker), std::string::npos) << marker << " in\n" << all;
  // Of the digests (ticket, list, profile) no 13 digits in a row.
  for (const std::string& d :
       {zdigest::digest(r.lay.TicketContent), zdigest::digest(ztest::listFor(r.profiles)), zdigest::digest(P)}) {
    for (std::size_t i = 0; i + 13 <= d.size(); ++i)
      EXPECT_EQ(all.find(d.substr(i, 13)), std::string::npos) << d << " in\n" << all;
  }
}

// Without a log socket, and with one that nobody reads and that is full,
// the session goes exactly as it does with a log: every run gives "ready"
// and "idle", and the broker ends quietly. With the full log, none of its
// lines got in (each was dropped, not waited on).
TEST(Log, MissingOrFullLogChangesNothing) {
  for (bool full : {false, true}) {
    SCOPED_TRACE(full ? "full log" : "no log");
    rig r;
    std::optional<ztest::logSocket> log;
    if (full) {
      log = ztest::bindLog(r.lay.Dir.Path, 4096);
      ztest::fillLog(*log);
    }
    const auto plain = r.add(std::nullopt);
    ASSERT_TRUE(r.start());
    for (int i = 0; i < 3; ++i) runOnce(r, plain, true, true);
    // A signal still ends it as ever.
    ASSERT_EQ(::kill(r.s.Proc.Pid, SIGTERM), 0);
    EXPECT_TRUE(ztest::closesQuietly(r.s));
    ASSERT_TRUE(ztest::finish(r.s));
    EXPECT_TRUE(ztest::quietSuccess(r.s.Proc));
    if (full) {
      for (const auto& l : ztest::takeLog(*log)) EXPECT_EQ(l.Raw.find("zavlen-broker"), std::string::npos) << l.Raw;
    }
  }
}

// However many runs a controller asks for, the log gets a burst and then a
// line now and then; the last line still comes, and tells how many went.
TEST(Log, AFloodOfRunsGivesFewLines) {
  ztest::layout l;
  refusedCore(l);
  auto log = ztest::bindLog(l.Dir.Path);
  const std::string P = ztest::profileWith();
  ztest::session s;
  ASSERT_TRUE(ztest::startBroker(s, l, ztest::listFor({P})));
  const auto began = std::chrono::steady_clock::now();
  constexpr int runs = 200;
  // The test's socket holds only a few datagrams (as any log socket does,
  // net.unix.max_dgram_qlen), so it is read after every run: a run's lines
  // are sent before its "idle".
  std::vector<logLine> lines;
  for (int i = 0; i < runs; ++i) {
    ASSERT_TRUE(ztest::sendLine(s, P));
    ASSERT_EQ(ztest::readLine(s), "idle");
    for (auto& l : linesOf(log, s.Proc.Pid)) lines.push_back(std::move(l));
  }
  ASSERT_TRUE(ztest::finish(s));
  const auto took = std::chrono::steady_clock::now() - began;
  for (auto& l : linesOf(log, s.Proc.Pid)) lines.push_back(std::move(l));
  const auto allowed = zlog::burst + static_cast<std::size_t>(took / zlog::refill) + 2;
  EXPECT_LE(lines.size(), allowed) << texts(lines);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().Text.rfind("broker ended reason=closed dropped=", 0), 0u) << lines.back().Raw;
}

}  // namespace
