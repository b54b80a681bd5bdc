// Checks and forms of text.
#include "text.h"

#include <cstring>
#include <string>

#include "deadline.h"
#include "digest.h"
#include "failure.h"
#include "bounds.h"

namespace zclient {

// Validates UTF-8 and hex-digest text, strips JSON whitespace in one pass, and offers hashing,
// compaction and the clock to C callers. The helpers keep no state between calls; compactJson
// writes into a buffer its caller owns. The C hashing function checks its pointers first and turns
// exceptions into a status, so none crosses into C.
bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    unsigned lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (b < 0x80) {
      ++i;
      continue;
    }
    if (b >= 0xC2 && b <= 0xDF) {
      n = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;  // at most U+10FFFF
    } else {
      return false;
    }
    // i + n is the index of the last continuation byte: E2 82 alone gives 0 + 2 >= 2 and is
    // refused before any read past the end.
    if (i + n >= s.size()) return false;  // cut short
    for (std::size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return false;
    }
    i += n + 1;
  }
  return true;
}

bool lowerHexDigest(std::string_view s) {
  if (s.size() != digestHex) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// out needs room for text.size() bytes and gets no terminating NUL. Syntax is not checked: an
// unclosed string is copied through to the end.
std::size_t compactJson(std::string_view text, char* out) {
  std::size_t n = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      out[n++] = c;
      // An escaped quote must not end the string: in "a\" b" the space is still inside and stays.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      continue;
    } else {
      out[n++] = c;
      if (c == '"') inString = true;
    }
  }
  return n;
}

}  // namespace zclient

extern "C" zavlen_status zavlen_sha256_hex(const void* data, size_t n, char out[65], zavlen_error* err) {
  if (out == nullptr || (data == nullptr && n > 0))
    return zclient::fail(err, ZAVLEN_ERR_INPUT, 0, "no data or no room for the digest");
  try {
    const std::string d = zdigest::digest(std::string_view(static_cast<const char*>(data), n));
    // 65 bytes are the 64 digits and the NUL from c_str().
    std::memcpy(out, d.c_str(), 65);
  } catch (...) {
    return zclient::fail(err, ZAVLEN_ERR_MEMORY, 0, "out of memory");
  }
  return zclient::ok(err);
}

extern "C" void zavlen_compact_json(const char* text, size_t n, char* out, size_t* out_len) {
  // With n == 0 neither text nor out is touched.
  const std::size_t len = n == 0 ? 0 : zclient::compactJson(std::string_view(text, n), out);
  if (out_len != nullptr) *out_len = len;
}

extern "C" int64_t zavlen_now(void) { return zclient::millisOf(zio::clock::now()); }
