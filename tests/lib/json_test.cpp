#include "json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// The profile shape of the broker.
struct inbound {
  std::string Protocol;
  bool operator==(const inbound&) const = default;
};
constexpr auto fields(const inbound*) { return std::array{zjson::member<&inbound::Protocol>("protocol")}; }

struct logSettings {
  std::string Access;
  std::string Error;
  bool operator==(const logSettings&) const = default;
};
constexpr auto fields(const logSettings*) {
  return std::array{zjson::member<&logSettings::Access>("access"), zjson::member<&logSettings::Error>("error")};
}

struct profile {
  std::vector<inbound> Inbounds;
  logSettings Log;
  std::vector<inbound> Outbounds;
  bool operator==(const profile&) const = default;
};
constexpr auto fields(const profile*) {
  return std::array{zjson::member<&profile::Inbounds>("inbounds"), zjson::member<&profile::Log>("log"),
                    zjson::member<&profile::Outbounds>("outbounds")};
}

// The request of the probe.
struct endpoint {
  std::string ID;
  std::string Host;
  std::int64_t Port = 0;
  bool operator==(const endpoint&) const = default;
};
constexpr auto fields(const endpoint*) {
  return std::array{zjson::member<&endpoint::ID>("id"), zjson::member<&endpoint::Host>("host"),
                    zjson::member<&endpoint::Port>("port")};
}

struct request {
  std::int64_t Index = 0;
  std::vector<endpoint> Targets;
  bool operator==(const request&) const = default;
};
constexpr auto fields(const request*) {
  return std::array{zjson::member<&request::Index>("index"), zjson::member<&request::Targets>("targets")};
}

// A table whose order differs from the declaration order, and a member
// name with the two letters that fold from beyond ASCII, k and s.
struct odd {
  std::string First;
  std::int64_t Second = 0;
  bool operator==(const odd&) const = default;
};
constexpr auto fields(const odd*) {
  return std::array{zjson::member<&odd::Second>("zweite"), zjson::member<&odd::First>("kiosk")};
}

template <class T>
bool decodes(std::string_view doc) {
  T v{};
  return zjson::decode(doc, v);
}

std::string written(std::string_view s) {
  std::string out;
  zjson::writeString(out, s);
  return out;
}

const std::string fffd = "\xef\xbf\xbd";

// ---------------------------------------------------------------------------
// Syntax

struct syntaxCase {
  std::string Doc;
  bool Valid;
};

const std::vector<syntaxCase> syntaxCases = {
    // one value, whitespace around it
    {"", false},
    {" ", false},
    {" \t\r\n", false},
    {"0", true},
    {" \t\r\n0 \t\r\n", true},
    {"\f0", false},          // form feed is not JSON whitespace
    {"\v0", false},
    {"\xc2\xa0" "0", false}, // nor is a no-break space
    {"\xef\xbb\xbf{}", false},  // byte order mark
    {"1 2", false},
    {"{}{}", false},
    {"[1]x", false},
    {"[1]\xff", false},
    {"null\0"s, false},
    {"[1] ,", false},
    // literals
    {"true", true},
    {"false", true},
    {"null", true},
    {"tru", false},
    {"nul", false},
    {"True", false},
    {"NULL", false},
    {"truex", false},
    {"nan", false},
    {"NaN", false},
    {"Infinity", false},
    {"-Infinity", false},
    // numbers
    {"-0", true},
    {"0.5", true},
    {"-0.0e+10", true},
    {"1E-2", true},
    {"0e0", true},
    {"123456789012345678901234567890", true},
    {"1.5e999", true},
    {"01", false},
    {"-01", false},
    {"00", false},
    {"+1", false},
    {".5", false},
    {"1.", false},
    {"1.e5", false},
    {"1e", false},
    {"1e+", false},
    {"-", false},
    {"--1", false},
    {"0x10", false},
    {"1_000", false},
    // strings
    {"\"\"", true},
    {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0000\\uFFFF\\uabcd\"", true},
    {"\"\x7f\"", true},
    {"\"\xff\xfe\xc0\xaf\xed\xa0\x80\"", true},  // invalid UTF-8 inside a string is no syntax error
    {"\"\\uD800\"", true},
    {"\"a\tb\"", false},
    {"\"a\nb\"", false},
    {"\"\x01\"", false},
    {"\"\x1f\"", false},
    {"\"\0\""s, false},
    {"\"\\x41\"", false},
    {"\"\\U0041\"", false},
    {"\"\\u004\"", false},
    {"\"\\u004G\"", false},
    {"\"\\'\"", false},
    {"\"\\a\"", false},
    {"\"\\0\"", false},
    {"\"\\", false},
    {"\"abc", false},
    {"'a'", false},
    // arrays and objects
    {"[]", true},
    {"{}", true},
    {"[ 1 , [ ] , { } , \"a\" , null ]", true},
    {"{ \"a\" : 1 , \"b\" : [ { } ] , \"a\" : true }", true},
    {"[1,]", false},
    {"[,1]", false},
    {"[,]", false},
    {"[1 2]", false},
    {"[\"a\"\"b\"]", false},
    {"[", false},
    {"]", false},
    {"[1", false},
    {"[1,", false},
    {"{\"a\":1,}", false},
    {"{,}", false},
    {"{\"a\"}", false},
    {"{\"a\" 1}", false},
    {"{\"a\":}", false},
    {"{\"a\"::1}", false},
    {"{\"a\":1 \"b\":2}", false},
    {"{1:2}", false},
    {"{a:1}", false},
    {"{'a':1}", false},
    {"{null:1}", false},
    {"{\"a\":1", false},
    {"{\"a", false},
    {"{\"a\":[}", false},
    {"[}", false},
    {"{]", false},
    {"{\"\\q\":1}", false},  // member names are strings too
};

