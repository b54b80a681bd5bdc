// The probe's DNS query and the checks of replies (over UDP with EDNS, and
// TCP's framing), the plan of a lookup, resolver files, and the macOS
// resolver service's callbacks: tables of packets, callback sequences and
// what each means.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <string>
#include <vector>

#include "dns.h"

using namespace zprobe;
using dns::verdict;

namespace {

// Two bytes in network order, high byte first: 0x1234 gives 12 34. The braces build the string
// from exactly two characters, so a zero byte stays in it.
std::string u16(unsigned v) { return {static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)}; }

// Puts a dotted name into the form a DNS packet holds: a length byte before each label and a zero
// byte at the end. "srv.example.com" becomes 3 srv 7 example 3 com 0, 17 bytes. Labels must stay
// below 64 bytes, because the two top bits of a length byte mark a compression pointer.
std::string wire(const std::string& dotted) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = dotted.find('.', start);
    // For the last label there is no dot, and npos as the count takes the rest of the text.
    std::string label = dotted.substr(start, dot == std::string::npos ? dot : dot - start);
    out.push_back(static_cast<char>(label.size()));
    out += label;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // The zero byte is built by count, since a "\0" literal would be appended as an empty string.
  return out + std::string(1, '\0');
}

// The four address bytes in network order, as an A record's data holds them.
std::string v4(const char* text) {
  in_addr a{};
  ::inet_pton(AF_INET, text, &a);
  return std::string(reinterpret_cast<const char*>(&a), 4);
}

// One resource record: owner, type, class, a TTL of 60 s (0x3c), data length, data. The length is
// counted from the data, so a row that passes data of an odd size still gets a well-formed record.
// Damage has to be done to the finished string.
std::string rr(const std::string& ownerWire, unsigned type, const std::string& data, unsigned cls = 1) {
  return ownerWire + u16(type) + u16(cls) + std::string("\0\0\0\x3c", 4) + u16(static_cast<unsigned>(data.size())) + data;
}

// A reply that is right by default, for the tests to spoil one thing at a time. Flags 0x8180 mean
// a response with recursion desired and available, and code 0. The answer count follows the
// vector's size, while Questions is set by hand and must be changed together with Question if the
// two are to agree.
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

// The id and name the tests pass to readReply. They match the defaults of packet, so an unchanged
// packet counts as the reply to this query.
constexpr std::uint16_t id = 0x1234;
const std::string name = "srv.example.com";

// Gives addresses a printable form and a missing one the word "none", so that a table can state
// both as plain strings.
std::string text(const std::optional<ipAddress>& a) {
  if (!a) return "none";
  char buf[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, a->Bytes.data(), buf, sizeof buf);
  return buf;
}

}  // namespace

