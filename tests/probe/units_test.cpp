// The probe's functions on their own: admission rules, interface tests,
// rounding and median, the output form, and request reading with its limits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "address.h"
#include "admission.h"
#include "bind.h"
#include "guard.h"
#include "interfaces.h"
#include "measure.h"
#include "output.h"
#include "request.h"
#include "resolve.h"

using namespace zprobe;
using namespace std::chrono_literals;

namespace {

// Text that does not parse is recorded as a failure, but the test goes on with an empty address.
// isPublic refuses that address and sameAddress does not match it even with itself, so a mistyped
// literal could satisfy an EXPECT_FALSE; the recorded failure still fails the test.
ipAddress ip(const char* text) {
  auto a = parseIP(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(ipAddress{});
}

std::uint32_t hostOrder(const char* text) {
  in_addr a{};
  ::inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

}  // namespace

TEST(ValidName, Table) {
  // The two sides of the label limit: 63 bytes pass and 64 do not.
  const std::string l63(63, 'a'), l64(64, 'a');
  // 4 labels of 63 and separators: 255; trim to exact totals.
  std::string h253 = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                     std::string(61, 'd');
  // The extra letter makes the last label 62 bytes, still a legal label, so only the total of 254
  // can be the reason for the refusal. The assertion below pins the other total: 3 * 63 + 3 dots +
  // 61 = 253.
  std::string h254 = h253 + "d";
  ASSERT_EQ(h253.size(), 253u);
  struct row {
    // A std::string and not a C string, so that the row with a zero byte reaches validName with
    // all its 5 bytes instead of being cut to "a".
    std::string host;
    bool ok;
  } rows[] = {
      {"a.b", true},          {"localhost", false},   {"", false},
      {"a.b.", false},        {".a.b", false},        {"a..b", false},
      {"x.local", false},     {"x.LOCAL", false},     {"x.LocalHost", false},
      {"a.Localhost", false}, {"local.x", true},      {"x.locale", true},
      {"x.localhost.y", true}, {l63 + ".b", true},    {l64 + ".b", false},
      {h253, true},           {h254, false},          {"a-b.c", true},
      {"-ab.c", false},       {"ab-.c", false},       {"a_b.c", false},
      {"a b.c", false},       {"caf\xc3\xa9.fr", false}, {"a\xff.b", false},
      {"1.2.3.4", true},      {"2001:db8::1", false}, {"[2001:db8::1]", false},
      {"A.B-9.Z0", true},     {"a.b:80", false},      {std::string("a\0b.c", 5), false},
      {".", false},
  };
  for (const auto& r : rows) EXPECT_EQ(validName(r.host), r.ok) << '"' << r.host << '"';
}

TEST(Public, ListedAddresses) {
  for (const char* a : {"1.2.3.4", "8.8.8.8", "100.128.0.1", "172.32.0.1", "198.20.0.1", "192.0.1.1",
                        "223.255.255.255", "11.0.0.0", "192.0.3.0"})
    EXPECT_TRUE(isPublic(ip(a))) << a;
  for (const char* a : {"10.1.2.3", "172.31.255.255", "192.168.0.1", "127.0.0.1", "169.254.1.1", "100.64.0.1",
                        "100.127.255.255", "198.18.0.1", "198.19.255.255", "192.0.2.1", "198.51.100.7",
                        "203.0.113.9", "192.88.99.1", "192.0.0.8", "0.1.2.3", "224.0.0.1", "240.0.0.1",
                        "255.255.255.255", "0.0.0.0"})
    EXPECT_FALSE(isPublic(ip(a))) << a;
  // IPv6 never passes, global or IPv4-mapped alike.
  for (const char* a : {"2001:4860:4860::8888", "::ffff:1.2.3.4", "::1", "2001:db8::1"})
    EXPECT_FALSE(isPublic(ip(a))) << a;
  // An address that was never filled in is refused as well, so a failed parse cannot pass for a
  // public address.
  EXPECT_FALSE(isPublic(ipAddress{}));
}

// For each block, its first and last address must be refused and the addresses directly below and
// above it accepted, unless a neighbour belongs to another block of the list. A wrong base or
// prefix length in isPublic shows up at one of these four points.
TEST(Public, EveryRangeEdge) {
  // Everything that is not public IPv4 unicast, as one list.
  struct range {
    const char* base;
    int len;
  } rejected[] = {{"0.0.0.0", 8},      {"10.0.0.0", 8},      {"100.64.0.0", 10},   {"127.0.0.0", 8},
                  {"169.254.0.0", 16}, {"172.16.0.0", 12},   {"192.0.0.0", 24},    {"192.0.2.0", 24},
                  {"192.88.99.0", 24}, {"192.168.0.0", 16},  {"198.18.0.0", 15},   {"198.51.100.0", 24},
                  {"203.0.113.0", 24}, {"224.0.0.0", 4},     {"240.0.0.0", 4}};
  auto inAny = [&](std::uint64_t v) {
    for (const auto& r : rejected) {
      std::uint64_t first = hostOrder(r.base), size = std::uint64_t{1} << (32 - r.len);
      if (v >= first && v < first + size) return true;
    }
    return false;
  };
  for (const auto& r : rejected) {
    std::uint64_t first = hostOrder(r.base), last = first + (std::uint64_t{1} << (32 - r.len)) - 1;
    EXPECT_FALSE(isPublic(ipv4(static_cast<std::uint32_t>(first)))) << r.base << "/" << r.len;
    EXPECT_FALSE(isPublic(ipv4(static_cast<std::uint32_t>(last)))) << r.base << "/" << r.len << " last";
    if (first > 0 && !inAny(first - 1)) {
      EXPECT_TRUE(isPublic(ipv4(static_cast<std::uint32_t>(first - 1)))) << "below " << r.base;
    }
    if (last < 0xFFFFFFFFu && !inAny(last + 1)) {
      EXPECT_TRUE(isPublic(ipv4(static_cast<std::uint32_t>(last + 1)))) << "above " << r.base;
    }
  }
}

TEST(Addresses, MappedFormEqualsPlain) {
  EXPECT_TRUE(sameAddress(ip("1.2.3.4"), ip("::ffff:1.2.3.4")));
  EXPECT_TRUE(sameAddress(ip("::ffff:1.2.3.4"), ip("1.2.3.4")));
  EXPECT_TRUE(sameAddress(ip("2001:db8::1"), ip("2001:db8::1")));
  EXPECT_FALSE(sameAddress(ip("1.2.3.4"), ip("1.2.3.5")));
  EXPECT_FALSE(sameAddress(ip("1.2.3.4"), ip("::1.2.3.4")));  // compatible form is not mapped
  // Two empty addresses do not count as equal, so a comparison cannot succeed merely because both
  // sides failed to parse.
  EXPECT_FALSE(sameAddress(ipAddress{}, ipAddress{}));
  EXPECT_EQ(unmapped(ip("::ffff:10.0.0.1")).Family, AF_INET);
  EXPECT_FALSE(isPublic(unmapped(ip("::ffff:10.0.0.1"))));
  EXPECT_TRUE(isPublic(unmapped(ip("::ffff:1.2.3.4"))));
}

// The rows fix two conditions that must hold together. The name is a lower-case "en" followed only
// by digits whose value fits in 32 bits, so 4294967295 passes and 4294967296 does not, while
// leading zeros are allowed. The hardware address has exactly 6 bytes; 0, 5 and 8 are refused.
TEST(Physical, NameAndHardware) {
  const std::string mac(6, '\x01');
  struct row {
    const char* name;
    std::string hw;
    bool ok;
  } rows[] = {
      {"en0", mac, true},           {"en12", mac, true},           {"en007", mac, true},
      {"en4294967295", mac, true},  {"en", mac, false},            {"en0a", mac, false},
      {"en-1", mac, false},         {"en+1", mac, false},          {"En0", mac, false},
      {"eth0", mac, false},         {"en4294967296", mac, false},  {"en 0", mac, false},
      {"en_0", mac, false},         {"en99999999999999999999", mac, false},
      {"en0", "", false},           {"en0", std::string(5, 'x'), false},
      {"en0", std::string(8, 'x'), false}, {"bridge0", mac, false}, {"xen0", mac, false},
  };
  for (const auto& r : rows) {
    netif n;
    n.Name = r.name;
    n.Hardware = r.hw;
    EXPECT_EQ(physical(n), r.ok) << r.name << " hw " << r.hw.size();
  }
}

// Starts from one interface that passes and breaks a single condition per row, so each refusal can
// be put down to that condition alone. A new condition in usable needs a row here, and the good
// interface must go on meeting it.
TEST(Usable, EveryCondition) {
  netif good;
  good.Index = 4;
  good.Name = "en0";
  good.Hardware = std::string(6, '\x02');
  good.Flags = IFF_UP | IFF_BROADCAST | IFF_RUNNING;
  EXPECT_TRUE(usable(&good));
  EXPECT_FALSE(usable(nullptr));
  struct row {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(netif&);
  } rows[] = {
      {"index 0", [](netif& n) { n.Index = 0; }},
      {"negative index", [](netif& n) { n.Index = -3; }},
      {"down", [](netif& n) { n.Flags &= ~unsigned{IFF_UP}; }},
      {"loopback", [](netif& n) { n.Flags |= IFF_LOOPBACK; }},
      {"point-to-point", [](netif& n) { n.Flags |= IFF_POINTOPOINT; }},
      {"not physical", [](netif& n) { n.Name = "bridge0"; }},
      {"no hardware address", [](netif& n) { n.Hardware.clear(); }},
  };
  for (const auto& r : rows) {
    // A fresh copy for each row; changes made to the shared one would pile up, and later rows
    // would be refused for an earlier row's reason.
    netif n = good;
    r.change(n);
    EXPECT_FALSE(usable(&n)) << r.what;
  }
}

// Rounds to the nearest millisecond with halves going up, then raises anything below 1 to 1. So
// 2490 us gives 2 and 2500 us gives 3, while 499999 ns would round to 0 and gives 1, as does a
// negative duration.
TEST(Measurement, RoundingHalfUpAtLeastOne) {
  struct row {
    std::chrono::nanoseconds d;
    std::int64_t ms;
  } rows[] = {
      {0ns, 1},         {400us, 1},      {499999ns, 1},    {500us, 1},  {1499999ns, 1}, {1500us, 2},
      {2490us, 2},      {2500us, 3},     {12ms, 12},       {2999ms, 2999}, {-5ms, 1},
  };
  for (const auto& r : rows) EXPECT_EQ(roundMillis(r.d), r.ms) << r.d.count() << " ns";
}

// Fewer than two samples give no value. With three, the second smallest is the true median: 12,
// 30, 15 sorts to 12, 15, 30 and gives 15. With two it is the larger, so 40 and 20 give 40. Equal
// samples count separately: 9, 1, 1 gives 1.
TEST(Measurement, MedianIsSecondSmallest) {
  struct row {
    std::vector<std::int64_t> samples;
    std::optional<std::int64_t> want;
  } rows[] = {
      {{}, std::nullopt}, {{7}, std::nullopt}, {{40, 20}, 40}, {{20, 40}, 40},
      {{12, 30, 15}, 15}, {{30, 12, 15}, 15}, {{5, 5, 9}, 5},  {{9, 1, 1}, 1},
  };
  for (const auto& r : rows) EXPECT_EQ(median(r.samples), r.want) << ::testing::PrintToString(r.samples);
}

TEST(Output, OrderAndEscapes) {
  resultMap m;
  m["b"] = 7;
  m["a<>&"] = std::nullopt;
  m["B"] = 1;
  m["\xc3\xa9"] = 2;  // bytes above ASCII sort after it
  m["q\"\\\n"] = 3;
  m[std::string("x\xe2\x80\xa8y\xe2\x80\xa9")] = -4;
  m["bad\xff"] = 5;
  EXPECT_EQ(formatResult(m),
            "{\"B\":1,\"a\\u003c\\u003e\\u0026\":null,\"b\":7,\"bad\xef\xbf\xbd\":5,\"q\\\"\\\\\\n\":3,"
            "\"x\\u2028y\\u2029\":-4,\"\xc3\xa9\":2}\n");
  // Even an empty result is a complete JSON object with its line feed, which keeps it apart from a
  // refused request that prints nothing.
  EXPECT_EQ(formatResult({}), "{}\n");
  EXPECT_EQ(formatIndex(4), "{\"index\":4}\n");
  EXPECT_EQ(formatIndex(0), "{\"index\":0}\n");
}

namespace {

// Runs the measure command over `input` as standard input. The requests
// here name index 0 (or no interface at all), so nothing is contacted.
std::optional<std::string> measureText(const std::string& input) {
  // An in-memory file takes input of any size before anyone reads it. A pipe would fill up and
  // block here, since the same thread writes the request first and reads it afterwards.
  zguard::fd f(::memfd_create("request", MFD_CLOEXEC));
  EXPECT_TRUE(f);
  size_t off = 0;
  // A write may take only part of the data, so the loop goes on from the offset reached.
  while (off < input.size()) {
    ssize_t n = ::write(f.N, input.data() + off, input.size() - off);
    // Returns a text and not nullopt: nullopt is what many rows expect for a refused request, and
    // a failed write would then pass as one.
    if (n <= 0) return "write failed";
    off += static_cast<size_t>(n);
  }
  ::lseek(f.N, 0, SEEK_SET);
  auto r = measureCommand(f.N, "");
  // No value stands for a refused request, which is distinct from "{}\n", an accepted request with
  // nothing to print.
  if (!r) return std::nullopt;
  return formatResult(*r);
}

// The numbered IDs are all different, so each entry yields its own result member. The list comes
// without brackets so that a caller can append further entries before closing the array.
std::string entries(size_t n, const std::string& idPrefix = "t") {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i != 0) s += ",";
    s += "{\"id\":\"" + idPrefix + std::to_string(i) + "\",\"host\":\"a.b\",\"port\":1}";
  }
  return s;
}

}  // namespace

