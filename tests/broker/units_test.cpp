// Tables for the broker's pure rules: port, ticket, paths, list, profiles.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>

#include "digest.h"
#include "hex.h"
#include "launch.h"
#include "paths.h"
#include "profile.h"
#include "support.h"

namespace {

TEST(Port, Table) {
  struct row {
    const char* arg;
    int want;  // -1: refused
  } rows[] = {
      {"1024", 1024}, {"65535", 65535}, {"01024", 1024}, {"0000065535", 65535}, {"1023", -1},
      {"65536", -1},  {"0", -1},        {"", -1},        {"+1024", -1},       {"-1024", -1},
      {" 1024", -1},  {"1024 ", -1},    {"0x400", -1},   {"１０２４", -1},    {"99999999999999999999", -1},
  };
  for (const auto& r : rows) {
    auto got = broker::parsePort(r.arg);
    if (r.want < 0) {
      EXPECT_FALSE(got) << r.arg;
    } else {
      ASSERT_TRUE(got) << r.arg;
      EXPECT_EQ(*got, r.want) << r.arg;
    }
  }
}

TEST(Ticket, FileRules) {
  ztest::tempDir d;
  const std::string good = ztest::ticketText('a');
  struct row {
    std::string name;
    std::string content;
    bool ok;
  } rows[] = {
      {"zavlen-session-", good, true},
      {"zavlen-session-abc", good, true},
      {"zavlen-session-upper", "zavlen-v1:" + std::string(64, 'F'), true},
      {"Zavlen-session-x", good, false},
      {"zavlen-sessio", good, false},
      {"zavlen-session-nl", good + "\n", false},
      {"zavlen-session-short", good.substr(0, 73), false},
      {"zavlen-session-magic", "zavlen-v2:" + std::string(64, 'a'), false},
      {"zavlen-session-case", "Zavlen-v1:" + std::string(64, 'a'), false},
      {"zavlen-session-g", "zavlen-v1:" + std::string(63, 'a') + "g", false},
      {"zavlen-session-blank", "zavlen-v1:" + std::string(63, 'a') + " ", false},
      {"zavlen-session-newline", "zavlen-v1:" + std::string(63, 'a') + "\n", false},
  };
  for (const auto& r : rows) {
    std::string p = d.Path + "/" + r.name;
    ztest::writeFile(p, r.content);
    auto got = broker::ticketDigestOf(p);
    EXPECT_EQ(got.has_value(), r.ok) << r.name;
    if (got) {
      EXPECT_EQ(*got, zdigest::digest(r.content)) << r.name;
    }
  }
}

TEST(Ticket, OnlyARegularFileItself) {
  ztest::tempDir d;
  std::string real = d.Path + "/zavlen-session-real";
  ztest::writeFile(real, ztest::ticketText());
  ASSERT_TRUE(broker::ticketDigestOf(real));
  // A symbolic link to a valid ticket, a directory and a pipe are refused.
  std::string link = d.Path + "/zavlen-session-link";
  std::filesystem::create_symlink(real, link);
  EXPECT_FALSE(broker::ticketDigestOf(link));
  std::string dir = d.Path + "/zavlen-session-dir";
  std::filesystem::create_directory(dir);
  EXPECT_FALSE(broker::ticketDigestOf(dir));
  std::string fifo = d.Path + "/zavlen-session-fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(broker::ticketDigestOf(fifo));
  EXPECT_FALSE(broker::ticketDigestOf(d.Path + "/zavlen-session-missing"));
  // A symbolic link in the directory part is followed.
  std::string dirLink = d.Path + "/via";
  std::filesystem::create_directory_symlink(d.Path, dirLink);
  EXPECT_TRUE(broker::ticketDigestOf(dirLink + "/zavlen-session-real"));
  // Digits of either case are taken as they stand.
  std::string upper = d.Path + "/zavlen-session-up";
  ztest::writeFile(upper, ztest::ticketText('A'));
  EXPECT_NE(*broker::ticketDigestOf(upper), *broker::ticketDigestOf(real));
}

// A ticket that its group or others may read or write is refused, judged on
// the file as opened; only the owner's bits may be set.
TEST(Ticket, OnlyTheOwnerMayReadOrWriteIt) {
  ztest::tempDir d;
  const std::string p = d.Path + "/zavlen-session-mode";
  struct row {
    unsigned mode;
    bool ok;
  } rows[] = {
      {0600, true},  {0400, true},  {0200, true},  {0644, false}, {0666, false}, {0640, false},
      {0604, false}, {0620, false}, {0602, false}, {0610, false}, {0601, false}, {0700, true},
  };
  for (const auto& r : rows) {
    ztest::writeFile(p, ztest::ticketText(), r.mode);
    EXPECT_EQ(broker::ticketDigestOf(p).has_value(), r.ok) << std::oct << r.mode;
  }
}

// Access lists as the systems give them. Linux: the value of
// system.posix_acl_access as the kernel returns it (recorded from ext4), or
// the error of fgetxattr; macOS: whether acl_get_fd_np gave a list with an
// entry, or its error.
namespace {

std::string aclEntry(unsigned tag, unsigned perm, std::uint32_t id) {
  std::string e;
  for (unsigned v : {tag & 0xff, tag >> 8, perm & 0xff, perm >> 8}) e += static_cast<char>(v);
  for (int i = 0; i < 4; ++i) e += static_cast<char>((id >> (8 * i)) & 0xff);
  return e;
}
const std::string aclVersion("\x02\x00\x00\x00", 4);
const std::uint32_t noId = 0xffffffff;
const std::string ownerRw = aclEntry(0x01, 6, noId), groupNone = aclEntry(0x04, 0, noId),
                  othersNone = aclEntry(0x20, 0, noId), maskNone = aclEntry(0x10, 0, noId);
// A 0600 file that nobody (65534) may read, were it not for the mask;
// the bytes as ext4 gave them back (`getfacl`: user:nobody:r--, mask::---).
const std::string namedUser = aclVersion + ownerRw + aclEntry(0x02, 4, 65534) + groupNone + maskNone + othersNone;

}  // namespace

TEST(Ticket, AccessListTables) {
  EXPECT_EQ(zhex::encode(reinterpret_cast<const unsigned char*>(namedUser.data()), namedUser.size()),
            "0200000001000600ffffffff02000400feff000004000000ffffffff10000000ffffffff20000000ffffffff");
  struct row {
    const char* what;
    std::optional<std::string> value;
    int error;
    bool extends;
  } linuxRows[] = {
      {"no attribute", std::nullopt, ENODATA, false},
      {"a file system without lists", std::nullopt, ENOTSUP, false},
      {"a named user", namedUser, 0, true},
      {"a named group", aclVersion + ownerRw + groupNone + aclEntry(0x08, 4, 1) + maskNone + othersNone, 0, true},
      {"the three base entries", aclVersion + ownerRw + groupNone + othersNone, 0, false},
      {"a mask alone", aclVersion + ownerRw + groupNone + maskNone + othersNone, 0, true},
      {"an unknown tag", aclVersion + ownerRw + aclEntry(0x40, 0, noId) + othersNone, 0, true},
      {"another version", std::string("\x01\x00\x00\x00", 4) + ownerRw + groupNone + othersNone, 0, true},
      {"a cut entry", aclVersion + ownerRw + groupNone + othersNone.substr(0, 5), 0, true},
      {"an empty value", std::string(), 0, true},
      {"a list too long to read", std::nullopt, ERANGE, true},
      {"unreadable", std::nullopt, EIO, true},
  };
  for (const auto& r : linuxRows) {
    auto v = r.value ? std::optional<std::string_view>(*r.value) : std::nullopt;
    EXPECT_EQ(broker::posixAccessListExtends(v, r.error), r.extends) << r.what;
  }
  struct {
    const char* what;
    std::optional<bool> anyEntry;
    int error;
    bool extends;
  } darwinRows[] = {
      {"no extended list", std::nullopt, ENOENT, false},
      {"an empty list", false, 0, false},
      {"an entry (allow or deny)", true, 0, true},
      {"the status could not be had", std::nullopt, EBADF, true},
      {"no memory for the list", std::nullopt, ENOMEM, true},
  };
  for (const auto& r : darwinRows) EXPECT_EQ(broker::extendedAccessListExtends(r.anyEntry, r.error), r.extends) << r.what;
}

// A 0600 ticket with an access list beyond its mode bits is refused: the
// macOS case of a list inherited from its directory, made here with a
// POSIX list whose mask keeps the mode bits at 0600.
TEST(Ticket, NoAccessListBeyondTheModeBits) {
  ztest::tempDir d;
  const std::string p = d.Path + "/zavlen-session-acl";
  ztest::writeFile(p, ztest::ticketText(), 0600);
  ASSERT_TRUE(broker::ticketDigestOf(p));
  if (::setxattr(p.c_str(), "system.posix_acl_access", namedUser.data(), namedUser.size(), 0) != 0) {
    ASSERT_TRUE(errno == ENOTSUP || errno == EOPNOTSUPP) << std::strerror(errno);
    GTEST_SKIP() << "the temporary directory's file system has no access lists";
  }
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(broker::ticketDigestOf(p).Why, broker::reason::ticketAccessList);
  const std::string baseOnly = aclVersion + ownerRw + groupNone + othersNone;
  ASSERT_EQ(::setxattr(p.c_str(), "system.posix_acl_access", baseOnly.data(), baseOnly.size(), 0), 0);
  EXPECT_TRUE(broker::ticketDigestOf(p));  // the kernel keeps no list the mode bits say in full
  const std::string namedGroup = aclVersion + ownerRw + groupNone + aclEntry(0x08, 4, 1) + maskNone + othersNone;
  ASSERT_EQ(::setxattr(p.c_str(), "system.posix_acl_access", namedGroup.data(), namedGroup.size(), 0), 0);
  EXPECT_EQ(broker::ticketDigestOf(p).Why, broker::reason::ticketAccessList);
  ASSERT_EQ(::removexattr(p.c_str(), "system.posix_acl_access"), 0);
  EXPECT_TRUE(broker::ticketDigestOf(p));
}

TEST(Digest, FileOfAnExactSize) {
  // More than one chunk, so that the bound is checked across reads.
  ztest::tempDir d;
  std::string content(600 * 1024 + 7, 'x');
  content[12345] = 'y';
  const std::string path = d.Path + "/f";
  ztest::writeFile(path, content);
  const std::uint64_t size = content.size();
  struct row {
    std::optional<std::uint64_t> size;
    bool stop;
    bool ok;
  } rows[] = {
      {std::nullopt, false, true}, {size, false, true},      {size - 1, false, false},
      {size + 1, false, false},    {std::nullopt, true, false},
  };
  for (const auto& r : rows) {
    zguard::fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(f);
    auto got = zdigest::digestFile(f.N, r.size, [&] { return r.stop; });
    if (r.ok) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, zdigest::digest(content));
    } else {
      EXPECT_FALSE(got) << (r.size ? std::to_string(*r.size) : "no size") << (r.stop ? " stopped" : "");
    }
  }
}

