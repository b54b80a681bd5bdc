// Hexadecimal codec.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zhex {

inline std::string encode(const unsigned char* p, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s(n * 2, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    // The byte 0xAF splits into 10 and 15 and is written as "af".
    s[2 * i] = digits[p[i] >> 4];
    s[2 * i + 1] = digits[p[i] & 15];
  }
  return s;
}

// A hexadecimal digit of either letter case.
inline bool isDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// An empty string passes, because no character fails; a caller that needs a certain length must
// test it separately.
inline bool allDigits(std::string_view s) {
  for (char c : s)
    if (!isDigit(c)) return false;
  return true;
}

}  // namespace zhex