TEST(JsonSyntax, WellFormedFollowsTheGrammar) {
  for (const auto& c : syntaxCases) EXPECT_EQ(zjson::wellFormed(c.Doc), c.Valid) << "doc: " << c.Doc;
}

// A member that no field matches is still held to the grammar, at any depth.
TEST(JsonSyntax, SkippedMembersAreCheckedStrictly) {
  for (const auto& c : syntaxCases) {
    EXPECT_EQ(decodes<profile>("{\"unknown\":" + c.Doc + "}"), c.Valid) << "member value: " << c.Doc;
    EXPECT_EQ(decodes<profile>("{\"inbounds\":[{\"x\":[" + c.Doc + "]}]}"),
              c.Valid || c.Doc.find_first_not_of(" \t\r\n") == std::string::npos)
        << "nested value: " << c.Doc;
  }
}

TEST(JsonSyntax, WhatFollowsTheValueMakesItUnreadable) {
  const std::string good = R"({"inbounds":[{"protocol":"tun"}],"log":{"access":"none"},"outbounds":[{}]})";
  profile p;
  EXPECT_TRUE(zjson::decode(good + " \r\n\t", p));
  EXPECT_EQ(p.Inbounds.size(), 1u);
  for (const std::string& tail : std::vector<std::string>{"{}", " {}", "null", "x", ",", "]", "}", "\0"s, "\xff"}) {
    EXPECT_FALSE(decodes<profile>(good + tail)) << "tail: " << tail;
    EXPECT_FALSE(decodes<request>("{}" + tail)) << "tail: " << tail;
    EXPECT_FALSE(decodes<std::vector<std::string>>("[\"a\"]" + tail)) << "tail: " << tail;
  }
  for (const std::string doc : {"", " ", "\r\n"}) {
    EXPECT_FALSE(decodes<profile>(doc));
    EXPECT_FALSE(decodes<std::string>(doc));
    EXPECT_FALSE(decodes<std::int64_t>(doc));
    EXPECT_FALSE(decodes<std::vector<std::string>>(doc));
  }
}

// Cut short anywhere, a document is unreadable, and nothing is read past
// its end (each prefix sits in a buffer of exactly its size).
TEST(JsonSyntax, EveryCutShortDocumentIsUnreadable) {
  const std::string doc =
      "{\"index\":-12,\"targets\":[{\"id\":\"a\\u00e9\\uD83D\\uDE00\\n\xe2\x82\xac\xff\",\"port\":443},null,"
      "{\"host\":\"h\"}],\"x\":[true,false,null,-0.5e+3,{\"y\":\"\\\"\"}],\"\\u0069D\":\"z\"} ";
  ASSERT_TRUE(decodes<request>(doc));
  ASSERT_TRUE(zjson::wellFormed(doc));
  for (std::size_t n = 0; n + 1 < doc.size(); ++n) {
    std::vector<char> cut(doc.begin(), doc.begin() + static_cast<std::ptrdiff_t>(n));
    std::string_view view(cut.data(), cut.size());
    EXPECT_FALSE(zjson::wellFormed(view)) << n;
    EXPECT_FALSE(decodes<request>(view)) << n;
    EXPECT_FALSE(decodes<profile>(view)) << n;
  }
}