// Since no interface is usable here, each admitted ID prints as null, and the output shows exactly
// which entries were admitted. Numbers must be plain integers within 64 signed bits: 1.0 and 1e2
// are refused although their values are whole.
TEST(Request, ReadingRules) {
  // The longest admitted ID and one byte more. In the rows with an invalid byte the replacement
  // adds 3 bytes, so 125 + 3 = 128 is kept and 126 + 3 = 129 is skipped.
  const std::string id128(128, 'i'), id129(129, 'i');
  struct row {
    std::string input;
    std::optional<std::string> want;  // empty: no output
  } rows[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"null", "{}\n"},
      {" {} \n", "{}\n"},
      {"{}x", std::nullopt},
      {"{} {}", std::nullopt},
      {"[]", std::nullopt},
      {"{\"targets\":null}", "{}\n"},
      {"{\"targets\":[]}", "{}\n"},
      {"{\"targets\":[null]}", "{}\n"},
      {"{\"targets\":{}}", std::nullopt},
      {"{\"INDEX\":0,\"Targets\":[{\"ID\":\"a\",\"Host\":\"h.x\",\"PORT\":1}]}", "{\"a\":null}\n"},
      {"{\"targets\":[{\"id\":\"a\",\"port\":\"1\"}]}", std::nullopt},
      {"{\"targets\":[{\"id\":\"a\",\"port\":1.0}]}", std::nullopt},
      {"{\"targets\":[{\"id\":\"a\",\"port\":1e2}]}", std::nullopt},
      {"{\"targets\":[{\"id\":5}]}", std::nullopt},
      {"{\"index\":\"1\"}", std::nullopt},
      {"{\"index\":9223372036854775807}", "{}\n"},
      {"{\"index\":9223372036854775808}", std::nullopt},
      {"{\"index\":-9223372036854775809}", std::nullopt},
      {"{\"index\":true}", std::nullopt},
      {"{\"other\":{\"deep\":[1,2,{\"x\":null}]},\"targets\":[{\"id\":\"k\",\"extra\":[true]}]}", "{\"k\":null}\n"},
      // The later of two members wins; a later null leaves text fields alone.
      {"{\"targets\":[{\"id\":\"a\"}],\"targets\":[]}", "{}\n"},
      {"{\"targets\":[{\"id\":\"a\",\"id\":\"b\",\"id\":null}]}", "{\"b\":null}\n"},
      // Admission: empty and over-long IDs are skipped, repeats printed once.
      {"{\"targets\":[{\"id\":\"\"},{\"id\":\"" + id128 + "\"},{\"id\":\"" + id129 + "\"}]}",
       "{\"" + id128 + "\":null}\n"},
      {"{\"targets\":[{\"id\":\"z\"},{\"id\":\"a\"},{\"id\":\"z\"},{\"id\":\"a\"}]}", "{\"a\":null,\"z\":null}\n"},
      // An invalid byte becomes U+FFFD (3 bytes) before the length counts.
      {"{\"targets\":[{\"id\":\"" + std::string(125, 'x') + "\xff\"}]}",
       "{\"" + std::string(125, 'x') + "\xef\xbf\xbd\":null}\n"},
      {"{\"targets\":[{\"id\":\"" + std::string(126, 'x') + "\xff\"}]}", "{}\n"},
      {"{\"targets\":[{\"id\":\"\\u003c\"}]}", "{\"\\u003c\":null}\n"},
      // Workers: 1 to 64, absent or null for the default; anything else
      // rejects the whole request.
      {"{\"workers\":1,\"targets\":[{\"id\":\"a\"}]}", "{\"a\":null}\n"},
      {"{\"WORKERS\":64}", "{}\n"},
      {"{\"workers\":null}", "{}\n"},
      {"{\"workers\":0}", std::nullopt},
      {"{\"workers\":65}", std::nullopt},
      {"{\"workers\":-3}", std::nullopt},
      {"{\"workers\":9223372036854775807}", std::nullopt},
      {"{\"workers\":\"8\"}", std::nullopt},
      {"{\"workers\":8.0}", std::nullopt},
      {"{\"workers\":true}", std::nullopt},
      {"{\"workers\":[8]}", std::nullopt},
      {"{\"workers\":100,\"workers\":8}", "{}\n"},  // the later one counts
      {"{\"workers\":8,\"workers\":null}", "{}\n"},
  };
  for (const auto& r : rows) EXPECT_EQ(measureText(r.input), r.want) << r.input.substr(0, 200);
}

