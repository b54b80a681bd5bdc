// Checks and forms of text: UTF-8 validity, hex digests, compact JSON.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zclient {

// Valid UTF-8 (RFC 3629: no overlong forms, no surrogates, at most U+10FFFF).
bool validUtf8(std::string_view s);

// Exactly 64 lower-case hex digits.
bool lowerHexDigest(std::string_view s);

// The document with every whitespace byte outside strings removed; never
// longer than the input.
std::size_t compactJson(std::string_view text, char* out);

}  // namespace zclient
