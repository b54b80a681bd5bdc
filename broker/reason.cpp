// The reason words and the broker's lines in the system log.
#include "reason.h"

#include <syslog.h>

#include <array>

#include "log.h"
#include "settings.h"

namespace broker {
namespace {

// In the order of the enumeration; the guide lists the same words.
constexpr std::array<std::string_view, static_cast<std::size_t>(reason::count_)> words = {
    "none",
    "argument-count",
    "port",
    "commitment-length",
    "ticket-name",
    "ticket-missing",
    "ticket-type",
    "ticket-size",
    "ticket-changed",
    "ticket-mode",
    "ticket-access-list",
    "ticket-read",
    "ticket-magic",
    "ticket-digits",
    "connect",
    "handshake-write",
    "handshake-closed",
    "handshake-timeout",
    "handshake-too-long",
    "handshake-read",
    "commitment",
    "start-path",
    "core-path",
    "list-size",
    "list-json",
    "list-count",
    "list-entry",
    "profile-not-allowed",
    "profile-json",
    "profile-inbounds",
    "profile-tun",
    "profile-log-access",
    "profile-log-error",
    "profile-outbounds",
    "closed",
    "line-too-long",
    "read-error",
    "unexpected-line",
    "idle-write",
    "signal",
    "resources",
    "stop",
    "no-watchdog",
    "core-busy",
    "core-place",
    "core-missing",
    "core-type",
    "core-size",
    "core-open",
    "core-noexec",
    "core-copy",
    "core-digest",
    "core-start",
    "core-ended",
    "start-limit",
    "dns",
    "ready-write",
    "core-exited",
};

constexpr bool allNamed() {
  for (std::string_view w : words)
    if (w.empty()) return false;
  return true;
}
static_assert(allNamed(), "every reason has its word");

std::string_view because(reason why) {
  if (why == reason::none) return {};
  return word(why);
}

}  // namespace

std::string_view word(reason r) {
  const auto i = static_cast<std::size_t>(r);
  if (i >= words.size()) return words[0];
  return words[i];
}

void startLog() { zlog::start("zavlen-broker", LOG_DAEMON, logPath()); }

void logSessionStarted(std::string_view listDigest, std::size_t digests) {
  zlog::fieldBuffer l, n;
  zlog::line(zlog::level::info, {"session started", zlog::field(l, "list", zlog::shortDigest(listDigest)),
                                 zlog::field(n, "digests", static_cast<std::int64_t>(digests))});
}

void logRunStarted(std::string_view profileDigest) {
  zlog::fieldBuffer p;
  zlog::line(zlog::level::info, {"run started", zlog::field(p, "profile", zlog::shortDigest(profileDigest))});
}

void logRunEnded(reason why) {
  zlog::fieldBuffer r;
  zlog::line(why == reason::stop ? zlog::level::info : zlog::level::notice,
             {"run ended", zlog::field(r, "reason", because(why))});
}

void logBrokerEnded(reason why) {
  zlog::fieldBuffer r;
  const bool asked = why == reason::closed || why == reason::signal;
  zlog::line(asked ? zlog::level::info : zlog::level::notice, {"broker ended", zlog::field(r, "reason", because(why))},
             true);
}

}  // namespace broker
