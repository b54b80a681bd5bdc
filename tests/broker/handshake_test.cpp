// The real broker on loopback: command line, ticket, handshake, and the
// profile loop seen from the controlling application. Here the proxy core
// beside the broker is not the expected one, so every approved profile ends
// at once with "idle".
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <filesystem>
#include <thread>

#include "digest.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using ztest::layout;
using ztest::session;

const std::string P = ztest::profileWith();
const std::string list = ztest::listFor({P});

// A layout whose xray is refused by the digest check.
void refusedCore(layout& l) {
  ztest::makeLayout(l);
  std::filesystem::remove(l.Xray);
  ztest::writeFile(l.Xray, "#!/bin/sh\nexit 0\n", 0755);
}

// Runs the broker with `args` and checks that it ends quietly without
// connecting.
void endsWithoutConnecting(layout& l, const ztest::listener& lis, std::vector<std::string> args) {
  args.insert(args.begin(), l.Broker);
  auto p = ztest::spawnProcess(args, {}, l.Dir.Path, l.Dir.Path);
  ASSERT_TRUE(ztest::waitExit(p, 10s));
  EXPECT_TRUE(ztest::quietSuccess(p)) << args.size();
  pollfd pf{lis.Fd.N, POLLIN, 0};
  EXPECT_EQ(::poll(&pf, 1, 0), 0) << "a connection was made";
}

TEST(Entry, CommandLineChecksComeBeforeAnyConnection) {
  layout l;
  ztest::makeLayout(l);
  auto lis = ztest::listenLoopback();
  std::string port = std::to_string(lis.Port);
  std::string c = zdigest::digest(list);
  std::string bad = l.Dir.Path + "/zavlen-session-bad";
  ztest::writeFile(bad, ztest::ticketText() + "\n");
  std::string readable = l.Dir.Path + "/zavlen-session-readable";  // others may read it
  ztest::writeFile(readable, ztest::ticketText(), 0644);
  std::vector<std::vector<std::string>> cases = {
      {},
      {port, l.Ticket},
      {port, l.Ticket, c, "extra"},
      {"1023", l.Ticket, c},
      {"65536", l.Ticket, c},
      {"+" + port, l.Ticket, c},
      {port + " ", l.Ticket, c},
      {"0x" + port, l.Ticket, c},
      {"", l.Ticket, c},
      {port, l.Ticket, c.substr(1)},
      {port, l.Ticket, c + "0"},
      {port, bad, c},
      {port, readable, c},
      {port, l.Dir.Path + "/missing", c},
  };
  for (auto& args : cases) endsWithoutConnecting(l, lis, args);
}

TEST(Entry, NoListenerEndsAtOnce) {
  layout l;
  ztest::makeLayout(l);
  std::uint16_t port;
  {
    auto lis = ztest::listenLoopback();
    port = lis.Port;
  }
  auto p = ztest::spawnProcess({l.Broker, std::to_string(port), l.Ticket, zdigest::digest(list)}, {}, l.Dir.Path);
  ASSERT_TRUE(ztest::waitExit(p, 10s));
  EXPECT_TRUE(ztest::quietSuccess(p));
}

TEST(Handshake, LineOneIsTheTicketDigestAndLeadingZerosReachThePort) {
  layout l;
  refusedCore(l);
  session s;
  ztest::startOptions o;
  ASSERT_TRUE(ztest::startBroker(s, l, list, o));
  EXPECT_EQ(s.FirstLine, zdigest::digest(l.TicketContent));
  ASSERT_TRUE(ztest::finish(s));

  // A port written with leading zeros reaches the same port.
  session z;
  o.PortPrefix = "000";
  ASSERT_TRUE(ztest::startBroker(z, l, list, o));
  EXPECT_TRUE(ztest::finish(z));
}

TEST(Handshake, UpperCaseCommitmentNeverMatches) {
  layout l;
  refusedCore(l);
  session s;
  ztest::startOptions o;
  std::string c = zdigest::digest(list);
  for (auto& ch : c) ch = static_cast<char>(std::toupper(ch));
  o.Commitment = c;
  ASSERT_TRUE(ztest::startBroker(s, l, list, o));
  ztest::sendLine(s, P);
  EXPECT_TRUE(ztest::closesQuietly(s));
  EXPECT_TRUE(ztest::finish(s));
}