TEST(Paths, XrayBesideTheStartPath) {
  struct row {
    const char* exe;
    const char* cwd;
    const char* want;  // empty: no path
  } rows[] = {
      {"./broker", "/opt/app", "/opt/app/xray"},
      {"bin/broker", "/opt", "/opt/bin/xray"},
      {"/opt/app/../app/broker", "/", "/opt/app/xray"},
      {"/opt//app/./broker", "/", "/opt/app/xray"},
      {"broker", "/srv", "/srv/xray"},
      {"/broker", "/x", "/xray"},
      {"../up/broker", "/a/b", "/a/up/xray"},
      {"/../../broker", "/", "/xray"},
      {"", "/opt", ""},
  };
  for (const auto& r : rows) {
    auto got = broker::xrayPathFor(r.exe, std::string(r.cwd));
    if (*r.want == 0) {
      EXPECT_FALSE(got) << r.exe;
    } else {
      ASSERT_TRUE(got) << r.exe;
      EXPECT_EQ(*got, r.want) << r.exe;
    }
  }
  // A relative start path needs the initial directory.
  EXPECT_FALSE(broker::xrayPathFor("broker", std::nullopt));
  EXPECT_EQ(*broker::xrayPathFor("/usr/bin/broker", std::nullopt), "/usr/bin/xray");
}

