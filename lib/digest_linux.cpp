// SHA-256 from OpenSSL's libcrypto.
#include <openssl/evp.h>

#include <new>

#include "digest.h"
#include "hex.h"

namespace zdigest {

struct context {
  EVP_MD_CTX* State = nullptr;
};

void contextEnd::operator()(context* c) const {
  // State is still null when begin could not allocate it; freeing a null context does nothing.
  EVP_MD_CTX_free(c->State);
  delete c;  // NOLINT(cppcoreguidelines-owning-memory): the stream's own deleter
}

std::string digest(std::string_view bytes) {
  unsigned char out[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), nullptr);
  return zhex::encode(out, sizeof out);
}

stream begin() {
  stream s(new (std::nothrow) context);
  if (!s) return s;
  s->State = EVP_MD_CTX_new();
  // The reset runs contextEnd, which releases both the OpenSSL context and its holder, so a
  // non-empty stream from begin has an initialised digest.
  if (s->State == nullptr || EVP_DigestInit_ex(s->State, EVP_sha256(), nullptr) != 1) s.reset();
  return s;
}

void update(stream& s, const void* bytes, std::size_t n) { EVP_DigestUpdate(s->State, bytes, n); }

std::optional<std::string> finish(stream& s) {
  unsigned char out[32];
  unsigned int len = 0;
  bool ok = EVP_DigestFinal_ex(s->State, out, &len) == 1;
  // The context is released before the result is looked at, so failure and success both leave the
  // stream empty.
  s.reset();
  if (!ok) return std::nullopt;
  return zhex::encode(out, sizeof out);
}

}  // namespace zdigest
