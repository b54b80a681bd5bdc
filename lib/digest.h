// SHA-256 hex digests: 64 lower-case hexadecimal characters, two per byte,
// high nibble first.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zdigest {

// The hex digest of a byte string. Cannot fail.
std::string digest(std::string_view bytes);

// The hex digest of everything that can be read from `fd` until its end,
// read chunk by chunk; empty on a read error. The descriptor is not closed.
std::optional<std::string> digestFile(int fd);

}  // namespace zdigest
