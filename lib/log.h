// The system log: one short line for what ended and why, and nothing that
// could be a secret. Each program starts the log once (its identity, its
// facility, and on Linux the socket of the system log) and then writes lines
// of a few fixed words and numbers.
//
// Writing a line never blocks, never waits and never fails the caller: on
// Linux it is one datagram sent without waiting (a log socket that is
// missing, full or slow loses the line), on macOS one syslog(3) call, which
// there goes to the unified log (log_darwin.cpp). A log that was never
// started writes nothing, so the functions that log can be called anywhere
// (the unit tests call them without a log). errno is left as it was.
//
// No flood: a process writes at most `burst` lines at once and then one
// more for each `refill` that has passed; lines beyond that are dropped and
// counted, and the next line that is written says how many went
// (`dropped=N`). The last line of a process (`last`) is always written.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace zlog {

// The two levels: notice for a refusal or an end that was not asked for,
// info for a start and an end that went as asked.
enum class level { notice, info };

inline constexpr std::size_t burst = 16;
inline constexpr std::chrono::seconds refill{10};
// The longest text of one line; longer text is cut there.
inline constexpr std::size_t maxText = 200;

// Starts the log for this process: `ident` and `facility` (LOG_DAEMON, ...)
// as syslog(3) takes them, `path` the datagram socket of the system log
// (Linux: "/dev/log"; macOS ignores it). The strings must live as long as
// the process. Called once, before any other task exists.
void start(const char* ident, int facility, const char* path);

// Writes one line of the given words, separated by blanks. With `last` it
// is the process's last line and is written whatever the budget says.
void line(level lv, std::initializer_list<std::string_view> words, bool last = false);

// A digest as the log shows it: its first 12 characters.
std::string_view shortDigest(std::string_view digest);
// "key=value" put together in a buffer of the caller's, cut to fit it.
using fieldBuffer = char[64];
std::string_view field(fieldBuffer& buf, std::string_view key, std::string_view value);
std::string_view field(fieldBuffer& buf, std::string_view key, std::int64_t value);

// ---- pieces, pure so that they are tested anywhere ---------------------

// The budget of lines: at most `burst` at once, one more per `refill`.
struct budget {
  std::size_t Tokens = burst;
  std::chrono::steady_clock::time_point Last{};
  bool Begun = false;
  std::uint64_t Dropped = 0;  // lines dropped since the last one written
};
// True when a line may be written at `now` (it is then counted); false
// when it is dropped (counted in Dropped).
bool take(budget& b, std::chrono::steady_clock::time_point now);

// The text of a line: the words joined by blanks, then " dropped=N" when
// lines were dropped before it, cut at maxText.
std::string joinWords(std::initializer_list<std::string_view> words, std::uint64_t dropped);

// The datagram of the Linux system log (RFC 3164 as the syslog daemons and
// the journal read it from /dev/log): "<PRI>ident[pid]: text", with no
// timestamp (the receiver stamps it on arrival, so neither the clock nor a
// time zone file is read here). Characters below 0x20 and above 0x7e in
// `text` become '?'.
std::string frame(int priority, std::string_view ident, long pid, std::string_view text);

// ---- log_linux.cpp / log_darwin.cpp ------------------------------------
// Hands one finished line to the system log without waiting; the outcome
// is not looked at.
void deliver(int priority, const char* ident, const char* path, std::string_view text);

}  // namespace zlog
