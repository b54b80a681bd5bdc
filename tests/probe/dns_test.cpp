// The probe's DNS query and the checks of replies, resolver files, and the
// macOS resolver service's replies: tables of packets and what each means.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "dns.h"

using namespace zprobe;
using dns::verdict;

namespace {

std::string u16(unsigned v) { return {static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)}; }

std::string wire(const std::string& dotted) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = dotted.find('.', start);
    std::string label = dotted.substr(start, dot == std::string::npos ? dot : dot - start);
    out.push_back(static_cast<char>(label.size()));
    out += label;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out + std::string(1, '\0');
}

std::string v4(const char* text) {
  in_addr a{};
  ::inet_pton(AF_INET, text, &a);
  return std::string(reinterpret_cast<const char*>(&a), 4);
}

std::string rr(const std::string& ownerWire, unsigned type, const std::string& data, unsigned cls = 1) {
  return ownerWire + u16(type) + u16(cls) + std::string("\0\0\0\x3c", 4) + u16(static_cast<unsigned>(data.size())) + data;
}

struct packet {
  unsigned Id = 0x1234, Flags = 0x8180, Questions = 1;
  std::string Question = wire("srv.example.com") + u16(1) + u16(1);
  std::vector<std::string> Answers = {rr(wire("srv.example.com"), 1, v4("20.0.0.1"))};
  std::string bytes() const {
    std::string p = u16(Id) + u16(Flags) + u16(Questions) + u16(static_cast<unsigned>(Answers.size())) + u16(0) + u16(0);
    p += Question;
    for (const auto& a : Answers) p += a;
    return p;
  }
};

constexpr std::uint16_t id = 0x1234;
const std::string name = "srv.example.com";

std::string text(const std::optional<ipAddress>& a) {
  if (!a) return "none";
  char buf[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, a->Bytes.data(), buf, sizeof buf);
  return buf;
}

}  // namespace

