// SHA-256 from CommonCrypto.
#include <CommonCrypto/CommonDigest.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "digest.h"
#include "hex.h"

namespace zdigest {

std::string digest(std::string_view bytes) {
  unsigned char out[CC_SHA256_DIGEST_LENGTH];
  CC_SHA256_CTX ctx;
  CC_SHA256_Init(&ctx);
  // CC_LONG is 32 bits: feed large inputs in pieces.
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    CC_LONG n = left > (1u << 30) ? (1u << 30) : static_cast<CC_LONG>(left);
    CC_SHA256_Update(&ctx, p, n);
    p += n;
    left -= n;
  }
  CC_SHA256_Final(out, &ctx);
  return zhex::encode(out, sizeof out);
}

std::optional<std::string> digestFile(int fd) {
  CC_SHA256_CTX ctx;
  CC_SHA256_Init(&ctx);
  static constexpr std::size_t chunk = 1 << 16;
  auto buf = std::make_unique<unsigned char[]>(chunk);
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    CC_SHA256_Update(&ctx, buf.get(), static_cast<CC_LONG>(n));
  }
  unsigned char out[CC_SHA256_DIGEST_LENGTH];
  CC_SHA256_Final(out, &ctx);
  return zhex::encode(out, sizeof out);
}

}  // namespace zdigest