TEST(Paths, Clean) {
  struct row {
    const char* in;
    const char* out;
  } rows[] = {{"/", "/"},           {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"}, {"/..", "/"},
              {"a/../..", ".."},    {"", "."},           {"./", "."},            {"/a/b/../../..", "/"}};
  for (const auto& r : rows) EXPECT_EQ(broker::cleanPath(r.in), r.out) << r.in;
}

std::string digestList(int n, char c = 'a') {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) s += ",";
    std::string d = zdigest::digest(std::to_string(i));
    if (c != 'a') d[0] = c;
    s += "\"" + d + "\"";
  }
  return s + "]";
}

TEST(AllowedList, Rules) {
  std::string d = zdigest::digest("x");
  std::string upper = d;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  std::string padded = "[\"" + d + "\"]";
  padded.append(34000 - padded.size(), ' ');
  struct row {
    std::string line;
    bool ok;
  } rows[] = {
      {"[\"" + d + "\"]", true},
      {"[\"" + d + "\"]\r", true},
      {" [ \"" + d + "\" , \"" + d + "\" ] ", true},
      {"[\"" + upper + "\"]", true},
      {digestList(500), true},
      {padded, true},
      {padded + " ", false},
      {digestList(501), false},
      {"[]", false},
      {"null", false},
      {"", false},
      {"\"" + d + "\"", false},
      {"[\"" + d + "\",1]", false},
      {"[\"" + d + "\",null]", false},
      {"[\"" + d.substr(1) + "\"]", false},
      {"[\"" + d + "0\"]", false},
      {"[\"" + d.substr(1) + " \"]", false},
      {"[\"" + d.substr(1) + "g\"]", false},
      {"[\"" + d + "\"] []", false},
      {"{\"a\":1}", false},
  };
  for (const auto& r : rows) EXPECT_EQ(broker::allowedProfiles(r.line).has_value(), r.ok) << r.line.substr(0, 80);
  // 500 distinct digests written compactly: 33,501 bytes.
  EXPECT_EQ(digestList(500).size(), 33501u);
  // Elements are kept as written; duplicates collapse.
  auto set = broker::allowedProfiles("[\"" + upper + "\",\"" + d + "\",\"" + d + "\"]");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->size(), 2u);
  EXPECT_EQ(set->count(upper), 1u);
}