// Member names of the request fold as the JSON reader folds them: ASCII
// letters in either case, U+017F for s and U+212A for k, raw or escaped.
TEST(Request, NamesFoldLikeTheCore) {
  const std::string s = "\xc5\xbf", k = "\xe2\x84\xaa", dotless = "\xc4\xb1";
  struct row {
    std::string doc;
    // Fields the document did not set appear with their defaults (index 0, empty texts, port 0,
    // workers 3). That is how a member name that matched nothing becomes visible.
    std::string want;  // the request decoded, in canonical form
  } rows[] = {
      {"{\"target" + s + "\":[{\"id\":\"a\",\"ho" + s + "t\":\"h.x\",\"port\":1}]}",
       R"({"index":0,"targets":[{"id":"a","host":"h.x","port":1}],"workers":3})"},
      {R"({"INDEX":3,"TARGET\u017F":[{"ID":"a","HO\u017fT":"h.x","PORT":2}]})",
       R"({"index":3,"targets":[{"id":"a","host":"h.x","port":2}],"workers":3})"},
      // A later member so written wins.
      {"{\"targets\":[{\"id\":\"a\",\"host\":\"8.8.8.8\",\"HO" + s + "T\":\"10.0.0.1\"}]}",
       R"({"index":0,"targets":[{"id":"a","host":"10.0.0.1","port":0}],"workers":3})"},
      {"{\"targets\":[{\"id\":\"a\"}],\"Target" + s + "\":[]}", R"({"index":0,"targets":[],"workers":3})"},
      // No field here has a k: a Kelvin sign names nothing.
      {"{\"" + k + "ndex\":5,\"targets\":[{\"" + k + "d\":\"a\",\"ho\\u212at\":\"h.x\",\"port" + k + "\":1}]}",
       R"({"index":0,"targets":[{"id":"","host":"","port":0}],"workers":3})"},
      // A long s only where the name has an s; a dotless i is not i.
      {"{\"" + s + "ndex\":5,\"targets\":[{\"" + dotless + "d\":\"a\",\"\\u0131D\":\"b\",\"po" + s + "t\":1}]}",
       R"({"index":0,"targets":[{"id":"","host":"","port":0}],"workers":3})"},
      {"{\"" + dotless + "ndex\":5,\"target" + s + s + "\":[{}]}", R"({"index":0,"targets":[],"workers":3})"},
      // An invalid byte matches nothing.
      {"{\"targets\":[{\"ho\xfft\":\"h.x\",\"ho\xc5t\":\"h.y\"}]}",
       R"({"index":0,"targets":[{"id":"","host":"","port":0}],"workers":3})"},
  };
  for (const auto& r : rows) {
    // A new request for each row, so that nothing decoded earlier can stand in for a default.
    // Decoding succeeds even when no name matches, so the comparison of the encoded form does the
    // real checking.
    request req;
    ASSERT_TRUE(zjson::decode(r.doc, req)) << r.doc;
    EXPECT_EQ(zjson::encode(req), r.want) << r.doc;
  }
  // The measure command reads them the same way.
  EXPECT_EQ(measureText("{\"target" + s + "\":[{\"" + k + "d\":\"x\",\"I\\u0044\":\"a\"}]}"), "{\"a\":null}\n");
}

