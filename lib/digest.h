// SHA-256 hex digests: 64 lower-case hexadecimal characters, two per byte,
// high nibble first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zdigest {

// The hex digest of a byte string. Cannot fail.
std::string digest(std::string_view bytes);

// One digest computed piece by piece: begin, any number of updates, finish.
// The context is the platform library's (digest_*.cpp).
struct context;
struct contextEnd {
  void operator()(context* c) const;
};
using stream = std::unique_ptr<context, contextEnd>;

// A fresh digest; empty when the library could not make one.
stream begin();
void update(stream& s, const void* bytes, std::size_t n);
// The hex digest of everything fed in; empty on a library failure. The
// stream is used up.
std::optional<std::string> finish(stream& s);

// The hex digest of everything that can be read from `fd` until its end,
// read chunk by chunk; empty on a read error. The descriptor is not closed.
// With `size`, the input must end after exactly that many bytes (empty
// otherwise); `stopped`, when given, is asked before each chunk, and true
// ends the reading (empty).
std::optional<std::string> digestFile(int fd, std::optional<std::uint64_t> size = std::nullopt,
                                      const std::function<bool()>& stopped = {});

}  // namespace zdigest
