/*
 * Parses and prints JSON directly over a byte range, without building a tree. A caller asks peek
 * for the kind of the next value and then calls the matching function; for a container that is
 * enter, followed by nextElement or nextMember until one reports done. They share one reader,
 * whose position moves past accepted input and whose Depth counts the open containers. skipValue
 * checks a value without storing it, in a loop instead of by recursion, and wellFormed is that
 * walk over a whole document. After a failure the position and Depth may be left midway, so
 * parsing must not go on.
 */
#include "json.h"

#include <charconv>
#include <limits>

namespace zjson {

namespace {

using byte = unsigned char;

// Byte classes inside a string.
enum : byte { plain, quote, backslash, control, high };

constexpr std::array<byte, 256> makeClasses() {
  std::array<byte, 256> c{};
  for (int i = 0; i < 256; ++i) c[i] = i < 0x20 ? control : i >= 0x80 ? high : plain;
  // Set after the loop, which has already classed both characters as plain by their range.
  c['"'] = quote;
  c['\\'] = backslash;
  return c;
}
constexpr std::array<byte, 256> classes = makeClasses();

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD

bool isSpace(byte c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(byte c) { return c >= '0' && c <= '9'; }
byte lowerAscii(byte c) { return c >= 'A' && c <= 'Z' ? static_cast<byte>(c + ('a' - 'A')) : c; }

int hexValue(byte c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at p (which has at least four bytes), or -1.
long hex4(const byte* p) {
  // Four digits give at most 0xFFFF, so -1 cannot be mistaken for a value. "00e9" gives 14 * 16 +
  // 9 = 233.
  long v = 0;
  for (int i = 0; i < 4; ++i) {
    int d = hexValue(p[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Length of the well-formed UTF-8 sequence that starts at p (p < end), or 0
// when the byte at p does not begin one: a stray continuation byte, an
// overlong form, an encoded surrogate, a value above U+10FFFF, or a
// sequence cut short.
std::size_t utf8Length(const byte* p, const byte* end) {
  byte b = p[0];
  if (b < 0x80) return 1;
  std::size_t n;
  // Four lead bytes narrow this range: E0 80 80 would be an overlong U+0000, ED A0 80 is the
  // surrogate U+D800, F0 80 80 80 is overlong again and F4 90 80 80 is U+110000. C0 and C1 could
  // begin only overlong forms, so two-byte leads start at C2.
  byte lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the continuation bytes are looked at, which could otherwise lie past the end.
  if (static_cast<std::size_t>(end - p) < n) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return n;
}

// Expects a code point up to U+10FFFF that is no surrogate; decodeString replaces lone surrogates
// beforehand. U+20AC takes the three-byte branch and becomes E2 82 AC.
void appendUtf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Bytes are viewed as unsigned because they index the class table and are compared with values
// from 0x80 up; where char is signed, 0xC3 would be negative.
const byte* pos(const detail::reader& r) { return reinterpret_cast<const byte*>(r.P); }
const byte* end(const detail::reader& r) { return reinterpret_cast<const byte*>(r.End); }
void setPos(detail::reader& r, const byte* p) { r.P = reinterpret_cast<const char*>(p); }

void skipSpace(detail::reader& r) {
  const byte* p = pos(r);
  const byte* e = end(r);
  while (p < e && isSpace(*p)) ++p;
  setPos(r, p);
}

// Decodes the string whose opening quotation mark is at the reader into
// `out` and moves past its closing quotation mark.
bool decodeString(detail::reader& r, std::string& out) {
  // Works on a local position and stores it only at the closing quotation mark, so a failed string
  // leaves the reader where it was, though out may hold a part.
  const byte* p = pos(r) + 1;
  const byte* e = end(r);
  out.clear();
  for (;;) {
    const byte* run = p;
    while (p < e && classes[*p] == plain) ++p;
    // Plain bytes are copied a run at a time, not one by one.
    out.append(reinterpret_cast<const char*>(run), p - run);
    if (p == e) return false;
    switch (classes[*p]) {
      case quote:
        setPos(r, p + 1);
        return true;
      case control:
        return false;
      case high: {
        std::size_t n = utf8Length(p, e);
        if (n == 0) {
          // Only one byte is passed over, so the rest is judged anew: E2 82 before a quotation
          // mark yields two replacements, one for each byte.
          out.append(replacement);
          ++p;
        } else {
          out.append(reinterpret_cast<const char*>(p), n);
          p += n;
        }
        break;
      }
      default: {  // backslash
        if (e - p < 2) return false;
        byte c = p[1];
        p += 2;
        switch (c) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            if (e - p < 4) return false;
            long cp = hex4(p);
            if (cp < 0) return false;
            p += 4;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              // A high surrogate counts only together with a low one
              // escaped right after it; alone it is one U+FFFD, and what
              // follows is read on its own.
              long low = -1;
              // Six bytes are needed for the backslash, the u and four digits. Bad digits leave
              // low at -1; the malformed escape is then met on the next round and fails the
              // string.
              if (e - p >= 6 && p[0] == '\\' && p[1] == 'u') low = hex4(p + 2);
              if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                p += 6;
              } else {
                cp = 0xFFFD;
              }
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
              cp = 0xFFFD;
            }
            appendUtf8(out, static_cast<unsigned long>(cp));
            break;
          }
          default:
            return false;
        }
      }
    }
  }
}

// Checks the string at the reader without decoding it. Invalid UTF-8 is
// not a syntax error, so only escapes and control characters matter.
bool skipString(detail::reader& r) {
  // Has to accept exactly the strings that decodeString accepts; otherwise wellFormed and decode
  // would disagree about a document's syntax, and decodeFailure relies on that agreement.
  const byte* p = pos(r) + 1;
  const byte* e = end(r);
  for (;;) {
    while (p < e && *p >= 0x20 && *p != '"' && *p != '\\') ++p;
    if (p == e || *p < 0x20) return false;
    if (*p == '"') {
      setPos(r, p + 1);
      return true;
    }
    if (e - p < 2) return false;
    switch (p[1]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        p += 2;
        break;
      case 'u':
        if (e - p < 6 || hex4(p + 2) < 0) return false;
        p += 6;
        break;
      default:
        return false;
    }
  }
}

// Checks the number at the reader by the grammar
// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool skipNumber(detail::reader& r) {
  const byte* p = pos(r);
  const byte* e = end(r);
  if (p < e && *p == '-') ++p;
  if (p == e || !isDigit(*p)) return false;
  // A leading zero ends the integer part. In "012" the reader stops before the 1, and the caller
  // then fails because neither a comma nor a closing bracket follows.
  if (*p == '0') {
    ++p;
  } else {
    while (p < e && isDigit(*p)) ++p;
  }
  if (p < e && *p == '.') {
    ++p;
    if (p == e || !isDigit(*p)) return false;
    while (p < e && isDigit(*p)) ++p;
  }
  if (p < e && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < e && (*p == '+' || *p == '-')) ++p;
    if (p == e || !isDigit(*p)) return false;
    while (p < e && isDigit(*p)) ++p;
  }
  setPos(r, p);
  return true;
}

bool literal(detail::reader& r, std::string_view word) {
  // The length is compared first so that the view stays within the document. What follows the word
  // is left to the caller: "nullx" passes here and fails at the x.
  if (static_cast<std::size_t>(r.End - r.P) < word.size() || std::string_view(r.P, word.size()) != word)
    return false;
  r.P += word.size();
  return true;
}

bool isObjectLevel(const detail::reader& r, int depth) {
  // One bit per level: depth 10000 is bit 16 of word 156.
  return ((r.Kinds[depth / 64] >> (depth % 64)) & 1) != 0;
}
void markLevel(detail::reader& r, int depth, bool object) {
  std::uint64_t bit = std::uint64_t{1} << (depth % 64);
  if (object) {
    r.Kinds[depth / 64] |= bit;
  } else {
    // Clearing matters because levels are reused: in [{},[1]] the closed object has left the bit
    // of depth 2 set when the inner array opens there.
    r.Kinds[depth / 64] &= ~bit;
  }
}

}  // namespace

namespace detail {

// Judges by the first byte alone and does not consume it, so "nul" is reported as null and is
// refused later by the function that reads the word.
kind peek(reader& r) {
  skipSpace(r);
  if (r.P == r.End) return kind::bad;
  switch (*r.P) {
    case '"': return kind::string;
    case '{': return kind::object;
    case '[': return kind::array;
    case 't': case 'f': return kind::boolean;
    case 'n': return kind::null;
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return kind::number;
    default: return kind::bad;
  }
}

bool readNull(reader& r) { return literal(r, "null"); }

bool readString(reader& r, std::string& out) { return decodeString(r, out); }

bool readInt(reader& r, std::int64_t& out) {
  const byte* p = pos(r);
  const byte* e = end(r);
  bool negative = false;
  if (p < e && *p == '-') {
    negative = true;
    ++p;
  }
  if (p == e || !isDigit(*p)) return false;
  // The magnitude is gathered unsigned because the negative range reaches one further than the
  // positive one.
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t mag = 0;
  if (*p == '0') {
    ++p;
  } else {
    while (p < e && isDigit(*p)) {
      unsigned d = *p - '0';
      // Tests mag * 10 + d > limit without overflowing. With the positive limit ending in 807, the
      // digits 922337203685477580 may be followed by 7 but not by 8.
      if (mag > (limit - d) / 10) return false;  // out of range
      mag = mag * 10 + d;
      ++p;
    }
  }
  // A fraction or exponent does not fit an integer field, whatever its value.
  if (p < e && (*p == '.' || *p == 'e' || *p == 'E')) return false;
  if (negative) {
    // 2^63 has no positive counterpart in the signed type, so the minimum is given directly
    // instead of by negation. The field is written only here, after all checks, so a refused
    // number leaves it unchanged.
    out = mag == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(mag);
  } else {
    out = static_cast<std::int64_t>(mag);
  }
  setPos(r, p);
  return true;
}

bool enter(reader& r) {
  ++r.P;
  // Depth is raised even when the limit refuses the level. On success, whichever function consumes
  // the closing bracket lowers it again.
  return ++r.Depth <= maxDepth;
}

step nextElement(reader& r, bool& first) {
  skipSpace(r);
  if (r.P == r.End) return step::fail;
  // Tested before first, so that one branch closes both "[]" and "[1]".
  if (*r.P == ']') {
    // "[1,]" never gets here: after a comma an element must follow.
    ++r.P;
    --r.Depth;
    return step::done;
  }
  if (first) {
    first = false;
    return step::item;
  }
  // From the second element on a comma is required, so "[1 2]" fails here. The caller must pass
  // the same first variable throughout one array.
  if (*r.P != ',') return step::fail;
  ++r.P;
  return step::item;
}

step nextMember(reader& r, bool& first, std::string_view& name) {
  skipSpace(r);
  if (r.P == r.End) return step::fail;
  if (first) {
    first = false;
    if (*r.P == '}') {
      ++r.P;
      --r.Depth;
      return step::done;
    }
  } else if (*r.P == '}') {
    ++r.P;
    --r.Depth;
    return step::done;
  } else if (*r.P == ',') {
    ++r.P;
    skipSpace(r);
  } else {
    return step::fail;
  }
  // After a comma a name has to follow, so the closing brace in {"a":1,} fails here.
  if (r.P == r.End || *r.P != '"') return step::fail;
  // Names without escapes or bytes above ASCII are used in place.
  const byte* start = pos(r) + 1;
  const byte* p = start;
  const byte* e = end(r);
  while (p < e && classes[*p] == plain) ++p;
  if (p < e && *p == '"') {
    name = std::string_view(reinterpret_cast<const char*>(start), p - start);
    setPos(r, p + 1);
  } else {
    // The reader still stands at the opening quotation mark, so the name is decoded from its
    // start. Scratch is reused, which means a later name that needs decoding overwrites this one.
    if (!decodeString(r, r.Scratch)) return step::fail;
    name = r.Scratch;
  }
  skipSpace(r);
  if (r.P == r.End || *r.P != ':') return step::fail;
  ++r.P;
  return step::item;
}

bool skipValue(reader& r) {
  // The value is complete once Depth is back at this number. Levels up to it were opened by the
  // caller and may have no mark in Kinds; the loop returns before it would look at them.
  const int base = r.Depth;
  // At the top of the loop a value is expected; after it, either the
  // skipped value is complete or its enclosing level continues.
  for (;;) {
    switch (peek(r)) {
      case kind::string:
        if (!skipString(r)) return false;
        break;
      case kind::number:
        if (!skipNumber(r)) return false;
        break;
      case kind::boolean:
        if (!literal(r, *r.P == 't' ? "true" : "false")) return false;
        break;
      case kind::null:
        if (!literal(r, "null")) return false;
        break;
      case kind::array:
        // Checked before markLevel, so the depth used as an index stays within Kinds.
        if (!enter(r)) return false;
        markLevel(r, r.Depth, false);
        skipSpace(r);
        if (r.P != r.End && *r.P == ']') {
          ++r.P;
          --r.Depth;
          // An empty container is already a finished value, so it goes on to the loop that closes
          // levels, as a number or string does.
          break;
        }
        continue;  // the first element
      case kind::object:
        if (!enter(r)) return false;
        markLevel(r, r.Depth, true);
        skipSpace(r);
        if (r.P != r.End && *r.P == '}') {
          ++r.P;
          --r.Depth;
          break;
        }
        // A member's name and colon come before its value, so the first member joins the path used
        // after a comma.
        goto memberName;
      case kind::bad:
        return false;
    }
    // A value has ended.
    for (;;) {
      // One finished value can finish several levels. After the 1 in [[1]] this loop takes both
      // brackets, lowering Depth from 2 to 0, and then returns.
      if (r.Depth == base) return true;
      skipSpace(r);
      if (r.P == r.End) return false;
      bool object = isObjectLevel(r, r.Depth);
      char c = *r.P;
      // The mark decides which bracket may close the level, so "[1}" fails: the brace is neither
      // the expected bracket nor a comma.
      if (c == (object ? '}' : ']')) {
        ++r.P;
        --r.Depth;
        continue;
      }
      if (c != ',') return false;
      ++r.P;
      // Leaves the inner loop to look for a value again; in "[1,]" peek then finds the bracket and
      // reports bad.
      if (!object) break;  // next element
      goto memberName;
    }
    continue;
  memberName:
    skipSpace(r);
    if (r.P == r.End || *r.P != '"' || !skipString(r)) return false;
    skipSpace(r);
    if (r.P == r.End || *r.P != ':') return false;
    ++r.P;
  }
}

bool atEnd(reader& r) {
  skipSpace(r);
  return r.P == r.End;
}

bool sameName(std::string_view field, std::string_view name) {
  // Every character of `name` stands for one of `field`: an ASCII letter in
  // either case, or U+017F (2 bytes) for s and U+212A (3 bytes) for k; so
  // a name is never shorter than its field, nor more than three times as
  // long.
  if (name.size() < field.size() || name.size() > 3 * field.size()) return false;
  const byte* p = reinterpret_cast<const byte*>(name.data());
  const byte* e = p + name.size();
  for (char fc : field) {
    // The size test does not rule this out: for the field "kk", a single Kelvin sign is three
    // bytes long but stands for one letter.
    if (p == e) return false;
    // The name "TA", U+017F, U+212A matches the field "task": its bytes advance by 1, 1, 2 and 3.
    byte f = lowerAscii(static_cast<byte>(fc));
    byte c = *p;
    if (c < 0x80) {
      if (lowerAscii(c) != f) return false;
      ++p;
    } else if (f == 's' && e - p >= 2 && p[0] == 0xC5 && p[1] == 0xBF) {
      p += 2;
    } else if (f == 'k' && e - p >= 3 && p[0] == 0xE2 && p[1] == 0x84 && p[2] == 0xAA) {
      p += 3;
    } else {
      return false;
    }
  }
  // Leftover bytes mean a longer name, so "ids" does not match "id".
  return p == e;
}

}  // namespace detail

bool wellFormed(std::string_view doc) {
  detail::reader r;
  r.P = doc.data();
  r.End = doc.data() + doc.size();
  // An empty document fails in skipValue, where peek finds no value.
  return detail::skipValue(r) && detail::atEnd(r);
}

void writeString(std::string& out, std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  const byte* p = reinterpret_cast<const byte*>(text.data());
  const byte* e = p + text.size();
  out.push_back('"');
  while (p < e) {
    const byte* run = p;
    while (p < e && classes[*p] == plain && *p != '<' && *p != '>' && *p != '&') ++p;
    out.append(reinterpret_cast<const char*>(run), p - run);
    if (p == e) break;
    byte c = *p;
    if (c >= 0x80) {
      std::size_t n = utf8Length(p, e);
      if (n == 0) {
        out.append(replacement);
        ++p;
      } else if (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
        out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
        p += 3;
      } else {
        out.append(reinterpret_cast<const char*>(p), n);
        p += n;
      }
      continue;
    }
    ++p;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', digits[c >> 4], digits[c & 15]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.push_back('"');
}

void writeInt(std::string& out, std::int64_t v) {
  // The longest result, the 64-bit minimum, takes 20 characters, so the conversion cannot run out
  // of room. It adds no terminating zero, hence the append up to res.ptr.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace zjson