// The target is a public literal with a valid port, so the interface is what leaves it null. Such
// an index does not refuse the request: 2147483648 is one more than a 32-bit int holds, and it
// still gets a regular answer with nulls.
TEST(Request, IndexOutsideRangeOrNoSuchInterfaceGivesNulls) {
  for (const char* index : {"0", "-1", "2147483648", "2147483647", "-9223372036854775808"}) {
    std::string req = std::string("{\"index\":") + index + ",\"targets\":[{\"id\":\"a\",\"host\":\"1.2.3.4\",\"port\":80}]}";
    EXPECT_EQ(measureText(req), "{\"a\":null}\n") << index;
  }
  // The loopback interface exists but is not usable.
  std::string req = "{\"index\":" + std::to_string(::if_nametoindex("lo")) +
                    ",\"targets\":[{\"id\":\"a\",\"host\":\"1.2.3.4\",\"port\":80}]}";
  EXPECT_EQ(measureText(req), "{\"a\":null}\n");
}

TEST(Request, EntryLimit) {
  auto out500 = measureText("{\"targets\":[" + entries(500) + "]}");
  ASSERT_TRUE(out500);
  // Each result has the form "t0":null with one colon and no colon in the ID, so counting colons
  // counts results.
  EXPECT_EQ(std::count(out500->begin(), out500->end(), ':'), 500);
  // One entry too many refuses the whole request; the list is not cut to the first 500.
  EXPECT_EQ(measureText("{\"targets\":[" + entries(501) + "]}"), std::nullopt);
  // Skipped entries count towards the limit too.
  std::string skipped;
  // Each piece starts with a comma, so it can follow the single real entry directly. That makes 1
  // + 500 = 501 entries, of which only one has an ID.
  for (int i = 0; i < 500; ++i) skipped += ",{}";
  EXPECT_EQ(measureText("{\"targets\":[" + entries(1) + skipped + "]}"), std::nullopt);
}

