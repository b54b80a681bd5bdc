// macOS: names are asked of the system resolver scoped to the measured
// interface (DNSServiceGetAddrInfo with its index, IPv4 only, intermediate
// results), which uses that interface's own resolvers and not the unscoped
// configuration that points at an active tunnel; the unscoped one only
// after an error reply or a call that failed.
// The service's socket is waited on within the budget; each query is
// released on every way out.
#include <fcntl.h>
#include <poll.h>

#include <cstdint>

#include "dns.h"
#include "guard.h"
#include "io.h"
#include "names.h"
#include "resolve.h"

#if __has_include(<dns_sd.h>)
#include <dns_sd.h>
#else
// The documented interface of the resolver service (dns_sd.h, part of the
// SDK; the functions are in libSystem), where the headers at hand lack it:
// only what is used here.
extern "C" {
// Apple's own name for the opaque type.
typedef struct _DNSServiceRef_t* DNSServiceRef;  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
typedef std::uint32_t DNSServiceFlags;
typedef std::uint32_t DNSServiceProtocol;
typedef std::int32_t DNSServiceErrorType;
typedef void (*DNSServiceGetAddrInfoReply)(DNSServiceRef sdRef, DNSServiceFlags flags, std::uint32_t interfaceIndex,
                                           DNSServiceErrorType errorCode, const char* hostname,
                                           const struct sockaddr* address, std::uint32_t ttl, void* context);
DNSServiceErrorType DNSServiceGetAddrInfo(DNSServiceRef* sdRef, DNSServiceFlags flags, std::uint32_t interfaceIndex,
                                          DNSServiceProtocol protocol, const char* hostname,
                                          DNSServiceGetAddrInfoReply callBack, void* context);
int DNSServiceRefSockFD(DNSServiceRef sdRef);
DNSServiceErrorType DNSServiceProcessResult(DNSServiceRef sdRef);
void DNSServiceRefDeallocate(DNSServiceRef sdRef);
}
enum : DNSServiceProtocol { kDNSServiceProtocol_IPv4 = 0x01 };
enum : DNSServiceFlags { kDNSServiceFlagsAdd = 0x2, kDNSServiceFlagsReturnIntermediates = 0x1000 };
enum : DNSServiceErrorType { kDNSServiceErr_NoSuchRecord = -65554 };
#endif

namespace zprobe {
namespace {

static_assert(kDNSServiceFlagsAdd == dns::serviceFlagAdd);
static_assert(kDNSServiceFlagsReturnIntermediates == dns::serviceFlagReturnIntermediates);
static_assert(kDNSServiceErr_NoSuchRecord == dns::serviceNoSuchRecord);

void onReply(DNSServiceRef, DNSServiceFlags flags, std::uint32_t, DNSServiceErrorType error, const char*,
             const struct sockaddr* address, std::uint32_t, void* context) {
  auto* step = static_cast<dns::serviceStep*>(context);
  if (step->Action == dns::serviceAction::wait) *step = dns::serviceReply(error, flags, address);
}

// One query to the resolver service, for the interface with that index (0:
// the system's unscoped configuration), until it decides or `end` (then:
// wait, no answer). With intermediate results asked for, a negative answer
// comes as an error callback rather than never.
dns::serviceStep ask(std::uint32_t index, const std::string& host, clock::time_point end) {
  dns::serviceStep step;
  DNSServiceRef ref = nullptr;
  DNSServiceErrorType started = DNSServiceGetAddrInfo(&ref, kDNSServiceFlagsReturnIntermediates, index,
                                                      kDNSServiceProtocol_IPv4, host.c_str(), onReply, &step);
  if (started != 0 || ref == nullptr) return dns::serviceCall(started != 0 ? started : -1);
  zguard::defer release([ref] { DNSServiceRefDeallocate(ref); });
  int fd = DNSServiceRefSockFD(ref);
  if (fd < 0) return dns::serviceCall(-1);
  // The service library's socket, kept from any program started later.
  (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  while (step.Action == dns::serviceAction::wait) {
    if (!zio::readyBefore(fd, POLLIN, end) || clock::now() >= end) return dns::serviceStep{};
    if (DNSServiceErrorType e = DNSServiceProcessResult(ref); e != 0) return dns::serviceCall(e);
  }
  return step;
}

}  // namespace

nameService nameServiceFor(const netif& n, std::string_view) {
  nameService s;
  s.Index = n.Index;
  s.Cache = makeNameCache();
  return s;
}

lookupResult resolveName(const nameService& s, const std::string& host, clock::time_point end) {
  lookupResult r;
  dns::serviceStep scoped = ask(static_cast<std::uint32_t>(s.Index), host, end);
  // An interface without resolvers of its own gets an error reply to a
  // scoped query, which cannot be told from a name without an address
  // there: either way the system's resolver is asked, with what is left of
  // the budget.
  if (scoped.Action == dns::serviceAction::fallBack) scoped = ask(0, host, end);
  r.First = scoped.First;
  // A decision either way holds for the rest of the run; a budget that
  // ended first does not.
  r.Final = scoped.Action != dns::serviceAction::wait;
  return r;
}

}  // namespace zprobe