TEST(Accept, Rules) {
  struct row {
    const char* profile;
    bool ok;
  } rows[] = {
      {R"({"inbounds":[{"protocol":"tun"}],"log":{"access":"none"},"outbounds":[{}]})", true},
      {R"({"INBOUNDS":[{"Protocol":"tun"}],"Log":{"ACCESS":"none"},"OutBounds":[{}]})", true},
      {R"({"x":[1,{"y":null}],"inbounds":[{"protocol":"tun","settings":{"a":[true]}}],"log":{"access":"none","error":""},"outbounds":[null]})",
       true},
      {R"({"inbounds":[{"protocol":"tun"}],"log":{"access":"none","error":null},"outbounds":[{"protocol":null}]})",
       true},
      {R"({"inbounds":[{"protocol":"tun"},{"protocol":"socks"}],"log":{"access":"none"},"outbounds":[{}]})", false},
      {R"({"inbounds":[{"protocol":"TUN"}],"log":{"access":"none"},"outbounds":[{}]})", false},
      {R"({"inbounds":[{"protocol":"tun "}],"log":{"access":"none"},"outbounds":[{}]})", false},
      {R"({"inbounds":[{"protocol":"tun"}],"log":{"access":"None"},"outbounds":[{}]})", false},
      {R"({"inbounds":[{"protocol":"tun"}],"log":{"access":"none","error":"/tmp/e"},"outbounds":[{}]})", false},
      {R"({"inbounds":[{"protocol":"tun"}],"log":{"access":"none"}})", false},
      {R"({"inbounds":[{"protocol":"tun"}],"log":{"access":"none"},"outbounds":null})", false},
      {R"({"inbounds":[{"protocol":"tun"}],"log":{"access":"none"},"outbounds":[]})", false},
      {R"({"inbounds":[{"protocol":1}],"log":{"access":"none"},"outbounds":[{}]})", false},
      {R"({"inbounds":{"protocol":"tun"},"log":{"access":"none"},"outbounds":[{}]})", false},
      {R"({"inbounds":[{"protocol":"tun"}],"log":"none","outbounds":[{}]})", false},
      {R"({"inbounds":[{"protocol":"tun"}],"log":{"access":"none"},"outbounds":[{"protocol":7}]})", false},
      {R"({"inbounds":[{"protocol":"tun"}],"log":{"access":"none"},"outbounds":[1]})", false},
      // Repeated members: applied in order; records merge.
      {R"({"inbounds":[{"protocol":"tun"}],"inbounds":[],"log":{"access":"none"},"outbounds":[{}]})", false},
      {R"({"inbounds":[],"Inbounds":[{"protocol":"tun"}],"log":{"access":"none"},"outbounds":[{}]})", true},
      {R"({"inbounds":[{"protocol":"tun"}],"log":{"access":"none"},"log":{"error":""},"outbounds":[{}]})", true},
      {R"({"inbounds":[{"protocol":"tun"}],"log":{"access":"none"},"log":{"access":null},"outbounds":[{}]})", true},
      {R"({"inbounds":[{"protocol":"tun"}],"log":{"error":"x"},"log":{"access":"none"},"outbounds":[{}]})", false},
      {R"({"inbounds":[{"protocol":"tun","protocol":"x"}],"log":{"access":"none"},"outbounds":[{}]})", false},
      // Whole-document rules.
      {R"({"inbounds":[{"protocol":"tun"}],"log":{"access":"none"},"outbounds":[{}]} {})", false},
      {R"({"inbounds":[{"protocol":"tun"}],"log":{"access":"none"},"outbounds":[{}]})"
       "\r",
       true},
      {"null", false},
      {"[]", false},
      {"", false},
      {R"({"inbounds":[{"protocol":"t\u0075n"}],"log":{"access":"none"},"outbounds":[{}]})", true},
  };
  for (const auto& r : rows) EXPECT_EQ(broker::acceptable(r.profile), r.ok) << r.profile;
}