TEST(Handshake, ListLineInPiecesTogetherWithAProfileAndWithCR) {
  layout l;
  refusedCore(l);
  struct variant {
    std::string listLine;
    bool pieces;
  } variants[] = {{list, true}, {list, false}, {list + "\r", false}};
  for (const auto& v : variants) {
    ztest::session s;
    ztest::startOptions o;
    o.SendList = false;
    ASSERT_TRUE(ztest::startBroker(s, l, v.listLine, o));
    if (v.pieces) {
      std::string all = v.listLine + "\n";
      std::size_t third = all.size() / 3;
      ztest::sendRaw(s, all.substr(0, third));
      std::this_thread::sleep_for(200ms);  // the controller writes slowly
      ztest::sendRaw(s, all.substr(third, third));
      std::this_thread::sleep_for(200ms);
      ztest::sendRaw(s, all.substr(2 * third));
      ztest::sendLine(s, P);
    } else {
      ztest::sendRaw(s, v.listLine + "\n" + P + "\n");
    }
    ASSERT_EQ(ztest::readLine(s), "idle");
    EXPECT_TRUE(ztest::finish(s));
  }
}

TEST(Handshake, SilentControllerIsDroppedAfterTwelveSeconds) {
  layout l;
  ztest::makeLayout(l);
  session s;
  ztest::startOptions o;
  o.SendList = false;
  ASSERT_TRUE(ztest::startBroker(s, l, list, o));
  auto start = std::chrono::steady_clock::now();
  ztest::sendRaw(s, "[\"");  // a start of line 2 that never ends
  EXPECT_TRUE(ztest::closesQuietly(s, 20s));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 11500ms);
  EXPECT_LE(took, 15s);
  EXPECT_TRUE(ztest::finish(s));
}

TEST(Handshake, ListLineLimit) {
  layout l;
  refusedCore(l);
  // 4,194,304 bytes with the newline are read (and the list is then
  // refused by its own limit); one byte more ends the broker while reading.
  for (std::size_t size : {std::size_t(4194303), std::size_t(4194304), std::size_t(0)}) {
    std::string line(size, ' ');
    if (size > 0) line[0] = '[';
    session s;
    ztest::startOptions o;
    ASSERT_TRUE(ztest::startBroker(s, l, line, o));
    EXPECT_TRUE(ztest::closesQuietly(s)) << size;
    EXPECT_TRUE(ztest::finish(s)) << size;
  }
}

TEST(Loop, EndToEnd) {
  layout l;
  refusedCore(l);
  const std::string Q = ztest::profileWith("\"q\":true");
  session s;
  ASSERT_TRUE(ztest::startBroker(s, l, ztest::listFor({P, Q})));
  ztest::sendLine(s, "stop");
  ztest::sendLine(s, P);
  ASSERT_EQ(ztest::readLine(s), "idle");
  ztest::sendLine(s, Q);
  ASSERT_EQ(ztest::readLine(s), "idle");
  ztest::sendLine(s, ztest::profileWith("\"not\":\"listed\""));
  EXPECT_TRUE(ztest::closesQuietly(s));
  EXPECT_TRUE(ztest::finish(s));
}

TEST(Loop, ProfileLineLimitEndToEnd) {
  layout l;
  refusedCore(l);
  const std::string longest = ztest::profileOfSize(1048575);
  const std::string tooLong = ztest::profileOfSize(1048576);
  session s;
  ASSERT_TRUE(ztest::startBroker(s, l, ztest::listFor({longest, tooLong})));
  ztest::sendLine(s, longest);
  ASSERT_EQ(ztest::readLine(s), "idle");
  ztest::sendLine(s, tooLong);
  EXPECT_TRUE(ztest::closesQuietly(s));
  EXPECT_TRUE(ztest::finish(s));
}

TEST(Loop, ClosedPeerNeverKillsTheBroker) {
  layout l;
  refusedCore(l);
  for (int i = 0; i < 20; ++i) {
    session s;
    ASSERT_TRUE(ztest::startBroker(s, l, list));
    ztest::sendLine(s, P);
    // Gone before "idle" is written: the write fails, no SIGPIPE.
    EXPECT_TRUE(ztest::finish(s));
  }
}

}  // namespace
