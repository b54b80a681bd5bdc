// Host texts to addresses: literals in canonical dotted decimal answer
// themselves, other numeric forms never resolve, names go to the measured
// interface's resolver, each once per run.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "names.h"
#include "resolve.h"

namespace zprobe {

std::optional<numericHost> numericForm(const std::string& host) {
  in_addr a{};
  if (::inet_aton(host.c_str(), &a) == 0) return std::nullopt;
  numericHost n;
  n.Address.Family = AF_INET;
  std::memcpy(n.Address.Bytes.data(), &a, 4);
  char text[INET_ADDRSTRLEN];
  // The whole host is compared, so text after a NUL byte makes it differ.
  n.Canonical = ::inet_ntop(AF_INET, &a, text, sizeof text) != nullptr && host == text;
  return n;
}

std::optional<ipAddress> resolveFirst(const nameService& s, const std::string& host, clock::time_point end) {
  if (auto n = numericForm(host)) {
    // Text such as 010.0.0.1 is neither a name nor the literal it looks
    // like, and most likely means another address than the parser reads
    // (10.0.0.1, not 8.0.0.1): it is contacted under neither.
    if (!n->Canonical) return std::nullopt;
    return n->Address;
  }
  if (clock::now() >= end) return std::nullopt;
  if (!s.Cache) return resolveName(s, host, end).First;
  return lookupOnce(*s.Cache, host, end, [&s, &host](clock::time_point e) { return resolveName(s, host, e); });
}

}  // namespace zprobe