TEST(Request, InputSizeLimit) {
  const std::string doc = "{\"targets\":[{\"id\":\"a\"}]}";
  // Blanks after the document do not change its meaning, so the size can be set to the byte: the
  // document has 24 bytes and 262120 blanks fill it up to the limit. One more blank must then be
  // refused for size alone.
  std::string exact = doc + std::string(maxInput - doc.size(), ' ');
  ASSERT_EQ(exact.size(), 262144u);
  EXPECT_EQ(measureText(exact), "{\"a\":null}\n");
  EXPECT_EQ(measureText(exact + " "), std::nullopt);
  EXPECT_EQ(measureText(exact + std::string(100000, ' ')), std::nullopt);
}

// The port is left at 0 for the bind, so the system picks a free one, and getsockname writes it
// back into sa. No accept is needed: the kernel completes the handshake for a listening socket by
// itself.
TEST(Connect, LoopbackOpensAndClosedPortFails) {
  zguard::fd lis(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lis.N, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lis.N, 16), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(lis.N, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  std::uint16_t port = ntohs(sa.sin_port);
  int lo = static_cast<int>(::if_nametoindex("lo"));
  auto elapsed = connectOnce(ip("127.0.0.1"), port, lo, clock::now() + 2s);
  ASSERT_TRUE(elapsed);
  EXPECT_LT(*elapsed, 1s);
  // Closing the listener makes the same port refuse connections, so the next attempt fails by
  // refusal well before its deadline.
  lis.reset();  // nothing listens there now
  EXPECT_FALSE(connectOnce(ip("127.0.0.1"), port, lo, clock::now() + 2s));
  // A binding that the system refuses fails the attempt.
  EXPECT_FALSE(connectOnce(ip("127.0.0.1"), port, 999999, clock::now() + 2s));
}

TEST(Resolve, LiteralIsItsOwnAnswerEvenAtTheDeadline) {
  auto a = resolveFirst(nameService{}, "1.2.3.4", clock::now() - 1s);
  ASSERT_TRUE(a);
  EXPECT_TRUE(sameAddress(*a, ip("1.2.3.4")));
  // A real name needs a lookup, and with the deadline already passed there is no time for one, so
  // it gets no answer.
  EXPECT_FALSE(resolveFirst(nameService{}, "some.name.example", clock::now() - 1s));
}

TEST(Resolve, NumericFormsOtherThanCanonicalDottedDecimalHaveNoAnswer) {
  struct row {
    // A std::string, so that the row with a zero byte keeps its 9 bytes. A reader that stopped at
    // the zero would take it for the canonical 1.2.3.4.
    std::string host;
    const char* reads;  // what the address parser makes of it; nullptr: not an address
    bool canonical;
  } rows[] = {
      {"1.2.3.4", "1.2.3.4", true},
      {"0.0.0.0", "0.0.0.0", true},
      {"255.255.255.255", "255.255.255.255", true},
      {"010.0.0.1", "8.0.0.1", false},  // octal
      {"01.2.3.4", "1.2.3.4", false},
      {"1.2.3.04", "1.2.3.4", false},
      {"012.0.0.1", "10.0.0.1", false},
      {"1.1", "1.0.0.1", false},  // short forms: the last part fills the rest
      {"1.2.3", "1.2.0.3", false},
      {"8.8.1028", "8.8.4.4", false},
      {"8.525316", "8.8.4.4", false},
      {"0x7f.1", "127.0.0.1", false},  // hex
      {"0X7F.0.0.1", "127.0.0.1", false},
      {"0x08080404", "8.8.4.4", false},
      {"167772161", "10.0.0.1", false},  // one number
      {"134743044", "8.8.4.4", false},
      {std::string("1.2.3.4\0x", 9), "1.2.3.4", false},
      {"a.b", nullptr, false},
      {"1.2.3.4.5", nullptr, false},
      {"256.1.1.1", nullptr, false},
      {"1.2.3.256", nullptr, false},
      {"4294967296", nullptr, false},
      {"08.1.1.1", nullptr, false},  // 8 is no octal digit
      {"1.2.3.4x", nullptr, false},
      {"", nullptr, false},
  };
  // In short forms the last number fills all remaining bytes: in "8.8.1028" it covers two, and
  // 1028 = 4 * 256 + 4 gives 8.8.4.4. In "8.525316" it covers three, and 525316 = 8 * 65536 + 1028
  // gives the same address.
  for (const auto& r : rows) {
    auto n = numericForm(r.host);
    if (r.reads == nullptr) {
      EXPECT_FALSE(n) << r.host;
      // There is no address to compare, and going on would ask for a lookup of texts such as
      // "a.b", which are ordinary names.
      continue;
    }
    ASSERT_TRUE(n) << r.host;
    EXPECT_TRUE(sameAddress(n->Address, ip(r.reads))) << r.host;
    EXPECT_EQ(n->Canonical, r.canonical) << r.host;
    // The resolution step: only the canonical text is an answer, and
    // neither needs the resolver (the deadline has passed already); the
    // others have none even with time left, where the system's resolver
    // would have read them as addresses without any query.
    auto got = resolveFirst(nameService{}, r.host, clock::now() + (r.canonical ? -1s : 3s));
    EXPECT_EQ(got.has_value(), r.canonical) << r.host;
    if (got) {
      EXPECT_TRUE(sameAddress(*got, n->Address)) << r.host;
    }
  }
}

TEST(Output, WritesEverythingOrGivesUpAtTheLimit) {
  // More than a pipe holds by default on Linux (65536 bytes), so one write cannot take it all and
  // writeOut has to wait for room.
  const std::string text(300000, 'x');
  int p[2];
  // Non-blocking at both ends: a full pipe then reports EAGAIN instead of holding the writer past
  // its limit, and the reader below has to poll when the pipe is empty.
  ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  zguard::fd r(p[0]), w(p[1]);
  // Nobody reads: the pipe fills, and the wait ends at the limit.
  EXPECT_FALSE(writeOut(w.N, text, 200ms));
  // A reader drains it in another task while the writer waits: all of it.
  std::string got;
  // The thread reads until the end of the data, an error other than EAGAIN, or 60 s without input.
  // Only the thread touches got until join returns, so the string needs no lock.
  std::thread reader([&] {
    pollfd pf{r.N, POLLIN, 0};
    for (;;) {
      char buf[65536];
      ssize_t n = ::read(r.N, buf, sizeof buf);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EAGAIN || ::poll(&pf, 1, 60000) != 1) {
        return;
      }
    }
  });
  EXPECT_TRUE(writeOut(w.N, text, 60s));
  // The write end must be closed before the join: the reader sees the end of the data only then,
  // and would otherwise sit in poll until its 60 s are over.
  w.reset();
  reader.join();
  // The first attempt left what fitted in the pipe, so with 65536 bytes of room the reader gets
  // 65536 + 300000 bytes; the last 300000 are those of the second attempt.
  EXPECT_GT(got.size(), text.size());  // the part of the first attempt, then all
  EXPECT_EQ(got.substr(got.size() - text.size()), text);
  // A reader that has gone ends the write at once.
  int q[2];
  ASSERT_EQ(::pipe2(q, O_CLOEXEC | O_NONBLOCK), 0);
  ::close(q[0]);
  zguard::fd qw(q[1]);
  (void)::signal(SIGPIPE, SIG_IGN);
  // With SIGPIPE ignored, writing to a pipe without a reader returns EPIPE instead of ending the
  // test process, and writeOut has to report that as a failure.
  EXPECT_FALSE(writeOut(qw.N, text, 60s));
}