// Mutated documents: the bound reader never accepts what the grammar check
// refuses, and whatever it accepts survives a round trip.
TEST(JsonSyntax, MutatedDocumentsStayConsistent) {
  const std::string seeds[] = {
      R"({"index":7,"targets":[{"id":"a\u0041","host":"h","port":1},null,{"ID":"\uD83D\uDE00"}],"x":[1.5e3,true,{}]})",
      R"({"inbounds":[{"protocol":"tun"}],"log":{"access":"none","error":null},"outbounds":[{},null],"y":"\\"})",
      R"([["a","b"],[],null,[-0,12]])",
  };
  const std::string alphabet = "{}[]:,\"\\ 0123456789-+.eEtrufalsn\xff\xc3\xa9\x01uD";
  std::mt19937 rng(20240601);  // NOLINT(cert-msc32-c,cert-msc51-cpp): repeatable cases
  for (const auto& seed : seeds) {
    for (int round = 0; round < 4000; ++round) {
      std::string doc = seed;
      int edits = 1 + static_cast<int>(rng() % 3);
      for (int i = 0; i < edits && !doc.empty(); ++i) {
        std::size_t at = rng() % doc.size();
        char c = alphabet[rng() % alphabet.size()];
        switch (rng() % 3) {
          case 0: doc[at] = c; break;
          case 1: doc.insert(doc.begin() + static_cast<std::ptrdiff_t>(at), c); break;
          default: doc.erase(at, 1);
        }
      }
      bool ok = zjson::wellFormed(doc);
      request r;
      if (zjson::decode(doc, r)) {
        EXPECT_TRUE(ok) << doc;
        request back;
        EXPECT_TRUE(zjson::decode(zjson::encode(r), back) && back == r) << doc;
      }
      profile p;
      if (zjson::decode(doc, p)) {
        EXPECT_TRUE(ok) << doc;
        profile back;
        EXPECT_TRUE(zjson::decode(zjson::encode(p), back) && back == p) << doc;
      }
      std::vector<std::vector<std::string>> lists;
      if (zjson::decode(doc, lists)) {
        EXPECT_TRUE(ok) << doc;
      }
      std::vector<std::vector<std::int64_t>> numbers;
      if (zjson::decode(doc, numbers)) {
        EXPECT_TRUE(ok) << doc;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Nesting

std::string nestedArrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(JsonNesting, TenThousandLevelsAreTheLimit) {
  EXPECT_TRUE(zjson::wellFormed(nestedArrays(zjson::maxDepth)));
  EXPECT_FALSE(zjson::wellFormed(nestedArrays(zjson::maxDepth + 1)));

  std::string objects;
  for (int i = 0; i < zjson::maxDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(zjson::maxDepth, '}');
  EXPECT_TRUE(zjson::wellFormed(objects));
  EXPECT_FALSE(zjson::wellFormed("[" + objects + "]"));

  // Mixed levels close in the right order.
  EXPECT_TRUE(zjson::wellFormed(R"([{"a":[{"b":[]}]},[{}]])"));
  EXPECT_FALSE(zjson::wellFormed(R"([{"a":[{"b":[]]}]},[{}]])"));
}

// The bound levels and the skipped levels below them count together.
TEST(JsonNesting, BoundAndSkippedLevelsCountTogether) {
  // request object, targets array, endpoint object: three levels.
  auto doc = [](int inner) { return R"({"targets":[{"x":)" + nestedArrays(inner) + "}]}"; };
  EXPECT_TRUE(decodes<request>(doc(zjson::maxDepth - 3)));
  EXPECT_FALSE(decodes<request>(doc(zjson::maxDepth - 2)));

  auto lists = [](int levels) { return nestedArrays(levels); };
  EXPECT_TRUE(decodes<std::vector<std::vector<std::int64_t>>>(lists(2)));
  EXPECT_FALSE(decodes<std::vector<std::vector<std::int64_t>>>(lists(3)));  // an array where an integer belongs
}

// Far deeper input than the limit, closed or not, is refused without
// exhausting the stack.
TEST(JsonNesting, VeryDeepInputIsRefused) {
  for (const std::string& doc : {std::string(1'000'000, '['), nestedArrays(1'000'000),
                                  "{\"x\":" + std::string(1'000'000, '['),
                                  "{\"targets\":[{\"id\":" + nestedArrays(500'000) + "}]}"}) {
    EXPECT_FALSE(zjson::wellFormed(doc));
    EXPECT_FALSE(decodes<request>(doc));
    EXPECT_FALSE(decodes<profile>(doc));
  }
}

// ---------------------------------------------------------------------------
// Integers

TEST(JsonIntegers, RangeAndForm) {
  struct intCase {
    std::string Text;
    bool Fits;
    std::int64_t Value;
  };
  const intCase cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"7", true, 7},
      {"-7", true, -7},
      {"443", true, 443},
      {"9223372036854775807", true, std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", true, std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"18446744073709551616", false, 0},
      {"99999999999999999999999", false, 0},
      {"1.0", false, 0},
      {"0.0", false, 0},
      {"1e2", false, 0},
      {"1E2", false, 0},
      {"0e0", false, 0},
      {"-1.5", false, 0},
      {"01", false, 0},
      {"+1", false, 0},
      {"\"1\"", false, 0},
      {"true", false, 0},
      {"false", false, 0},
      {"[]", false, 0},
      {"{}", false, 0},
  };
  for (const auto& c : cases) {
    request r;
    EXPECT_EQ(zjson::decode("{\"index\":" + c.Text + "}", r), c.Fits) << c.Text;
    if (c.Fits) {
      EXPECT_EQ(r.Index, c.Value) << c.Text;
    }

    request t;
    EXPECT_EQ(zjson::decode("{\"targets\":[{\"port\":" + c.Text + "}]}", t), c.Fits) << c.Text;
    if (c.Fits) {
      EXPECT_EQ(t.Targets.at(0).Port, c.Value) << c.Text;
    }

    std::int64_t top = 99;
    EXPECT_EQ(zjson::decode(" " + c.Text + " ", top), c.Fits) << c.Text;
    if (c.Fits) {
      EXPECT_EQ(top, c.Value) << c.Text;
    }
  }
}

TEST(JsonIntegers, SkippedMembersTakeAnyNumber) {
  request r;
  EXPECT_TRUE(zjson::decode(R"({"weight":1.5e300,"index":3,"ratio":-0.25,"big":123456789012345678901234567890})", r));
  EXPECT_EQ(r.Index, 3);
}

// ---------------------------------------------------------------------------
// Strings

TEST(JsonStrings, EscapesAndInvalidUtf8) {
  struct stringCase {
    std::string Body;  // between the quotation marks
    std::string Text;  // decoded
  };
  const stringCase cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {R"(\u0041\u00e9\u00E9\u20AC)", "A\xc3\xa9\xc3\xa9\xe2\x82\xac"},
      {R"(\u0000)", "\0"s},
      {R"(\uffff)", "\xef\xbf\xbf"},
      {R"(\uD83D\uDE00)", "\xf0\x9f\x98\x80"},
      {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
      {R"(\uDBFF\uDFFF)", "\xf4\x8f\xbf\xbf"},
      // lone surrogates: one U+FFFD each, the rest read on its own
      {R"(\uD83D)", fffd},
      {R"(\uD83Dx)", fffd + "x"},
      {R"(\uDE00)", fffd},
      {R"(\uDE00\uD83D)", fffd + fffd},
      {R"(\uD83D\uD83D\uDE00)", fffd + "\xf0\x9f\x98\x80"},
      {R"(\uD83D\u0041)", fffd + "A"},
      {R"(\uD83D\n)", fffd + "\n"},
      // raw UTF-8: valid sequences are kept
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf\x7f", "\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf\x7f"},
      // each byte that does not begin a valid sequence is one U+FFFD
      {"\xff", fffd},
      {"a\xfe" "b", "a" + fffd + "b"},
      {"\x80", fffd},
      {"\xbf\xbf", fffd + fffd},
      {"\xc0\xaf", fffd + fffd},                 // overlong '/'
      {"\xc1\xbf", fffd + fffd},                 // overlong
      {"\xe0\x80\xaf", fffd + fffd + fffd},      // overlong, three bytes
      {"\xf0\x80\x80\xaf", fffd + fffd + fffd + fffd},
      {"\xed\xa0\x80", fffd + fffd + fffd},      // encoded surrogate U+D800
      {"\xed\xbf\xbf", fffd + fffd + fffd},      // encoded surrogate U+DFFF
      {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xf5\x80\x80\x80", fffd + fffd + fffd + fffd},
      {"\xe2\x82", fffd + fffd},                 // cut short by the end of the string
      {"\xe2\x82" "A", fffd + fffd + "A"},
      {"\xf0\x9f\x98", fffd + fffd + fffd},
      {"\xc3\xa9\xc3", "\xc3\xa9" + fffd},
  };
  for (const auto& c : cases) {
    std::string top = "unchanged";
    EXPECT_TRUE(zjson::decode("\"" + c.Body + "\"", top)) << c.Body;
    EXPECT_EQ(top, c.Text) << c.Body;

    endpoint e;
    EXPECT_TRUE(zjson::decode("{\"host\":\"" + c.Body + "\"}", e)) << c.Body;
    EXPECT_EQ(e.Host, c.Text) << c.Body;
  }
}

TEST(JsonStrings, LongStringsWithEscapesSpreadOut) {
  std::string body, text;
  for (int i = 0; i < 5000; ++i) {
    body += "abcdefgh\\n\xc3\xa9\\u00e9\xff";
    text += "abcdefgh\n\xc3\xa9\xc3\xa9" + fffd;
  }
  std::string out;
  ASSERT_TRUE(zjson::decode("\"" + body + "\"", out));
  EXPECT_EQ(out, text);
}

// ---------------------------------------------------------------------------
// Member names

TEST(JsonNames, MatchWithoutRegardToAsciiCase) {
  struct nameCase {
    std::string Doc;
    endpoint Want;
  };
  const nameCase cases[] = {
      {R"({"id":"a","host":"h","port":1})", {"a", "h", 1}},
      {R"({"ID":"a","Host":"h","PORT":1})", {"a", "h", 1}},
      {R"({"iD":"a","hOsT":"h","pOrT":1})", {"a", "h", 1}},
      // escapes are resolved before comparing
      {R"({"\u0069d":"a","\u0048\u004f\u0053\u0054":"h","po\u0072t":1})", {"a", "h", 1}},
      {R"({"i\u0044":"a"})", {"a", "", 0}},
      // near misses are other members, skipped
      {R"({"id ":"a"," host":"h","ports":1,"i":2,"":3})", {}},
      {R"({"i\u0000d":"a","id\u0000":"b"})", {}},
      {"{\"\xc4\xb1" "d\":\"a\"}", {}},  // dotless i
      {"{\"\xc4\xb0" "D\":\"a\"}", {}},  // dotted capital I
      {"{\"i\xff" "d\":\"a\"}", {}},
      {R"({"identifier":{"id":"inner"}})", {}},
  };
  for (const auto& c : cases) {
    endpoint e;
    EXPECT_TRUE(zjson::decode(c.Doc, e)) << c.Doc;
    EXPECT_EQ(e, c.Want) << c.Doc;
  }
}

TEST(JsonNames, FoldLikeUnicodeSimpleCaseFolding) {
  // Besides the ASCII letters, exactly two characters fold to ASCII: U+017F
  // LATIN SMALL LETTER LONG S to s and U+212A KELVIN SIGN to k.
  const std::string longS = "\xc5\xbf", kelvin = "\xe2\x84\xaa";
  struct nameCase {
    std::string Name;  // as written between the quotation marks
    bool Matches;
  };
  const nameCase cases[] = {
      {"kiosk", true},
      {"KIOSK", true},
      {kelvin + "io" + longS + "k", true},
      {kelvin + "IO" + longS + kelvin, true},
      {"\\u212aiosk", true},
      {"\\u212Aio\\u017Fk", true},
      {"KIO\\u017f" + kelvin, true},
      {"kio\\u0053K", true},
      // each folds to its own letter only
      {longS + "iosk", false},
      {"kio" + kelvin + "k", false},
      {"\\u017fiosk", false},
      // their neighbours, and other look-alikes, match nothing
      {"kio\xc5\xbek", false},        // U+017E
      {"kio\xc6\x80k", false},        // U+0180
      {"\xe2\x84\xa9iosk", false},    // U+2129
      {"\xe2\x84\xab" "iosk", false}, // U+212B ANGSTROM SIGN
      {"\xef\xbd\x8biosk", false},    // U+FF4B FULLWIDTH LATIN SMALL LETTER K
      {"k\xc4\xb1osk", false},        // U+0131 dotless i
      {"k\xc4\xb0osk", false},        // U+0130 capital I with dot
      {"k\\u0131osk", false},
      // invalid UTF-8 is U+FFFD, which matches nothing
      {"kio\xffk", false},
      {"kio\xc5k", false},            // U+017F cut short
      {"kio\xc1\xb3k", false},        // s in an overlong form
      {"kio\xe0\x81\xb3k", false},
      {"\xe2\x84k", false},           // U+212A cut short before a k
      {"kio\\ud800k", false},         // a lone surrogate
      // near misses in length
      {"kios", false},
      {"kio" + longS, false},
      {"kiosk" + longS, false},
      {"kio" + longS + longS + "k", false},
  };
  for (const auto& c : cases) {
    odd o;
    EXPECT_TRUE(zjson::decode("{\"" + c.Name + "\":\"v\",\"ZWEITE\":2}", o)) << c.Name;
    EXPECT_EQ(o.First, c.Matches ? "v" : "") << c.Name;
    EXPECT_EQ(o.Second, 2);
  }
  // The same rule directly.
  EXPECT_TRUE(zjson::detail::sameName("access", "ACCE" + longS + "S"));
  EXPECT_FALSE(zjson::detail::sameName("access", "acce" + kelvin));
  EXPECT_FALSE(zjson::detail::sameName("id", ""));
  EXPECT_FALSE(zjson::detail::sameName("i", "\xc4\xb1"));
}

// ---------------------------------------------------------------------------
// Repeated members, merging and null

// Each case gives the document and the decoded value in canonical form.
struct shapeCase {
  std::string Doc;
  std::string Want;
};

TEST(JsonMembers, RepeatedMembersMergeAndNullOnProfiles) {
  const std::string empty = R"({"inbounds":[],"log":{"access":"","error":""},"outbounds":[]})";
  const shapeCase cases[] = {
      {"{}", empty},
      {"null", empty},
      {R"({"inbounds":[{"protocol":"tun"}],"log":{"access":"none"},"outbounds":[{}]})",
       R"({"inbounds":[{"protocol":"tun"}],"log":{"access":"none","error":""},"outbounds":[{"protocol":""}]})"},
      // a later record value changes only what it names
      {R"({"log":{"access":"none"},"log":{"error":"x"}})",
       R"({"inbounds":[],"log":{"access":"none","error":"x"},"outbounds":[]})"},
      {R"({"log":{"access":"none","access":"info"}})",
       R"({"inbounds":[],"log":{"access":"info","error":""},"outbounds":[]})"},
      {R"({"Log":{"Access":"none"},"LOG":{"ACCESS":"warning"}})",
       R"({"inbounds":[],"log":{"access":"warning","error":""},"outbounds":[]})"},
      // null leaves records and text alone
      {R"({"log":{"access":"none"},"log":null})",
       R"({"inbounds":[],"log":{"access":"none","error":""},"outbounds":[]})"},
      {R"({"log":{"access":"none","error":"e"},"log":{"access":null,"error":null}})",
       R"({"inbounds":[],"log":{"access":"none","error":"e"},"outbounds":[]})"},
      {R"({"log":null,"log":{"access":"none"},"log":{}})",
       R"({"inbounds":[],"log":{"access":"none","error":""},"outbounds":[]})"},
      // a later list replaces the earlier one with fresh elements
      {R"({"inbounds":[{"protocol":"tun"}],"inbounds":[]})", empty},
      {R"({"inbounds":[{"protocol":"tun"}],"INBOUNDS":null})", empty},
      {R"({"inbounds":[{"protocol":"a"},{"protocol":"b"}],"inbounds":[{}]})",
       R"({"inbounds":[{"protocol":""}],"log":{"access":"","error":""},"outbounds":[]})"},
      {R"({"inbounds":null,"inbounds":[{"protocol":"tun"}]})",
       R"({"inbounds":[{"protocol":"tun"}],"log":{"access":"","error":""},"outbounds":[]})"},
      // a null element is an element with empty fields
      {R"({"outbounds":[null,{"protocol":"x"},null]})",
       R"({"inbounds":[],"log":{"access":"","error":""},"outbounds":[{"protocol":""},{"protocol":"x"},{"protocol":""}]})"},
      {R"({"inbounds":[{"protocol":"a","protocol":null,"PROTOCOL":"b","protocol":null}]})",
       R"({"inbounds":[{"protocol":"b"}],"log":{"access":"","error":""},"outbounds":[]})"},
  };
  for (const auto& c : cases) {
    profile p;
    ASSERT_TRUE(zjson::decode(c.Doc, p)) << c.Doc;
    EXPECT_EQ(zjson::encode(p), c.Want) << c.Doc;
  }
}

TEST(JsonMembers, RepeatedMembersMergeAndNullOnRequests) {
  const shapeCase cases[] = {
      {"null", R"({"index":0,"targets":[]})"},
      {R"({"index":5,"index":null})", R"({"index":5,"targets":[]})"},
      {R"({"index":5,"Index":6})", R"({"index":6,"targets":[]})"},
      {R"({"targets":[null]})", R"({"index":0,"targets":[{"id":"","host":"","port":0}]})"},
      {R"({"targets":[{"id":"a","port":443,"port":null,"host":"h","ID":"b"}]})",
       R"({"index":0,"targets":[{"id":"b","host":"h","port":443}]})"},
      {R"({"targets":[{"id":"a"}],"targets":[{"port":1}]})",
       R"({"index":0,"targets":[{"id":"","host":"","port":1}]})"},
  };
  for (const auto& c : cases) {
    request r;
    ASSERT_TRUE(zjson::decode(c.Doc, r)) << c.Doc;
    EXPECT_EQ(zjson::encode(r), c.Want) << c.Doc;
  }
}

// At the top level null is the zero value: a record keeps what it holds, a
// list is emptied.
TEST(JsonMembers, TopLevelNull) {
  profile p;
  p.Log.Access = "kept";
  EXPECT_TRUE(zjson::decode(" null ", p));
  EXPECT_EQ(p.Log.Access, "kept");

  std::vector<std::string> list = {"a", "b"};
  EXPECT_TRUE(zjson::decode("null", list));
  EXPECT_TRUE(list.empty());

  std::vector<std::string> withNulls;
  EXPECT_TRUE(zjson::decode(R"([null,"a",null])", withNulls));
  EXPECT_EQ(withNulls, (std::vector<std::string>{"", "a", ""}));

  std::vector<std::vector<std::int64_t>> nested;
  EXPECT_TRUE(zjson::decode("[[1,2],[],null,[-3],[null]]", nested));
  EXPECT_EQ(nested, (std::vector<std::vector<std::int64_t>>{{1, 2}, {}, {}, {-3}, {0}}));
}

// ---------------------------------------------------------------------------
// Types

TEST(JsonTypes, WrongTypeFailsTheWholeDocument) {
  const std::string profileDocs[] = {
      "[]", "\"tun\"", "1", "true", "false",
      R"({"inbounds":{}})", R"({"inbounds":"tun"})", R"({"inbounds":1})", R"({"inbounds":true})",
      R"({"inbounds":[1]})", R"({"inbounds":["tun"]})", R"({"inbounds":[[]]})", R"({"inbounds":[true]})",
      R"({"inbounds":[{"protocol":1}]})", R"({"inbounds":[{"protocol":true}]})",
      R"({"inbounds":[{"protocol":false}]})", R"({"inbounds":[{"protocol":["tun"]}]})",
      R"({"inbounds":[{"protocol":{}}]})",
      R"({"log":"none"})", R"({"log":[]})", R"({"log":0})", R"({"log":{"access":false}})",
      R"({"log":{"error":0}})", R"({"outbounds":true})", R"({"outbounds":{"protocol":"x"}})",
      // the offending member may come after everything else fitted
      R"({"inbounds":[{"protocol":"tun"}],"log":{"access":"none"},"outbounds":[{}],"log":{"error":0}})",
      R"({"inbounds":[{"protocol":"tun"}],"outbounds":[{},{"protocol":7}]})",
  };
  for (const auto& doc : profileDocs) EXPECT_FALSE(decodes<profile>(doc)) << doc;

  const std::string requestDocs[] = {
      R"({"index":"1"})", R"({"index":true})", R"({"index":1.0})", R"({"index":[]})",
      R"({"targets":{}})", R"({"targets":"a"})", R"({"targets":[1]})", R"({"targets":[{"port":"443"}]})",
      R"({"targets":[{"id":5}]})", R"({"targets":[{"host":{}}]})", R"({"targets":[{"host":null},{"id":[]}]})",
  };
  for (const auto& doc : requestDocs) EXPECT_FALSE(decodes<request>(doc)) << doc;

  for (const std::string doc : {R"(["a",1])", R"(["a",true])", R"(["a",["b"]])", R"({"a":"b"})", "\"a\""})
    EXPECT_FALSE(decodes<std::vector<std::string>>(doc)) << doc;
  for (const std::string doc : {"1", "true", "[]", "{}"}) EXPECT_FALSE(decodes<std::string>(doc)) << doc;
}

// Types only matter for bound fields: anything goes in the rest.
TEST(JsonTypes, SkippedMembersMayHoldAnything) {
  profile p;
  EXPECT_TRUE(zjson::decode(R"({"routing":{"protocol":1,"log":true,"inbounds":{"a":[false,null]}},
      "inbounds":[{"protocol":"tun","settings":{"protocol":[1,2,3]},"tag":7}],
      "log":{"access":"none","loglevel":false},"outbounds":[{"protocol":"freedom","streamSettings":[[[{}]]]}]})",
                            p));
  EXPECT_EQ(p.Inbounds, (std::vector<inbound>{{"tun"}}));
  EXPECT_EQ(p.Log.Access, "none");
  EXPECT_EQ(p.Outbounds, (std::vector<inbound>{{"freedom"}}));
}

// A configuration of about a megabyte, mostly skipped members.
TEST(JsonTypes, LargeConfiguration) {
  std::string doc = R"({"log":{"loglevel":"warning","access":"none"},"inbounds":[{"protocol":"tun",)"
                    R"("settings":{"address":["198.18.0.1/15"],"mtu":1500}}],"outbounds":[)";
  std::size_t count = 0;
  while (doc.size() < (1u << 20) - 1000) {
    if (count++ > 0) doc += ',';
    doc += R"({"protocol":"vless","tag":"p)" + std::to_string(count) +
           R"(","settings":{"vnext":[{"address":"a.example","port":443,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","flow":"x\u00e9"}]}]},)"
           R"("streamSettings":{"network":"tcp","security":"reality","realitySettings":{"shortId":"6ba85179","spiderX":"/"}}})";
  }
  doc += R"(],"routing":{"rules":[{"type":"field","ip":["geoip:private"],"outboundTag":"direct"}]}})";
  profile p;
  ASSERT_TRUE(zjson::decode(doc, p));
  EXPECT_EQ(p.Inbounds, (std::vector<inbound>{{"tun"}}));
  EXPECT_EQ(p.Log, (logSettings{"none", ""}));
  ASSERT_EQ(p.Outbounds.size(), count);
  EXPECT_EQ(p.Outbounds.back().Protocol, "vless");
  EXPECT_TRUE(zjson::wellFormed(doc));
  doc.back() = ']';
  EXPECT_FALSE(zjson::wellFormed(doc));
  EXPECT_FALSE(zjson::decode(doc, p));
}

// ---------------------------------------------------------------------------
// Writer

TEST(JsonWriter, StringEscapes) {
  struct writeCase {
    std::string Text;
    std::string Json;
  };
  const writeCase cases[] = {
      {"", R"("")"},
      {"plain /text/", R"("plain /text/")"},
      {"\"\\", R"("\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\0\x01\x0b\x1f"s, R"("\u0000\u0001\u000b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xe2\x80\xa7\xe2\x80\xaa", "\"\xe2\x80\xa7\xe2\x80\xaa\""},  // the neighbours stay raw
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\""},
      {"a\xff" "b", "\"a" + fffd + "b\""},
      {"\xc0\xaf", "\"" + fffd + fffd + "\""},
      {"\xed\xa0\x80", "\"" + fffd + fffd + fffd + "\""},
      {"\xf4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""},
      {"\xe2\x80", "\"" + fffd + fffd + "\""},  // a cut-short U+2028
      {"\x80<", "\"" + fffd + "\\u003c\""},
  };
  for (const auto& c : cases) EXPECT_EQ(written(c.Text), c.Json) << c.Text;

  std::string out = "prefix:";
  zjson::writeString(out, "x");
  EXPECT_EQ(out, "prefix:\"x\"");
}

TEST(JsonWriter, Integers) {
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "0"}, {4, "4"}, {-1, "-1"}, {1234567890, "1234567890"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& [v, text] : cases) {
    std::string out = "{\"index\":";
    zjson::writeInt(out, v);
    EXPECT_EQ(out, "{\"index\":" + text) << v;
  }
}

// Every written string is valid JSON that reads back as the text, with
// invalid UTF-8 replaced by the same rule.
TEST(JsonWriter, WrittenStringsReadBack) {
  for (int b = 0; b < 256; ++b) {
    std::string text = "xy";
    text.insert(1, 1, static_cast<char>(b));
    std::string json = written(text);
    ASSERT_TRUE(zjson::wellFormed(json)) << b;
    std::string back;
    ASSERT_TRUE(zjson::decode(json, back)) << b;
    EXPECT_EQ(back, b < 0x80 ? text : "x" + fffd + "y") << b;
  }
  for (const std::string text : {"\xe2\x80\xa8\xe2\x80\xa9", "\xf0\x9f\x98\x80<>&\"\\/", "\xed\xa0\x80\xc3"}) {
    std::string back;
    ASSERT_TRUE(zjson::decode(written(text), back));
    EXPECT_EQ(written(back), written(text));
  }
}

// ---------------------------------------------------------------------------
// Encoding

TEST(JsonEncode, CanonicalForm) {
  request r;
  r.Index = -9;
  r.Targets = {{"a<b", "h\xe2\x80\xa8", 443},
               {"", "", std::numeric_limits<std::int64_t>::min()},
               {"\0\"\\\x1f"s, "\xf0\x9f\x98\x80", 0}};
  EXPECT_EQ(zjson::encode(r),
            R"({"index":-9,"targets":[{"id":"a\u003cb","host":"h\u2028","port":443},)"
            R"({"id":"","host":"","port":-9223372036854775808},)"
            R"({"id":"\u0000\"\\\u001f","host":")" "\xf0\x9f\x98\x80" R"(","port":0}]})");
  EXPECT_EQ(zjson::encode(request{}), R"({"index":0,"targets":[]})");
  EXPECT_EQ(zjson::encode(std::vector<std::vector<std::int64_t>>{{}, {1, -2}}), "[[],[1,-2]]");
  EXPECT_EQ(zjson::encode(std::string("x")), R"("x")");

  // table order, not declaration order
  EXPECT_EQ(zjson::encode(odd{"v", 2}), R"({"zweite":2,"kiosk":"v"})");
}

TEST(JsonEncode, DecodeOfEncodeGivesTheValueBack) {
  const std::string requestDocs[] = {
      R"({"index":2147483647,"targets":[{"id":"a","host":"1.2.3.4","port":443},null,{"ID":"<&>","PORT":-0}]})",
      "{\"targets\":[{\"id\":\"\xff\xfe\\uD800\\uDE00x\",\"host\":\"\\u2028\\u0000\\u001F\\t\"}],\"index\":-1}",
      R"({"index":-9223372036854775808,"targets":[{"id":"\ud83d\ude00\"\\\/"}],"targets":null})",
  };
  for (const auto& doc : requestDocs) {
    request first, second;
    ASSERT_TRUE(zjson::decode(doc, first)) << doc;
    std::string json = zjson::encode(first);
    ASSERT_TRUE(zjson::wellFormed(json)) << json;
    ASSERT_TRUE(zjson::decode(json, second)) << json;
    EXPECT_EQ(second, first) << doc;
    EXPECT_EQ(zjson::encode(second), json);
  }

  profile p, back;
  ASSERT_TRUE(zjson::decode(
      R"({"inbounds":[{"protocol":"tun"},null],"log":{"access":"none"},"log":{"error":"\u00e9\ud800"},"outbounds":[{}]})",
      p));
  ASSERT_TRUE(zjson::decode(zjson::encode(p), back));
  EXPECT_EQ(back, p);
}

}  // namespace

