// A target's host to an address: numeric forms, the interface's own name
// service, and the first address of a name (the platform part in
// resolve_linux.cpp and resolve_darwin.cpp).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "address.h"
#include "interfaces.h"
#include "names.h"
#include "request.h"

namespace zprobe {

// What the system's address parser (inet_aton, which the resolver also
// applies to a host before it asks anyone) reads in a host text: nothing,
// or an IPv4 address, with whether the text is exactly that address in
// canonical dotted decimal. 010.0.0.1 (octal: 8.0.0.1), 1.1 (1.0.0.1),
// 0x7f.1 and 167772161 are addresses, but not canonical ones.
struct numericHost {
  ipAddress Address;
  bool Canonical = false;
};
std::optional<numericHost> numericForm(const std::string& host);

// Who answers names for the measured interface: its own resolver, asked
// over that interface, where the machine gives it one; otherwise the
// system resolver. Made once per run, before the workers start, from the
// machine's configuration only (never from the request); its settings are
// read-only after, its cache and server records are shared by the workers.
struct serverRecords;  // resolve_linux.cpp: which servers answered, how fast
struct nameService {
  int Index = 0;  // the measured interface
  // Linux: the interface's own servers, from the file named after it in
  // the resolver directory; empty: the system resolver.
  std::vector<ipAddress> Servers;
  std::shared_ptr<nameCache> Cache;
  std::shared_ptr<serverRecords> Records;  // Linux, with Servers
};
// Platform part (resolve_linux.cpp, resolve_darwin.cpp). `dir` is the
// resolver directory fixed when the probe is built (Linux only).
nameService nameServiceFor(const netif& n, std::string_view dir);
// Asks the resolver, given up when `end` comes; platform part.
lookupResult resolveName(const nameService& s, const std::string& host, clock::time_point end);

// A canonical dotted-decimal literal is its own answer; any other text that
// the address parser reads as an address has no answer and is never
// resolved; names go to `resolveName`, once per run for each name (the
// cache). The first address of the answer.
std::optional<ipAddress> resolveFirst(const nameService& s, const std::string& host, clock::time_point end);

}  // namespace zprobe
