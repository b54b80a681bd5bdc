// DNS queries and the checks of their replies (RFC 1035, EDNS of RFC 6891,
// TCP framing of RFC 7766), the plan of a lookup, resolver files, and the
// macOS resolver service's callbacks: pure code over bytes.
#include "dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace zprobe::dns {
namespace {

constexpr std::uint16_t typeA = 1, typeCNAME = 5, typeOPT = 41, classIN = 1;
constexpr unsigned codeFormat = 1, codeNotImplemented = 4;
constexpr std::uint16_t flagResponse = 0x8000, flagTruncated = 0x0200, flagRecursion = 0x0100;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A name in wire form (length-prefixed labels, the empty root label last),
// ASCII letters in lower case, so that two names compare as bytes.
std::string wireName(std::string_view dotted) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = dotted.find('.', start);
    std::string_view label = dotted.substr(start, dot == std::string_view::npos ? dot : dot - start);
    out.push_back(static_cast<char>(label.size()));
    for (char c : label) out.push_back(lower(c));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  out.push_back('\0');
  return out;
}

struct cursor {
  std::string_view P;  // the whole packet
  std::size_t At = 0;
  bool take(std::size_t n) {
    if (P.size() - At < n) return false;
    At += n;
    return true;
  }
  std::optional<std::uint16_t> u16() {
    if (P.size() - At < 2) return std::nullopt;
    auto v = static_cast<std::uint16_t>((static_cast<unsigned char>(P[At]) << 8) | static_cast<unsigned char>(P[At + 1]));
    At += 2;
    return v;
  }
};

// Reads a possibly compressed name at `from` in wire form (lower case);
// `next` gets the position after it where it stands. Pointers must point
// backwards, so that every name ends.
std::optional<std::string> readName(std::string_view p, std::size_t from, std::size_t* next) {
  std::string out;
  std::size_t at = from;
  bool jumped = false;
  for (;;) {
    if (at >= p.size()) return std::nullopt;
    auto len = static_cast<unsigned char>(p[at]);
    if ((len & 0xC0) == 0xC0) {
      if (at + 1 >= p.size()) return std::nullopt;
      std::size_t target = ((len & 0x3Fu) << 8) | static_cast<unsigned char>(p[at + 1]);
      if (target >= at) return std::nullopt;
      if (!jumped && next != nullptr) *next = at + 2;
      jumped = true;
      at = target;
      continue;
    }
    if ((len & 0xC0) != 0) return std::nullopt;  // reserved label types
    if (p.size() - at - 1 < len) return std::nullopt;
    out.push_back(static_cast<char>(len));
    for (std::size_t i = 0; i < len; ++i) out.push_back(lower(p[at + 1 + i]));
    if (out.size() > 255) return std::nullopt;
    at += 1 + len;
    if (len == 0) break;
  }
  if (!jumped && next != nullptr) *next = at;
  return out;
}

struct record {
  std::string Owner;
  std::uint16_t Type = 0, Class = 0;
  std::size_t Data = 0, Length = 0;  // rdata within the packet
};

}  // namespace

std::string query(std::uint16_t id, std::string_view name, bool edns) {
  std::string q;
  q.reserve(29 + name.size());
  auto put16 = [&q](std::uint16_t v) {
    q.push_back(static_cast<char>(v >> 8));
    q.push_back(static_cast<char>(v & 0xFF));
  };
  put16(id);
  put16(flagRecursion);
  put16(1);  // one question
  put16(0);
  put16(0);
  put16(edns ? 1 : 0);  // the OPT record
  q += wireName(name);
  put16(typeA);
  put16(classIN);
  if (edns) {
    // Owner the root, the payload size in the class, extended code,
    // version 0 and no flags in the TTL, no options.
    q.push_back('\0');
    put16(typeOPT);
    put16(ednsPayload);
    put16(0);
    put16(0);
    put16(0);
  }
  return q;
}

namespace {

// The answer records that stand complete from `c` on, at most `count`;
// false when one is cut short or malformed (those before it are kept).
bool readAnswers(cursor& c, std::uint16_t count, std::vector<record>& out) {
  out.reserve(count);
  for (std::uint16_t i = 0; i < count; ++i) {
    record rec;
    std::size_t next = 0;
    auto owner = readName(c.P, c.At, &next);
    if (!owner) return false;
    c.At = next;
    auto type = c.u16(), cls = c.u16();
    if (!type || !cls || !c.take(4)) return false;
    auto len = c.u16();
    if (!len || c.P.size() - c.At < *len) return false;
    rec.Owner = std::move(*owner);
    rec.Type = *type;
    rec.Class = *cls;
    rec.Data = c.At;
    rec.Length = *len;
    c.At += *len;
    out.push_back(std::move(rec));
  }
  return true;
}

// From the question's name along the CNAMEs to an A record; each step uses
// another record, so the chain ends.
std::optional<ipAddress> firstAddress(std::string_view packet, const std::vector<record>& answers,
                                      const std::string& asked) {
  std::string current = asked;
  for (std::size_t step = 0; step <= answers.size(); ++step) {
    const record* alias = nullptr;
    for (const record& rec : answers) {
      if (rec.Class != classIN || rec.Owner != current) continue;
      if (rec.Type == typeA && rec.Length == 4) {
        ipAddress a;
        a.Family = AF_INET;
        std::memcpy(a.Bytes.data(), packet.data() + rec.Data, 4);
        return a;
      }
      if (rec.Type == typeCNAME && alias == nullptr) alias = &rec;
    }
    if (alias == nullptr) return std::nullopt;
    std::size_t end = 0;
    auto target = readName(packet, alias->Data, &end);
    if (!target || end != alias->Data + alias->Length) return std::nullopt;
    current = std::move(*target);
  }
  return std::nullopt;
}

}  // namespace

