// The JSON reader through the documents the programs read, against a small
// reference recogniser written independently from RFC 8259:
// - the reader never accepts what is not exactly one JSON value;
// - the verdict and the decoded values do not change when the input is
//   rewritten canonically (compact, strings re-escaped by our writer, and
//   each member name replaced by the field it names under the folding
//   below, or by "" when it names none);
// - whatever decodes survives encode and decode unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json.h"
#include "profile.h"
#include "request.h"

namespace {

// Every field name of the three documents.
constexpr std::string_view fieldNames[] = {"inbounds", "log",   "access",  "error", "outbounds", "protocol",
                                           "index",    "targets", "id",    "host",  "port"};

// Unicode simple case folding of a decoded name, one code point at a time,
// as far as it can reach ASCII: A-Z fold to a-z, U+017F LATIN SMALL LETTER
// LONG S to s, U+212A KELVIN SIGN to k. Every other code point stays what
// it is, so it never equals an ASCII letter. `text` is valid UTF-8.
std::u32string folded(const std::string& text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
    for (std::size_t j = 1; j < n; ++j) c = (c << 6) | (static_cast<unsigned char>(text[i + j]) & 0x3F);
    i += n;
    if (c >= U'A' && c <= U'Z') c += U'a' - U'A';
    if (c == 0x017F) c = U's';
    if (c == 0x212A) c = U'k';
    out.push_back(c);
  }
  return out;
}

// The field a member name stands for, or "" for none.
std::string_view fieldOf(const std::string& name) {
  std::u32string f = folded(name);
  for (std::string_view field : fieldNames)
    if (f == std::u32string(field.begin(), field.end())) return field;
  return "";
}

struct recogniser {
  const unsigned char* p;
  const unsigned char* end;
  int depth = 0;
  std::string out;  // canonical form

  bool at(char c) const { return p < end && *p == static_cast<unsigned char>(c); }
  void ws() {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  }
  bool lit(std::string_view w) {
    if (static_cast<std::size_t>(end - p) < w.size() || std::string_view(reinterpret_cast<const char*>(p), w.size()) != w)
      return false;
    p += w.size();
    out += w;
    return true;
  }
  static void utf8(std::string& s, std::uint32_t c) {
    if (c < 0x80) {
      s += static_cast<char>(c);
    } else if (c < 0x800) {
      s += static_cast<char>(0xC0 | (c >> 6));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      s += static_cast<char>(0xE0 | (c >> 12));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (c >> 18));
      s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  // Length of the valid UTF-8 sequence at p, or 0.
  std::size_t sequence() const {
    std::size_t left = static_cast<std::size_t>(end - p);
    unsigned c = p[0];
    auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
      return i < left && p[i] >= lo && p[i] <= hi;
    };
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
  }
  bool hex4(std::uint32_t& v) {
    if (end - p < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      unsigned c = *p++;
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return false;
    }
    return true;
  }
  bool string(bool memberName = false) {
    ++p;  // opening quote
    std::string text;
    for (;;) {
      if (p >= end) return false;
      unsigned c = *p;
      if (c == '"') {
        ++p;
        break;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++p;
        if (p >= end) return false;
        char e = static_cast<char>(*p++);
        switch (e) {
          case '"': text += '"'; break;
          case '\\': text += '\\'; break;
          case '/': text += '/'; break;
          case 'b': text += '\b'; break;
          case 'f': text += '\f'; break;
          case 'n': text += '\n'; break;
          case 'r': text += '\r'; break;
          case 't': text += '\t'; break;
          case 'u': {
            std::uint32_t u;
            if (!hex4(u)) return false;
            if (u >= 0xD800 && u <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
              const unsigned char* save = p;
              p += 2;
              std::uint32_t lo;
              if (!hex4(lo)) return false;
              if (lo >= 0xDC00 && lo <= 0xDFFF) {
                utf8(text, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                break;
              }
              p = save;  // the second escape stands on its own
            }
            utf8(text, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
            break;
          }
          default:
            return false;
        }
        continue;
      }
      std::size_t n = sequence();
      if (n == 0) {
        utf8(text, 0xFFFD);
        ++p;
      } else {
        text.append(reinterpret_cast<const char*>(p), n);
        p += n;
      }
    }
    if (memberName) {
      zjson::writeString(out, fieldOf(text));
    } else {
      zjson::writeString(out, text);
    }
    return true;
  }
  bool digits() {
    if (p >= end || *p < '0' || *p > '9') return false;
    while (p < end && *p >= '0' && *p <= '9') out += static_cast<char>(*p++);
    return true;
  }
  bool number() {
    if (at('-')) out += static_cast<char>(*p++);
    if (at('0')) {
      out += static_cast<char>(*p++);
    } else if (!digits()) {
      return false;
    }
    if (at('.')) {
      out += static_cast<char>(*p++);
      if (!digits()) return false;
    }
    if (at('e') || at('E')) {
      out += static_cast<char>(*p++);
      if (at('+') || at('-')) out += static_cast<char>(*p++);
      if (!digits()) return false;
    }
    return true;
  }
  bool value() {
    ws();
    if (p >= end) return false;
    switch (*p) {
      case '"': return string();
      case 't': return lit("true");
      case 'f': return lit("false");
      case 'n': return lit("null");
      case '[': case '{': {
        bool object = *p == '{';
        if (++depth > zjson::maxDepth) return false;
        out += static_cast<char>(*p++);
        ws();
        if (at(object ? '}' : ']')) {
          out += static_cast<char>(*p++);
          --depth;
          return true;
        }
        for (bool first = true;; first = false) {
          if (!first) out += ',';
          if (object) {
            ws();
            if (!at('"') || !string(true)) return false;
            ws();
            if (!at(':')) return false;
            ++p;
            out += ':';
          }
          if (!value()) return false;
          ws();
          if (at(',')) {
            ++p;
            continue;
          }
          if (at(object ? '}' : ']')) {
            out += static_cast<char>(*p++);
            --depth;
            return true;
          }
          return false;
        }
      }
      default:
        return number();
    }
  }
  bool document() {
    if (!value()) return false;
    ws();
    return p == end;
  }
};

template <class T>
void check(std::string_view in, bool valid, const std::string& canonical) {
  T a{};
  bool okA = zjson::decode(in, a);
  if (!valid && okA) std::abort();  // accepted what is not one JSON value
  if (valid) {
    T b{};
    bool okB = zjson::decode(canonical, b);
    if (okA != okB) std::abort();
    if (okA && zjson::encode(a) != zjson::encode(b)) std::abort();
  }
  if (okA) {
    std::string e = zjson::encode(a);
    T c{};
    if (!zjson::decode(e, c) || zjson::encode(c) != e) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  recogniser r{data, data + size, 0, {}};
  bool valid = r.document();
  if (zjson::wellFormed(in) != valid) std::abort();
  check<std::vector<std::string>>(in, valid, r.out);
  check<broker::profileShape>(in, valid, r.out);
  check<zprobe::request>(in, valid, r.out);
  return 0;
}
