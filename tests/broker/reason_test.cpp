// Every refusal of the command line, the ticket, the list and the profile
// names its own reason, and every reason has its own word.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "digest.h"
#include "launch.h"
#include "profile.h"
#include "reason.h"
#include "support.h"

namespace {

using broker::reason;

TEST(Reason, EveryReasonHasAWordOfItsOwn) {
  std::set<std::string_view> seen;
  for (auto i = static_cast<int>(reason::none) + 1; i < static_cast<int>(reason::count_); ++i) {
    std::string_view w = broker::word(static_cast<reason>(i));
    EXPECT_TRUE(seen.insert(w).second) << w;
    EXPECT_NE(w, "none") << i;
    for (char c : w) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '-') << w;
  }
}

TEST(Reason, CommandLine) {
  const std::string c(64, 'a');
  struct row {
    std::vector<std::string> args;
    reason want;
  } rows[] = {
      {{}, reason::argumentCount},
      {{"1024", "t"}, reason::argumentCount},
      {{"1024", "t", c, "x"}, reason::argumentCount},
      {{"1023", "t", c}, reason::port},
      {{"+1024", "t", c}, reason::port},
      {{"1024", "t", c.substr(1)}, reason::commitmentLength},
      {{"1024", "t", c + "0"}, reason::commitmentLength},
      {{"1024", "t", c}, reason::none},
  };
  for (const auto& r : rows) {
    std::vector<const char*> argv = {"broker"};
    for (const auto& a : r.args) argv.push_back(a.c_str());
    auto got = broker::parseArguments(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(got.has_value(), r.want == reason::none) << r.args.size();
    EXPECT_EQ(got.Why, r.want) << broker::word(got.Why);
  }
}

TEST(Reason, Ticket) {
  ztest::tempDir d;
  const std::string good = ztest::ticketText('a');
  auto file = [&](const std::string& name, const std::string& content, unsigned mode = 0600) {
    std::string p = d.Path + "/" + name;
    ztest::writeFile(p, content, mode);
    return p;
  };
  const std::string real = file("zavlen-session-real", good);
  const std::string link = d.Path + "/zavlen-session-link";
  std::filesystem::create_symlink(real, link);
  const std::string dir = d.Path + "/zavlen-session-dir";
  std::filesystem::create_directory(dir);
  const std::string fifo = d.Path + "/zavlen-session-fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct row {
    std::string path;
    reason want;
  } rows[] = {
      {real, reason::none},
      {file("Zavlen-session-x", good), reason::ticketName},
      {d.Path + "/zavlen-session-missing", reason::ticketMissing},
      {link, reason::ticketType},
      {dir, reason::ticketType},
      {fifo, reason::ticketType},
      {file("zavlen-session-nl", good + "\n"), reason::ticketSize},
      {file("zavlen-session-open", good, 0640), reason::ticketMode},
      {file("zavlen-session-magic", "zavlen-v2:" + std::string(64, 'a')), reason::ticketMagic},
      {file("zavlen-session-g", "zavlen-v1:" + std::string(63, 'a') + "g"), reason::ticketDigits},
  };
  for (const auto& r : rows) {
    auto got = broker::ticketDigestOf(r.path);
    EXPECT_EQ(got.has_value(), r.want == reason::none) << r.path;
    EXPECT_EQ(got.Why, r.want) << r.path << ": " << broker::word(got.Why);
  }
}

TEST(Reason, ListAndProfile) {
  const std::string d = zdigest::digest("p");
  std::string many = "[";
  for (int i = 0; i < 501; ++i) many += (i != 0 ? ",\"" : "\"") + d + "\"";
  many += "]";
  struct listRow {
    std::string line;
    reason want;
  } lists[] = {
      {"[\"" + d + "\"]", reason::none},
      {std::string(34001, ' '), reason::listSize},
      {"[\"" + d + "\"", reason::listJson},
      {"[\"" + d + "\",1]", reason::listJson},
      {"{}", reason::listJson},
      {"[]", reason::listCount},
      {"null", reason::listCount},
      {many, reason::listCount},
      {"[\"" + d.substr(1) + "\"]", reason::listEntry},
      {"[\"" + d.substr(1) + "g\"]", reason::listEntry},
  };
  for (const auto& r : lists) {
    auto got = broker::allowedProfiles(r.line);
    EXPECT_EQ(got.has_value(), r.want == reason::none) << r.line.substr(0, 80);
    EXPECT_EQ(got.Why, r.want) << r.line.substr(0, 80) << ": " << broker::word(got.Why);
  }

  const std::string in = R"("inbounds":[{"protocol":"tun"}])";
  const std::string log = R"("log":{"access":"none"})";
  const std::string out = R"("outbounds":[{}])";
  struct profileRow {
    std::string profile;
    reason want;
  } profiles[] = {
      {"{" + in + "," + log + "," + out + "}", reason::none},
      {"{" + in + "," + log + "," + out + "} {}", reason::profileJson},
      {"{" + in + "," + log + "," + out + R"(,"log":{"error":0}})", reason::profileJson},
      {"", reason::profileJson},
      {"null", reason::profileInbounds},
      {R"({"inbounds":[{"protocol":"tun"},{"protocol":"tun"}],)" + log + "," + out + "}",
       reason::profileInbounds},
      {R"({"inbounds":[{"protocol":"TUN"}],)" + log + "," + out + "}", reason::profileTun},
      {"{" + in + R"(,"log":{"access":"None"},)" + out + "}", reason::profileLogAccess},
      {"{" + in + R"(,"log":{"access":"none","error":"/tmp/e"},)" + out + "}", reason::profileLogError},
      {"{" + in + "," + log + R"(,"outbounds":[]})", reason::profileOutbounds},
  };
  for (const auto& r : profiles) {
    EXPECT_EQ(broker::acceptance(r.profile), r.want) << r.profile << ": " << broker::word(broker::acceptance(r.profile));
    EXPECT_EQ(broker::acceptable(r.profile), r.want == reason::none) << r.profile;
  }
}

}  // namespace
