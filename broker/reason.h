// Why the broker or one of its runs ended: one value for each reason, a
// stable word for each in the system log, and the lines the broker writes
// there. The guide's table lists the words and what a controller does
// about each.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace broker {

enum class reason : std::uint8_t {
  none,
  // The command line and the ticket: the broker ends before connecting.
  argumentCount,
  port,
  commitmentLength,
  ticketName,
  ticketMissing,
  ticketType,
  ticketSize,
  ticketChanged,
  ticketMode,
  ticketAccessList,
  ticketRead,
  ticketMagic,
  ticketDigits,
  // The connection and the handshake.
  connect,
  handshakeWrite,
  handshakeClosed,
  handshakeTimeout,
  handshakeTooLong,
  handshakeRead,
  commitment,
  startPath,
  corePath,
  // The allowed-profile list and the profiles: the loop ends.
  listSize,
  listJson,
  listCount,
  listEntry,
  profileNotAllowed,
  profileJson,
  profileInbounds,
  profileTun,
  profileLogAccess,
  profileLogError,
  profileOutbounds,
  // The other ends of the profile phase.
  closed,
  lineTooLong,
  readError,
  unexpectedLine,
  idleWrite,
  signal,
  resources,
  // The end of one run.
  stop,
  noWatchdog,
  coreBusy,
  corePlace,
  coreMissing,
  coreType,
  coreSize,
  coreOpen,
  coreNoexec,
  coreCopy,
  coreDigest,
  coreStart,
  coreEnded,
  startLimit,
  dns,
  readyWrite,
  coreExited,
  count_  // not a reason: the number of values
};

// The stable word of a reason in the system log ("ticket-mode").
std::string_view word(reason r);

// A value, or the reason there is none. Reads like std::optional (tested
// as a truth value, `*` and `->` for the value), with `Why` besides; a
// function returns either its value or a reason, each as it stands.
template <class T>
struct refusable {
  std::optional<T> Value;
  reason Why = reason::none;
  refusable(T v) : Value(std::move(v)) {}
  refusable(reason why) : Why(why) {}
  explicit operator bool() const { return Value.has_value(); }
  bool has_value() const { return Value.has_value(); }
  T& operator*() { return *Value; }
  const T& operator*() const { return *Value; }
  T* operator->() { return &*Value; }
  const T* operator->() const { return &*Value; }
  // Taken as a plain optional, the reason dropped.
  operator std::optional<T>() && { return std::move(Value); }
};

// ---- the lines of the system log ---------------------------------------
// Starts the broker's log (identity "zavlen-broker", facility daemon).
void startLog();
// The handshake passed and the list was taken: the profile phase begins
// (info), with the list's digest and its number of distinct digests.
void logSessionStarted(std::string_view listDigest, std::size_t digests);
// A run started for the profile with this digest (info).
void logRunStarted(std::string_view profileDigest);
// A run ended: for "stop" at info, for every other reason at notice.
void logRunEnded(reason why);
// The broker's last line: for "closed" and "signal" at info, for every
// other reason at notice.
void logBrokerEnded(reason why);

}  // namespace broker