// Member names fold as the core folds them: besides ASCII letters in either
// case, U+017F LATIN SMALL LETTER LONG S is s and U+212A KELVIN SIGN is k,
// raw or escaped; nothing else beyond ASCII matches.
TEST(Accept, NamesFoldLikeTheCore) {
  const std::string s = "\xc5\xbf", k = "\xe2\x84\xaa", dotless = "\xc4\xb1";
  const std::string inb = R"("inbounds":[{"protocol":"tun"}])", log = R"("log":{"access":"none"})",
                    out = R"("outbounds":[{}])";
  auto doc = [](const std::vector<std::string>& members) {
    std::string d = "{";
    for (const auto& m : members) d += (d.size() > 1 ? "," : "") + m;
    return d + "}";
  };
  struct row {
    std::string profile;
    bool ok;
  } rows[] = {
      {doc({inb, log, out}), true},
      // Every name that has an s written with U+017F still names its field.
      {doc({"\"inbound" + s + "\":[{\"protocol\":\"tun\"}]", "\"log\":{\"acce" + s + s + "\":\"none\"}",
            "\"outbound" + s + "\":[{}]"}),
       true},
      {doc({R"("INBOUND\u017F":[{"PROTOCOL":"tun"}])", R"("LOG":{"ACCE\u017fS":"none"})", R"("OUTBOUND\u017f":[{}])"}),
       true},
      // A later member so written replaces the earlier one: top level ...
      {doc({inb, log, out, "\"inbound" + s + "\":[{\"protocol\":\"socks\"}]"}), false},
      {doc({inb, log, out, R"("inbound\u017f":[{"protocol":"tun"},{"protocol":"socks"}])"}), false},
      {doc({inb, log, out, "\"INBOUND" + s + "\":[]"}), false},
      {doc({inb, log, out, "\"outbound" + s + "\":null"}), false},
      {doc({inb, log, out, R"("OutBound\u017F":[])"}), false},
      // ... in the log object ...
      {doc({inb, R"("log":{"access":"none","acce)" + s + R"(s":"/var/root/x.log"})", out}), false},
      {doc({inb, R"("log":{"access":"none","ACCE\u017fS":"/var/root/x.log"})", out}), false},
      {doc({inb, R"("log":{"access":"none","Acce)" + s + s + R"(":"info"})", out}), false},
      // ... and a later log object, which changes only what it names.
      {doc({inb, log, out, R"("log":{"acce)" + s + R"(s":"/tmp/a"})"}), false},
      {doc({inb, log, out, R"("LOG":{"error":"/tmp/e","acce\u017F\u017F":"none"})"}), false},
      // U+212A is k and nothing else: none of these names has a k, so a
      // Kelvin sign in them names nothing and the member is skipped.
      {doc({inb, log, out, "\"inbound" + k + "\":[]"}), true},
      {doc({inb, log, out, "\"" + k + "og\":{\"access\":\"x\"}"}), true},
      {doc({inb, R"("log":{"access":"none","acce\u212As":"x","acce\u212a\u212a":"y"})", out}), true},
      {doc({R"("inbounds":[{"protocol":"tun","protocol\u212a":"socks"}])", log, out}), true},
      // Other letters beyond ASCII match nothing: a dotless i is not i.
      {doc({inb, log, out, "\"" + dotless + "nbounds\":[]"}), true},
      {doc({inb, log, out, R"("\u0131nbounds":[{"protocol":"socks"}])"}), true},
      {doc({"\"" + dotless + "nbounds\":[{\"protocol\":\"tun\"}]", log, out}), false},
      // An invalid byte is U+FFFD, which matches nothing.
      {doc({inb, R"("log":{"access":"none","acce)" "\xff" R"(s":"x","acce)" "\xc5" R"(s":"y"})", out}), true},
      // U+017F where the name has no s, and a long s in the protocol value,
      // which is text and compared exactly.
      {doc({inb, log, out, "\"" + s + "og\":{\"access\":\"x\"}"}), true},
      {doc({"\"inbounds\":[{\"protocol\":\"tun" + s + "\"}]", log, out}), false},
  };
  for (const auto& r : rows) EXPECT_EQ(broker::acceptable(r.profile), r.ok) << r.profile;
}

}  // namespace
