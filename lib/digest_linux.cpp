// SHA-256 from OpenSSL's libcrypto.
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "digest.h"
#include "hex.h"

namespace zdigest {
namespace {

struct ctxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::string digest(std::string_view bytes) {
  unsigned char out[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), nullptr);
  return zhex::encode(out, sizeof out);
}

std::optional<std::string> digestFile(int fd) {
  std::unique_ptr<EVP_MD_CTX, ctxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  static constexpr std::size_t chunk = 1 << 16;
  auto buf = std::make_unique<unsigned char[]>(chunk);
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<std::size_t>(n));
  }
  unsigned char out[32];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) return std::nullopt;
  return zhex::encode(out, sizeof out);
}

}  // namespace zdigest
