// SHA-256 from CommonCrypto.
#include <CommonCrypto/CommonDigest.h>

#include <new>

#include "digest.h"
#include "hex.h"

namespace zdigest {
namespace {

// CC_LONG is 32 bits: large inputs go in pieces.
void feed(CC_SHA256_CTX& cc, const void* bytes, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  while (n > 0) {
    // The cap keeps the cast from dropping high bits: 5 GiB goes in as five pieces of 1 GiB, where
    // a plain cast to 32 bits would leave just 1 GiB.
    CC_LONG piece = n > (1u << 30) ? (1u << 30) : static_cast<CC_LONG>(n);
    CC_SHA256_Update(&cc, p, piece);
    p += piece;
    n -= piece;
  }
}

std::string hexOf(CC_SHA256_CTX& cc) {
  unsigned char out[CC_SHA256_DIGEST_LENGTH];
  // Finalising uses up the context, so it must not be fed again without a new initialisation.
  CC_SHA256_Final(out, &cc);
  return zhex::encode(out, sizeof out);
}

}  // namespace

struct context {
  CC_SHA256_CTX State;
};

void contextEnd::operator()(context* c) const {
  delete c;  // NOLINT(cppcoreguidelines-owning-memory): the stream's own deleter
}

std::string digest(std::string_view bytes) {
  CC_SHA256_CTX cc;
  CC_SHA256_Init(&cc);
  feed(cc, bytes.data(), bytes.size());
  return hexOf(cc);
}

stream begin() {
  stream s(new (std::nothrow) context);
  if (s) CC_SHA256_Init(&s->State);
  return s;
}

// The stream is dereferenced unchecked, so it must be one that begin filled and finish has not yet
// emptied.
void update(stream& s, const void* bytes, std::size_t n) { feed(s->State, bytes, n); }

std::optional<std::string> finish(stream& s) {
  std::string hex = hexOf(s->State);
  s.reset();
  return hex;
}

}  // namespace zdigest