TEST(Dns, QueryIsOneAQuestionWithRecursion) {
  EXPECT_EQ(dns::query(0xBEEF, "Srv.Example.com"),
            std::string("\xBE\xEF\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12) + wire("srv.example.com") +
                std::string("\x00\x01\x00\x01", 4));
}

TEST(Dns, RepliesAndWhatTheyMean) {
  // Offsets of the names in a reply: the question's name is at 12.
  const std::string toQuestion = "\xC0\x0C";
  struct row {
    const char* what;
    packet p;
    verdict want;
    const char* address = "none";
  };
  std::vector<row> rows;
  auto add = [&rows](const char* what, auto change, verdict want, const char* address = "none") {
    packet p;
    change(p);
    rows.push_back({what, p, want, address});
  };
  add("the answer", [](packet&) {}, verdict::answer, "20.0.0.1");
  add("the name in other letter case", [](packet& p) { p.Question = wire("SRV.example.COM") + u16(1) + u16(1);
        p.Answers = {rr(wire("srv.EXAMPLE.com"), 1, v4("20.0.0.1"))}; }, verdict::answer, "20.0.0.1");
  add("an answer that names the question by a pointer", [&](packet& p) { p.Answers = {rr(toQuestion, 1, v4("20.0.0.9"))}; },
      verdict::answer, "20.0.0.9");
  add("two A records: the first counts", [](packet& p) { p.Answers.push_back(rr(wire(name), 1, v4("20.0.0.2"))); },
      verdict::answer, "20.0.0.1");
  add("a CNAME chain inside the reply",
      [](packet& p) {
        p.Answers = {rr(wire("edge.cdn.example"), 1, v4("20.0.0.7")), rr(wire(name), 5, wire("alias.example.net")),
                     rr(wire("alias.example.net"), 5, wire("edge.cdn.example"))};
      },
      verdict::answer, "20.0.0.7");
  add("a CNAME whose target is a pointer",
      [&](packet& p) {
        // The alias's target points at the owner of the first record,
        // edge.cdn.example, at 12 + question + 0.
        unsigned at = 12 + static_cast<unsigned>(p.Question.size());
        p.Answers = {rr(wire("edge.cdn.example"), 1, v4("20.0.0.8")),
                     rr(wire(name), 5, std::string(1, static_cast<char>(0xC0 | (at >> 8))) + static_cast<char>(at & 0xFF))};
      },
      verdict::answer, "20.0.0.8");
  // Not the reply to this query: the wait goes on.
  add("wrong id", [](packet& p) { p.Id = 0x1235; }, verdict::ignore);
  add("not a response", [](packet& p) { p.Flags = 0x0100; }, verdict::ignore);
  add("another opcode", [](packet& p) { p.Flags = 0x8180 | (2u << 11); }, verdict::ignore);
  add("another question", [](packet& p) { p.Question = wire("other.example.com") + u16(1) + u16(1); }, verdict::ignore);
  add("a question for AAAA", [](packet& p) { p.Question = wire(name) + u16(28) + u16(1); }, verdict::ignore);
  add("a question in class CH", [](packet& p) { p.Question = wire(name) + u16(1) + u16(3); }, verdict::ignore);
  add("no question", [](packet& p) { p.Questions = 0; p.Question.clear(); }, verdict::ignore);
  add("two questions", [](packet& p) { p.Questions = 2; p.Question += p.Question; }, verdict::ignore);
  add("a question name that points forward", [](packet& p) { p.Question = std::string("\xC0\x0E", 2) + u16(1) + u16(1); },
      verdict::ignore);
  add("an answer name that points at itself",
      [&](packet& p) {
        unsigned at = 12 + static_cast<unsigned>(p.Question.size());
        p.Answers = {rr(std::string(1, static_cast<char>(0xC0 | (at >> 8))) + static_cast<char>(at & 0xFF), 1, v4("20.0.0.1"))};
      },
      verdict::ignore);
  add("an answer longer than the packet", [](packet& p) { p.Answers[0] = p.Answers[0].substr(0, p.Answers[0].size() - 2); },
      verdict::ignore);
  // This server's reply, but no address: the next server is asked.
  add("truncation flag", [](packet& p) { p.Flags |= 0x0200; }, verdict::failed);
  add("no such name", [](packet& p) { p.Flags = 0x8183; p.Answers.clear(); }, verdict::failed);
  add("server failure", [](packet& p) { p.Flags = 0x8182; }, verdict::failed);
  add("refused", [](packet& p) { p.Flags = 0x8185; p.Answers.clear(); }, verdict::failed);
  add("no answer at all", [](packet& p) { p.Answers.clear(); }, verdict::failed);
  add("no A record, only AAAA", [](packet& p) { p.Answers = {rr(wire(name), 28, std::string(16, '\x20'))}; }, verdict::failed);
  add("an A record of another name", [](packet& p) { p.Answers = {rr(wire("other.example.com"), 1, v4("20.0.0.1"))}; },
      verdict::failed);
  add("an A record of the wrong size", [](packet& p) { p.Answers = {rr(wire(name), 1, v4("20.0.0.1") + "xx")}; },
      verdict::failed);
  add("an A record in class CH", [](packet& p) { p.Answers = {rr(wire(name), 1, v4("20.0.0.1"), 3)}; }, verdict::failed);
  add("a CNAME to a name without an address", [](packet& p) { p.Answers = {rr(wire(name), 5, wire("gone.example.net"))}; },
      verdict::failed);
  add("a CNAME loop",
      [](packet& p) {
        p.Answers = {rr(wire(name), 5, wire("b.example.net")), rr(wire("b.example.net"), 5, wire(name))};
      },
      verdict::failed);
  add("an A record of the alias only, without the CNAME", [](packet& p) { p.Answers = {rr(wire("alias.example.net"), 1, v4("20.0.0.3"))}; },
      verdict::failed);
  for (const auto& r : rows) {
    dns::reply got = dns::readReply(r.p.bytes(), id, name);
    EXPECT_EQ(got.Verdict, r.want) << r.what;
    EXPECT_EQ(text(got.First), r.address) << r.what;
  }
}

TEST(Dns, EveryCutOfAReplyIsIgnored) {
  packet p;
  p.Answers = {rr(wire("edge.cdn.example"), 1, v4("20.0.0.7")), rr(wire(name), 5, wire("edge.cdn.example"))};
  std::string whole = p.bytes();
  ASSERT_EQ(dns::readReply(whole, id, name).Verdict, verdict::answer);
  for (std::size_t n = 0; n < whole.size(); ++n)
    EXPECT_EQ(dns::readReply(whole.substr(0, n), id, name).Verdict, verdict::ignore) << n << " bytes";
}

TEST(Dns, NameserverLines) {
  struct row {
    std::string file;
    std::vector<std::string> want;
  } rows[] = {
      {"nameserver 1.2.3.4\n", {"1.2.3.4"}},
      {"nameserver\t8.8.4.4\r\nnameserver   9.9.9.9 # a comment\n", {"8.8.4.4", "9.9.9.9"}},
      {"# nameserver 1.1.1.1\n; nameserver 1.1.1.2\nsearch example.com\noptions timeout:1\n", {}},
      {"nameserver 2001:db8::1\nnameserver 1.2.3.4", {"1.2.3.4"}},
      {"nameserver 1.2.3\nnameserver 010.0.0.1\nnameserver 1.2.3.4x\nnameserver\nnameserver1.2.3.4\n", {}},
      {" nameserver 1.2.3.4\nNAMESERVER 1.2.3.5\n", {}},
      {"nameserver 1.1.1.1\nnameserver 2.2.2.2\nnameserver 3.3.3.3\nnameserver 4.4.4.4\n", {"1.1.1.1", "2.2.2.2", "3.3.3.3"}},
      {"", {}},
  };
  for (const auto& r : rows) {
    std::vector<std::string> got;
    for (const auto& a : dns::nameservers(r.file)) got.push_back(text(a));
    EXPECT_EQ(got, r.want) << r.file;
  }
}

TEST(Dns, ServiceReplies) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  ::inet_pton(AF_INET, "20.0.0.5", &in.sin_addr);
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  const auto* a4 = reinterpret_cast<const sockaddr*>(&in);
  const auto* a6 = reinterpret_cast<const sockaddr*>(&in6);
  struct row {
    const char* what;
    std::int32_t error;
    std::uint32_t flags;
    const sockaddr* address;
    bool done;
    const char* first;
  } rows[] = {
      {"an address added", 0, dns::serviceFlagAdd, a4, true, "20.0.0.5"},
      {"more to come", 0, dns::serviceFlagAdd | 0x1, a4, true, "20.0.0.5"},
      {"an address removed", 0, 0, a4, false, "none"},
      {"no address", 0, dns::serviceFlagAdd, nullptr, false, "none"},
      {"an IPv6 address", 0, dns::serviceFlagAdd, a6, false, "none"},
      {"no such record", -65554, dns::serviceFlagAdd, a4, true, "none"},
      {"timed out", -65568, 0, nullptr, true, "none"},
  };
  for (const auto& r : rows) {
    dns::serviceStep s = dns::serviceReply(r.error, r.flags, r.address);
    EXPECT_EQ(s.Done, r.done) << r.what;
    EXPECT_EQ(text(s.First), r.first) << r.what;
    // Only an error reply sends the name on to the system resolver.
    EXPECT_EQ(dns::askSystemNext(s), r.error != 0) << r.what;
  }
  EXPECT_FALSE(dns::askSystemNext(dns::serviceStep{})) << "no reply in time";
}
