// Which targets may be contacted at all: host names that could be public
// DNS names (or IPv4 literals), and addresses that are public IPv4 unicast.
#include <sys/socket.h>

#include "admission.h"

namespace zprobe {
namespace {

// Folds ASCII letters only, so the result doesn't depend on the locale.
bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool labelByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

struct prefix {
  std::uint32_t Address = 0;
  int Length = 0;
};

// "a.b.c.d/n" read at compile time; the texts below are fixed and valid.
constexpr prefix parsePrefix(std::string_view text) {
  prefix p;
  std::uint32_t part = 0;
  std::size_t i = 0;
  // Each dot shifts the finished octet in. A text without '/' would read past its end, which stops
  // the build in a constant expression.
  for (; text[i] != '/'; ++i) {
    if (text[i] == '.') {
      p.Address = (p.Address << 8) | part;
      part = 0;
    } else {
      part = part * 10 + static_cast<std::uint32_t>(text[i] - '0');
    }
  }
  // The last octet has no dot after it, so it is added here.
  p.Address = (p.Address << 8) | part;
  for (++i; i < text.size(); ++i) p.Length = p.Length * 10 + (text[i] - '0');
  return p;
}

constexpr std::array<std::string_view, 9> reservedTexts = {
    "0.0.0.0/8",      "100.64.0.0/10",   "192.0.0.0/24",   "192.0.2.0/24",  "192.88.99.0/24",
    "198.18.0.0/15",  "198.51.100.0/24", "203.0.113.0/24", "240.0.0.0/4",
};

// The empty parameter list is for cppcheck, which misparses a bare [] {...}()
// here.
constexpr auto reservedTable = []() {
  std::array<prefix, reservedTexts.size()> t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = parsePrefix(reservedTexts[i]);
  return t;
}();

constexpr bool within(std::uint32_t a, prefix p) {
  // Length 0 is handled apart because shifting a 32-bit value by 32 is undefined. For /10 the
  // shift is 22 and the mask 0xFFC00000.
  std::uint32_t mask = p.Length == 0 ? 0 : ~std::uint32_t{0} << (32 - p.Length);
  return (a & mask) == (p.Address & mask);
}

static_assert(within(0xC0000201u, parsePrefix("192.0.2.0/24")));
static_assert(!within(0x64800001u, parsePrefix("100.64.0.0/10")));

}  // namespace

bool validName(std::string_view host) {
  if (host.size() > 253) return false;
  std::size_t lastDot = host.rfind('.');
  // A name without a dot is refused, so at least two labels are needed.
  if (lastDot == std::string_view::npos) return false;
  std::string_view last = host.substr(lastDot + 1);
  if (sameText(last, "local") || sameText(last, "localhost")) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // An empty label comes from a leading, doubled or trailing dot, so "example.com." is refused
    // too. This test must come first: front and back need a byte to read.
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!labelByte(c)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// An IPv4-mapped IPv6 address is refused here like other IPv6, even if the IPv4 address inside is
// public; unmapped gives the form this test accepts.
bool isPublic(const ipAddress& a) {
  if (a.Family != AF_INET) return false;
  // Widened before the shift: a byte would otherwise be promoted to a signed int, and 24 places
  // could reach its sign bit.
  std::uint32_t v = (std::uint32_t{a.Bytes[0]} << 24) | (std::uint32_t{a.Bytes[1]} << 16) |
                    (std::uint32_t{a.Bytes[2]} << 8) | a.Bytes[3];
  // Global unicast, then not private.
  static constexpr std::array<prefix, 6> excluded = {
      parsePrefix("127.0.0.0/8"), parsePrefix("224.0.0.0/4"),   parsePrefix("169.254.0.0/16"),
      parsePrefix("10.0.0.0/8"),  parsePrefix("172.16.0.0/12"), parsePrefix("192.168.0.0/16"),
  };
  if (v == 0 || v == 0xFFFFFFFFu) return false;
  for (const prefix& p : excluded)
    if (within(v, p)) return false;
  for (const prefix& p : reservedTable)
    if (within(v, p)) return false;
  return true;
}

}  // namespace zprobe