// Without EDNS (for a server that refuses it).
TEST(Dns, QueryIsOneAQuestionWithRecursion) {
  // The name goes in with capitals and is expected in lower case on the wire. The explicit lengths
  // 12 and 4 keep the zero bytes that would otherwise end the literals.
  EXPECT_EQ(dns::query(0xBEEF, "Srv.Example.com", false),
            std::string("\xBE\xEF\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12) + wire("srv.example.com") +
                std::string("\x00\x01\x00\x01", 4));
}

// Each row makes one change to a good reply and states the verdict and the address that readReply
// should give for the bytes. The default "none" makes a row without an address check that none is
// reported.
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
  // The packet is made anew for each call, so a row's change cannot leak into the next. The
  // parameter is auto because every lambda has its own type.
  auto add = [&rows](const char* what, auto change, verdict want, const char* address = "none") {
    packet p;
    change(p);
    rows.push_back({what, p, want, address});
  };
  add("the answer", [](packet&) {}, verdict::answer, "20.0.0.1");
  // Question and owner differ in case from each other and from the name asked for, so all the
  // comparisons have to ignore case.
  add("the name in other letter case", [](packet& p) { p.Question = wire("SRV.example.COM") + u16(1) + u16(1);
        p.Answers = {rr(wire("srv.EXAMPLE.com"), 1, v4("20.0.0.1"))}; }, verdict::answer, "20.0.0.1");
  add("an answer that names the question by a pointer", [&](packet& p) { p.Answers = {rr(toQuestion, 1, v4("20.0.0.9"))}; },
      verdict::answer, "20.0.0.9");
  add("two A records: the first counts", [](packet& p) { p.Answers.push_back(rr(wire(name), 1, v4("20.0.0.2"))); },
      verdict::answer, "20.0.0.1");
  add("a CNAME chain inside the reply",
      [](packet& p) {
        // The address stands before the two aliases that lead to it (srv to alias, alias to edge).
        // One pass in record order would miss it: the chain has to be followed whatever the order
        // of the records.
        p.Answers = {rr(wire("edge.cdn.example"), 1, v4("20.0.0.7")), rr(wire(name), 5, wire("alias.example.net")),
                     rr(wire("alias.example.net"), 5, wire("edge.cdn.example"))};
      },
      verdict::answer, "20.0.0.7");
  add("a CNAME whose target is a pointer",
      [&](packet& p) {
        // The alias's target points at the owner of the first record,
        // edge.cdn.example, at 12 + question + 0.
        unsigned at = 12 + static_cast<unsigned>(p.Question.size());
        // A pointer is two bytes: the top bits 11, then a 14-bit offset from the start of the
        // packet. Here the question takes 17 + 4 = 21 bytes, so the offset is 12 + 21 = 33 and the
        // bytes are C0 21.
        p.Answers = {rr(wire("edge.cdn.example"), 1, v4("20.0.0.8")),
                     rr(wire(name), 5, std::string(1, static_cast<char>(0xC0 | (at >> 8))) + static_cast<char>(at & 0xFF))};
      },
      verdict::answer, "20.0.0.8");
  // Not the reply to this query: the wait goes on.
  add("wrong id", [](packet& p) { p.Id = 0x1235; }, verdict::ignore);
  // 0x0100 lacks the top bit, which marks a response; it is what a query itself carries.
  add("not a response", [](packet& p) { p.Flags = 0x0100; }, verdict::ignore);
  // The opcode sits in bits 11 to 14 of the flags, so this is opcode 2 in an otherwise good
  // response.
  add("another opcode", [](packet& p) { p.Flags = 0x8180 | (2u << 11); }, verdict::ignore);
  add("another question", [](packet& p) { p.Question = wire("other.example.com") + u16(1) + u16(1); }, verdict::ignore);
  add("a question for AAAA", [](packet& p) { p.Question = wire(name) + u16(28) + u16(1); }, verdict::ignore);
  add("a question in class CH", [](packet& p) { p.Question = wire(name) + u16(1) + u16(3); }, verdict::ignore);
  add("no question", [](packet& p) { p.Questions = 0; p.Question.clear(); }, verdict::ignore);
  // Count and bytes agree here, so the packet is well formed and the number of questions alone
  // makes it no reply to this query.
  add("two questions", [](packet& p) { p.Questions = 2; p.Question += p.Question; }, verdict::ignore);
  // The pointer stands at offset 12 and names offset 14, the byte right after itself. Names may
  // point only backwards.
  add("a question name that points forward", [](packet& p) { p.Question = std::string("\xC0\x0E", 2) + u16(1) + u16(1); },
      verdict::ignore);
  add("an answer name that points at itself",
      [&](packet& p) {
        // The first answer starts at this offset (33), so its owner name points at its own first
        // byte. A reader that followed it without a bound would never end.
        unsigned at = 12 + static_cast<unsigned>(p.Question.size());
        p.Answers = {rr(std::string(1, static_cast<char>(0xC0 | (at >> 8))) + static_cast<char>(at & 0xFF), 1, v4("20.0.0.1"))};
      },
      verdict::ignore);
  // The length field still says 4 while two bytes of address remain. Without the truncation flag
  // that makes the packet damaged, not short.
  add("an answer longer than the packet", [](packet& p) { p.Answers[0] = p.Answers[0].substr(0, p.Answers[0].size() - 2); },
      verdict::ignore);
  // Truncated: the whole answer comes over TCP; an address the reply holds
  // complete is kept for when TCP gives nothing.
  add("truncation flag with the record", [](packet& p) { p.Flags |= 0x0200; }, verdict::truncated, "20.0.0.1");
  add("truncation flag without records", [](packet& p) { p.Flags |= 0x0200; p.Answers.clear(); }, verdict::truncated);
  // One byte of the address is missing, so there is nothing complete to keep; the flag still makes
  // the verdict truncated where the same damage without it gives ignore.
  add("truncation flag with the record cut", [](packet& p) {
        p.Flags |= 0x0200; p.Answers[0].resize(p.Answers[0].size() - 1); }, verdict::truncated);
  // The flag outweighs code 2 for the verdict, but the address is not kept, although its record is
  // complete.
  add("truncation flag and an error code", [](packet& p) { p.Flags |= 0x0202; }, verdict::truncated);
  // A server that does not know EDNS: asked again without it.
  add("format error", [](packet& p) { p.Flags = 0x8181; p.Answers.clear(); }, verdict::noEdns);
  add("not implemented", [](packet& p) { p.Flags = 0x8184; p.Answers.clear(); }, verdict::noEdns);
  // This server's reply, but no address: the next server is asked.
  add("no such name", [](packet& p) { p.Flags = 0x8183; p.Answers.clear(); }, verdict::failed);
  // The good record is left in on purpose: an error code makes the reply a failure whatever
  // records come with it.
  add("server failure", [](packet& p) { p.Flags = 0x8182; }, verdict::failed);
  add("refused", [](packet& p) { p.Flags = 0x8185; p.Answers.clear(); }, verdict::failed);
  add("no answer at all", [](packet& p) { p.Answers.clear(); }, verdict::failed);
  add("no A record, only AAAA", [](packet& p) { p.Answers = {rr(wire(name), 28, std::string(16, '\x20'))}; }, verdict::failed);
  add("an A record of another name", [](packet& p) { p.Answers = {rr(wire("other.example.com"), 1, v4("20.0.0.1"))}; },
      verdict::failed);
  // The length field says 6 and six bytes follow, so the packet can be read to its end. The record
  // is merely no address, hence failed and not ignore.
  add("an A record of the wrong size", [](packet& p) { p.Answers = {rr(wire(name), 1, v4("20.0.0.1") + "xx")}; },
      verdict::failed);
  add("an A record in class CH", [](packet& p) { p.Answers = {rr(wire(name), 1, v4("20.0.0.1"), 3)}; }, verdict::failed);
  add("a CNAME to a name without an address", [](packet& p) { p.Answers = {rr(wire(name), 5, wire("gone.example.net"))}; },
      verdict::failed);
  add("a CNAME loop",
      [](packet& p) {
        // The two aliases lead to each other, so following them has to stop by itself.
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

// A cut reply without the truncation flag must not count, even when the part that arrived would
// do. The address record comes first here, so the longer cuts hold it complete and still have to
// be ignored, because the header promises two records.
TEST(Dns, EveryCutOfAReplyIsIgnored) {
  packet p;
  p.Answers = {rr(wire("edge.cdn.example"), 1, v4("20.0.0.7")), rr(wire(name), 5, wire("edge.cdn.example"))};
  std::string whole = p.bytes();
  // If the whole packet were not an answer, the cuts below would prove nothing.
  ASSERT_EQ(dns::readReply(whole, id, name).Verdict, verdict::answer);
  for (std::size_t n = 0; n < whole.size(); ++n)
    EXPECT_EQ(dns::readReply(whole.substr(0, n), id, name).Verdict, verdict::ignore) << n << " bytes";
}

// The rows fix how strict the reading is: the keyword in lower case at the start of the line, then
// blanks or tabs, then a plain IPv4 address. A carriage return, a trailing comment and a missing
// last newline are accepted; a leading zero, a missing part or IPv6 drops the line. At most three
// servers are kept, in file order.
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

// Callback sequences as mDNSResponder delivers them to a query with
// kDNSServiceFlagsReturnIntermediates, each with what the lookup makes of
// it. A negative answer (no such name, no A record, an interface without a
// DNS service of its own: a suppressed question) comes as one callback with
// kDNSServiceErr_NoSuchRecord, the Add flag and the address 0.0.0.0.
TEST(Dns, ServiceCallbackSequences) {
  auto v4addr = [](const char* a) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    ::inet_pton(AF_INET, a, &in.sin_addr);
    return in;
  };
  // Named objects, because the rows below hold pointers to them; they have to live until the last
  // row is checked.
  const sockaddr_in a5 = v4addr("20.0.0.5"), a6 = v4addr("20.0.0.6"), a7 = v4addr("20.0.0.7"), zero = v4addr("0.0.0.0");
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  // Returns the address of its argument, so it must be given a named object and not a temporary.
  auto sa = [](const auto& x) { return reinterpret_cast<const sockaddr*>(&x); };
  constexpr std::uint32_t add = dns::serviceFlagAdd, more = 0x1;
  constexpr std::int32_t noSuchRecord = dns::serviceNoSuchRecord, notRunning = -65563, denied = -65570;
  using dns::serviceAction;
  // call is the result of starting the query, and callbacks is what came after it, in order, each
  // as error, flags and address. A callback without the Add flag takes an address away.
  struct row {
    const char* what;
    std::int32_t call;
    std::vector<dns::serviceCallback> callbacks;
    serviceAction want;
    const char* first = "none";
  };
  const row rows[] = {
      {"two addresses, more coming after the first", 0, {{0, add | more, sa(a5)}, {0, add, sa(a6)}}, serviceAction::answer,
       "20.0.0.5"},
      {"no such name or no A record", 0, {{noSuchRecord, add, sa(zero)}}, serviceAction::fallBack},
      {"an interface without a DNS service of its own (suppressed)", 0, {{noSuchRecord, add, sa(zero)}},
       serviceAction::fallBack},
      {"an address removed, then another added", 0, {{0, 0, sa(a5)}, {0, add, sa(a7)}}, serviceAction::answer, "20.0.0.7"},
      {"only a removal", 0, {{0, 0, sa(a5)}}, serviceAction::wait},
      {"0.0.0.0 without an error is no address", 0, {{0, add | more, sa(zero)}, {0, add, sa(a6)}}, serviceAction::answer,
       "20.0.0.6"},
      {"an IPv6 address only", 0, {{0, add, sa(in6)}}, serviceAction::wait},
      {"no address at all", 0, {{0, add, nullptr}}, serviceAction::wait},
      {"refused by policy, without an address", 0, {{denied, 0, nullptr}}, serviceAction::fallBack},
      {"the negative answer first: an address after it is not waited for", 0,
       {{noSuchRecord, add, sa(zero)}, {0, add, sa(a5)}}, serviceAction::fallBack},
      {"the call failed at once (the daemon is not running)", notRunning, {}, serviceAction::fallBack},
      {"nothing in time, which is all a query without intermediate results gets for a negative answer", 0, {},
       serviceAction::wait},
  };
  // Each sequence is judged as a whole and the first event that settles it wins: an address after
  // a negative answer changes nothing, while a removal settles nothing and the lookup waits on.
  for (const auto& r : rows) {
    dns::serviceStep s = dns::serviceDecide(r.call, r.callbacks);
    EXPECT_EQ(s.Action, r.want) << r.what;
    EXPECT_EQ(text(s.First), r.first) << r.what;
  }
  EXPECT_EQ(dns::serviceFlagReturnIntermediates, 0x1000u);
  // A query that started well has settled nothing yet.
  EXPECT_EQ(dns::serviceCall(0).Action, serviceAction::wait);
}

TEST(Dns, QueryCarriesEdnsWithAPayloadOf1232) {
  // The last count, additional records, is 1 for the OPT record. That record is a root name (00),
  // type 41 (00 29), the payload size in the class field (04 D0 = 1232), four zero bytes and an
  // empty data part, 11 bytes in all.
  std::string header = std::string("\xBE\xEF\x01\x00\x00\x01\x00\x00\x00\x00\x00\x01", 12);
  EXPECT_EQ(dns::query(0xBEEF, "srv.example.com", true),
            header + wire("srv.example.com") + std::string("\x00\x01\x00\x01", 4) +
                std::string("\x00\x00\x29\x04\xD0\x00\x00\x00\x00\x00\x00", 11));
  // The reply of a server that knows EDNS carries an OPT record among the
  // additional records; it changes nothing.
  packet p;
  std::string withOpt = p.bytes();
  // Byte 11 is the low byte of the additional count; it has to go up together with the record
  // appended below.
  withOpt[11] = 1;
  withOpt += std::string("\x00\x00\x29\x04\xD0\x00\x00\x00\x00\x00\x00", 11);
  EXPECT_EQ(text(dns::readReply(withOpt, id, name).First), "20.0.0.1");
}

// Each record takes 16 bytes thanks to the pointer to the question's name, so the reply is 12 + 21
// + 40 * 16 = 673 bytes, too long for the 512 of plain UDP.
TEST(Dns, FortyAddressesInOneReply) {
  packet p;
  p.Answers.clear();
  for (int i = 1; i <= 40; ++i) {
    std::string a = "20.0.1." + std::to_string(i);
    p.Answers.push_back(rr("\xC0\x0C", 1, v4(a.c_str())));
  }
  std::string whole = p.bytes();
  EXPECT_GT(whole.size(), 512u);
  EXPECT_LE(whole.size(), dns::ednsPayload);
  dns::reply r = dns::readReply(whole, id, name);
  EXPECT_EQ(r.Verdict, verdict::answer);
  EXPECT_EQ(text(r.First), "20.0.1.1");
  // Cut at 512 bytes with the truncation flag, as a server without EDNS
  // sends it: the records that fit are complete, the last one cut.
  packet t = p;
  t.Flags |= 0x0200;
  // After the first 33 bytes there is room for 29 whole records and 15 bytes of the thirtieth.
  std::string cut = t.bytes().substr(0, 512);
  r = dns::readReply(cut, id, name);
  EXPECT_EQ(r.Verdict, verdict::truncated);
  EXPECT_EQ(text(r.First), "20.0.1.1");
  // The same over TCP: the framed message.
  std::string stream = dns::framed(whole);
  // Over TCP a message follows its length in two bytes, high byte first: 673 is 02 A1. One byte
  // alone cannot tell the length yet, which is why the next check expects nothing.
  ASSERT_EQ(dns::framedLength(stream), whole.size());
  EXPECT_EQ(dns::framedLength(stream.substr(0, 1)), std::nullopt);
  EXPECT_EQ(stream.substr(2), whole);
  EXPECT_EQ(dns::framed(std::string(0x1234, 'x')).substr(0, 2), "\x12\x34");
}

TEST(Dns, ThePlanOfALookup) {
  using std::chrono::milliseconds;
  // Unknown servers: a quarter second, then doubled for each attempt.
  EXPECT_EQ(dns::gapAfter(0, std::nullopt), milliseconds(250));
  EXPECT_EQ(dns::gapAfter(1, std::nullopt), milliseconds(500));
  EXPECT_EQ(dns::gapAfter(2, std::nullopt), milliseconds(1000));
  // Doubling alone would give 250 * 512 = 128000 ms here; the gap stops growing at 4 s.
  EXPECT_EQ(dns::gapAfter(9, std::nullopt), milliseconds(4000));
  // A server that answered before: twice its round trip, within limits.
  EXPECT_EQ(dns::gapAfter(0, milliseconds(2)), milliseconds(250));
  EXPECT_EQ(dns::gapAfter(0, milliseconds(300)), milliseconds(600));
  // 1200 is more than the 1000 that the next line is held to, so the limits of 250 and 1000 apply
  // to twice the round trip, before the doubling for later attempts.
  EXPECT_EQ(dns::gapAfter(1, milliseconds(300)), milliseconds(1200));
  EXPECT_EQ(dns::gapAfter(0, milliseconds(900)), milliseconds(1000));
  // Servers marked silent go behind the others, and both groups keep their own order: with 0 and 1
  // silent, 2 is asked first, then 0, then 1. Silent servers are still asked, so a list of silent
  // ones keeps its order.
  struct row {
    std::vector<bool> silent;
    std::vector<std::size_t> order;
  } rows[] = {
      {{false, false, false}, {0, 1, 2}},
      {{true, false, false}, {1, 2, 0}},
      {{true, true, false}, {2, 0, 1}},
      {{false, true, false}, {0, 2, 1}},
      {{true, true, true}, {0, 1, 2}},
      {{true}, {0}},
      {{}, {}},
  };
  for (const auto& r : rows) EXPECT_EQ(dns::askOrder(r.silent), r.order);
}