// Why a document does not decode: not JSON at all, a value of the wrong
// type, or an integer field that holds no integer of the signed 64-bit
// range; and that the answer agrees with decode() on every document.
TEST(JsonFailure, SyntaxTypeOrNumber) {
  using zjson::failure;
  struct row {
    std::string doc;
    failure want;
  };
  const row rows[] = {
      {R"({"index":1,"targets":[{"id":"a","host":"h","port":443}]})", failure::none},
      {"null", failure::none},
      {"", failure::syntax},
      {"{", failure::syntax},
      {R"({"index":1}x)", failure::syntax},
      {R"({"index":1,})", failure::syntax},
      {R"({"index":01})", failure::syntax},
      // a wrong type first, a syntax error later: not JSON
      {R"({"index":"1",})", failure::syntax},
      {R"({"index":"1"})", failure::type},
      {R"({"targets":{}})", failure::type},
      {R"({"targets":[{"port":"443"}]})", failure::type},
      {"[]", failure::type},
      {R"({"index":1.0})", failure::number},
      {R"({"index":1e3})", failure::number},
      {R"({"targets":[{"port":9223372036854775808}]})", failure::number},
      {R"({"targets":[{"port":-9223372036854775809}]})", failure::number},
      // a number in a skipped member is no integer field
      {R"({"other":1.5,"index":"x"})", failure::type},
  };
  for (const auto& r : rows) {
    request a, b;
    EXPECT_EQ(zjson::decodeFailure(r.doc, a), r.want) << r.doc;
    EXPECT_EQ(zjson::decode(r.doc, b), r.want == failure::none) << r.doc;
  }
}
