// The temporary DNS override: a dictionary published in the dynamic store by
// a long-lived system-configuration tool process, confirmed by queries, and
// removed by ending that process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "guard.h"
#include "settings.h"

namespace broker {

// The dynamic-store key of this broker process.
std::string dnsKey();

// The bytes written to the publishing tool, in one write.
std::string publishingInput(const std::string& key);

// An installed and confirmed DNS override: the writing end of the publishing
// tool's input (held by nobody else) and that process.
struct dnsOverride {
  zguard::fd Input;
  pid_t Pid = -1;
};

// Publishes and confirms the override through the tool at `tool`; nothing
// when it failed, and then no entry and no tool process remain.
std::optional<dnsOverride> setupDNS(const std::string& tool);
inline std::optional<dnsOverride> setupDNS() { return setupDNS(scutilPath()); }

// Removes the override: closes the tool's input and waits for its end; a
// tool that has not ended 4 s later is killed (which ends its temporary key
// as well) and collected.
void restoreDNS(dnsOverride& o);

// The confirmation schedule.
inline constexpr int dnsQueries = 12;
inline constexpr int dnsPauseMs = 90;
// A query that has not ended after this long is killed and counts as not
// confirmed; the tool answers in milliseconds, and one that hangs must not
// hold the run (and the broker) forever.
inline constexpr auto dnsQueryLimit = std::chrono::seconds(1);
inline constexpr auto dnsToolEndLimit = std::chrono::seconds(4);

}  // namespace broker