reply readReply(std::string_view packet, std::uint16_t id, std::string_view name) {
  reply r;
  cursor c{packet, 0};
  auto gotId = c.u16(), flags = c.u16(), qd = c.u16(), an = c.u16();
  if (!gotId || !flags || !qd || !an || !c.take(4)) return r;
  if (*gotId != id || (*flags & flagResponse) == 0 || ((*flags >> 11) & 0xF) != 0 || *qd != 1) return r;
  std::string asked = wireName(name);
  std::size_t next = 0;
  auto qname = readName(packet, c.At, &next);
  if (!qname || *qname != asked) return r;
  c.At = next;
  auto qtype = c.u16(), qclass = c.u16();
  if (!qtype || !qclass || *qtype != typeA || *qclass != classIN) return r;
  // The reply to this question from this server.
  std::vector<record> answers;
  if ((*flags & flagTruncated) != 0) {
    // What did fit: only records that stand complete count.
    (void)readAnswers(c, *an, answers);
    r.Verdict = verdict::truncated;
    if ((*flags & 0xF) == 0) r.First = firstAddress(packet, answers, asked);
    return r;
  }
  unsigned code = *flags & 0xFu;
  if (code == codeFormat || code == codeNotImplemented) {
    r.Verdict = verdict::noEdns;
    return r;
  }
  if (code != 0) {
    r.Verdict = verdict::failed;
    return r;
  }
  if (!readAnswers(c, *an, answers)) return r;
  r.First = firstAddress(packet, answers, asked);
  r.Verdict = r.First ? verdict::answer : verdict::failed;
  return r;
}

std::string framed(std::string_view message) {
  std::string out;
  out.reserve(2 + message.size());
  out.push_back(static_cast<char>((message.size() >> 8) & 0xFF));
  out.push_back(static_cast<char>(message.size() & 0xFF));
  out.append(message);
  return out;
}

std::optional<std::size_t> framedLength(std::string_view stream) {
  if (stream.size() < 2) return std::nullopt;
  return (static_cast<std::size_t>(static_cast<unsigned char>(stream[0])) << 8) |
         static_cast<unsigned char>(stream[1]);
}

clock::duration gapAfter(int attempt, std::optional<clock::duration> lastRoundTrip) {
  clock::duration gap = firstGap;
  if (lastRoundTrip) gap = std::clamp<clock::duration>(2 * *lastRoundTrip, firstGap, maxFirstGap);
  // Doubled for each attempt before, as far as any budget goes.
  return gap * (1 << std::clamp(attempt, 0, 4));
}

std::vector<std::size_t> askOrder(const std::vector<bool>& silentBefore) {
  std::vector<std::size_t> order;
  order.reserve(silentBefore.size());
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < silentBefore.size(); ++i) {
      if (silentBefore[i] == (pass == 1)) order.push_back(i);
    }
  }
  return order;
}

std::vector<ipAddress> nameservers(std::string_view text) {
  std::vector<ipAddress> out;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  std::size_t start = 0;
  while (start < text.size() && out.size() < maxServers) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    constexpr std::string_view keyword = "nameserver";
    if (line.substr(0, keyword.size()) != keyword) continue;
    std::size_t i = keyword.size();
    if (i >= line.size() || !blank(line[i])) continue;
    while (i < line.size() && blank(line[i])) ++i;
    std::size_t j = i;
    while (j < line.size() && !blank(line[j]) && line[j] != '#' && line[j] != ';') ++j;
    std::string token(line.substr(i, j - i));
    ipAddress a;
    if (::inet_pton(AF_INET, token.c_str(), a.Bytes.data()) != 1) continue;
    a.Family = AF_INET;
    out.push_back(a);
  }
  return out;
}

serviceStep serviceReply(std::int32_t error, std::uint32_t flags, const sockaddr* address) {
  serviceStep s;
  // kDNSServiceErr_NoSuchRecord (no such name, no A record, no resolver
  // for the interface) and any other error: this service has no answer.
  if (error != 0) {
    s.Action = serviceAction::fallBack;
    return s;
  }
  // A record that went away, or one of another family: wait for the next.
  if ((flags & serviceFlagAdd) == 0 || address == nullptr || address->sa_family != AF_INET) return s;
  ipAddress a;
  a.Family = AF_INET;
  std::memcpy(a.Bytes.data(), &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
  // 0.0.0.0 is what a negative answer carries: no address.
  if (a.Bytes[0] == 0 && a.Bytes[1] == 0 && a.Bytes[2] == 0 && a.Bytes[3] == 0) return s;
  s.Action = serviceAction::answer;
  s.First = a;
  return s;
}

serviceStep serviceCall(std::int32_t error) {
  serviceStep s;
  if (error != 0) s.Action = serviceAction::fallBack;
  return s;
}

serviceStep serviceDecide(std::int32_t callError, const std::vector<serviceCallback>& callbacks) {
  serviceStep s = serviceCall(callError);
  for (const serviceCallback& cb : callbacks) {
    if (s.Action != serviceAction::wait) break;
    s = serviceReply(cb.Error, cb.Flags, cb.Address);
  }
  return s;
}

}  // namespace zprobe::dns
