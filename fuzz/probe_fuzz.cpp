// The probe's request reading and admission, `validName`, `public` and the
// literal form of a host, against the rules written out plainly here; DNS
// replies and resolver files as the probe's own client reads them. The
// request is run with index 0, so nothing is ever resolved or contacted.
#include <sys/socket.h>

#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "address.h"
#include "admission.h"
#include "dns.h"
#include "json.h"
#include "measure.h"
#include "output.h"
#include "request.h"
#include "resolve.h"

namespace {

bool nameRule(std::string_view h) {
  if (h.size() > 253 || h.find('.') == std::string_view::npos) return false;
  std::string last(h.substr(h.rfind('.') + 1));
  for (auto& c : last) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
  if (last == "local" || last == "localhost") return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = h.find('.', start);
    std::string_view label = h.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Canonical dotted decimal: four parts of 0 to 255, no leading zeros.
bool dottedDecimal(std::string_view h) {
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = h.find('.', start);
    std::string_view part = h.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255 || ++parts > 4) return false;
    if (dot == std::string_view::npos) return parts == 4;
    start = dot + 1;
  }
}

bool publicRule(std::uint32_t a) {
  struct prefix {
    std::uint32_t net;
    int bits;
  } refused[] = {
      {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},  {0xA9FE0000, 16},
      {0xAC100000, 12}, {0xC0000000, 24}, {0xC0000200, 24}, {0xC0586300, 24}, {0xC0A80000, 16},
      {0xC6120000, 15}, {0xC6336400, 24}, {0xCB007100, 24}, {0xE0000000, 4},  {0xF0000000, 4},
  };
  for (const auto& p : refused)
    if ((a >> (32 - p.bits)) == (p.net >> (32 - p.bits))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (zprobe::validName(in) != nameRule(in)) std::abort();
  // Only canonical dotted decimal is taken as a literal answer.
  auto numeric = zprobe::numericForm(std::string(in));
  if ((numeric && numeric->Canonical) != dottedDecimal(in)) std::abort();
  if (size >= 4) {
    std::uint32_t a = (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
                      (std::uint32_t{data[2]} << 8) | data[3];
    if (zprobe::isPublic(zprobe::ipv4(a)) != publicRule(a)) std::abort();
  }
  if (size >= 16) {
    zprobe::ipAddress v6;
    v6.Family = AF_INET6;
    for (int i = 0; i < 16; ++i) v6.Bytes[i] = data[i];
    if (zprobe::isPublic(v6)) std::abort();  // no IPv6 address is public
  }

  // Any datagram as the reply to a query: an answer is an IPv4 address, and
  // the same bytes with another id are never the reply.
  if (size >= 2) {
    auto id = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
    zprobe::dns::reply r = zprobe::dns::readReply(in, id, "srv.example.com");
    // Only an answer, or a cut reply's record, has an address.
    if (r.Verdict == zprobe::dns::verdict::answer && !(r.First && r.First->Family == AF_INET)) std::abort();
    if (r.First && r.Verdict != zprobe::dns::verdict::answer && r.Verdict != zprobe::dns::verdict::truncated)
      std::abort();
    if (zprobe::dns::readReply(in, static_cast<std::uint16_t>(id + 1), "srv.example.com").Verdict !=
        zprobe::dns::verdict::ignore)
      std::abort();
    // An address a cut reply holds is an IPv4 address too.
    if (r.First && r.First->Family != AF_INET) std::abort();
    // What follows the answers (an OPT record among the additional ones)
    // changes nothing of a whole reply that was read as this server's. (A
    // cut reply's last record may be completed by what follows.)
    if (r.Verdict != zprobe::dns::verdict::ignore && r.Verdict != zprobe::dns::verdict::truncated) {
      std::string more(in);
      more += std::string("\x00\x00\x29\x04\xD0\x00\x00\x00\x00\x00\x00", 11);
      zprobe::dns::reply again = zprobe::dns::readReply(more, id, "srv.example.com");
      if (again.Verdict != r.Verdict || again.First.has_value() != r.First.has_value() ||
          (r.First && again.First->Bytes != r.First->Bytes))
        std::abort();
    }
    // The same bytes as a TCP stream: the framed message is read whole, as
    // the datagram would be.
    std::string stream = zprobe::dns::framed(in.substr(0, 65535));
    auto len = zprobe::dns::framedLength(stream);
    if (!len || *len != std::min<std::size_t>(size, 65535) || stream.size() != 2 + *len) std::abort();
    zprobe::dns::reply framedReply = zprobe::dns::readReply(std::string_view(stream).substr(2, *len), id,
                                                            "srv.example.com");
    if (size <= 65535 && framedReply.Verdict != r.Verdict) std::abort();
  }
  if (size >= 1 && zprobe::dns::framedLength(in.substr(0, 1))) std::abort();
  // A query is never read as its own reply, with EDNS or without.
  if (zprobe::validName(in)) {
    std::string plain = zprobe::dns::query(7, in, false), edns = zprobe::dns::query(7, in, true);
    if (edns.size() != plain.size() + 11) std::abort();
    if (zprobe::dns::readReply(edns, 7, in).Verdict != zprobe::dns::verdict::ignore) std::abort();
  }
  // The macOS service's callbacks: an answer is a non-zero IPv4 address.
  if (size >= 8) {
    sockaddr_in sa{};
    sa.sin_family = (data[4] & 1) != 0 ? AF_INET : AF_INET6;
    std::memcpy(&sa.sin_addr, data + 4, 4);
    auto err = static_cast<std::int32_t>((std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
                                         (std::uint32_t{data[2]} << 8) | data[3]);
    zprobe::dns::serviceStep st = zprobe::dns::serviceReply(err, data[5], reinterpret_cast<const sockaddr*>(&sa));
    if ((st.Action == zprobe::dns::serviceAction::answer) !=
        (err == 0 && (data[5] & zprobe::dns::serviceFlagAdd) != 0 && sa.sin_family == AF_INET && sa.sin_addr.s_addr != 0))
      std::abort();
    if (st.Action == zprobe::dns::serviceAction::fallBack && err == 0) std::abort();
  }
  if (zprobe::dns::nameservers(in).size() > zprobe::dns::maxServers) std::abort();

  zprobe::request req;
  if (!zjson::decode(in, req)) return 0;
  // Admission: IDs of 1 to 128 bytes, the first of each ID only.
  std::set<std::string> admitted;
  for (const auto& t : req.Targets)
    if (!t.ID.empty() && t.ID.size() <= 128) admitted.insert(t.ID);
  req.Index = 0;
  auto overall = zprobe::makeDeadline(zprobe::clock::now(), zprobe::overallLimit);
  zprobe::resultMap m = zprobe::run(overall, req, "");
  if (m.size() != admitted.size()) std::abort();
  for (const auto& [id, v] : m)
    if (admitted.count(id) == 0 || v.has_value()) std::abort();
  std::string out = zprobe::formatResult(m);
  if (out.empty() || out.back() != '\n' || !zjson::wellFormed(std::string_view(out).substr(0, out.size() - 1)))
    std::abort();
  return 0;
}
