// The system log: the budget of lines, the text of a line, the datagram of
// the Linux log, and the one lock around them (log_linux.cpp and
// log_darwin.cpp hand the line over).
#include "log.h"

#include <syslog.h>

#include <cerrno>
#include <charconv>
#include <mutex>

namespace zlog {
namespace {

struct logState {
  std::mutex M;
  const char* Ident = nullptr;
  int Facility = 0;
  const char* Path = nullptr;
  budget Budget;
};

logState& state() {
  static logState s;
  return s;
}

int syslogLevel(level lv) { return lv == level::info ? LOG_INFO : LOG_NOTICE; }

void appendNumber(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

void start(const char* ident, int facility, const char* path) {
  logState& s = state();
  std::lock_guard<std::mutex> lock(s.M);
  s.Ident = ident;
  s.Facility = facility;
  s.Path = path;
}

bool take(budget& b, std::chrono::steady_clock::time_point now) {
  if (!b.Begun) {
    b.Begun = true;
    b.Last = now;
  }
  // Whole refills since the last one counted give a line each, up to the
  // burst; what is left of a refill carries over.
  if (now > b.Last) {
    const std::int64_t steps = (now - b.Last) / refill;
    if (steps > 0) {
      const auto room = static_cast<std::int64_t>(burst - b.Tokens);
      b.Tokens += static_cast<std::size_t>(steps < room ? steps : room);
      b.Last += steps * refill;
    }
  }
  if (b.Tokens > 0) {
    b.Tokens -= 1;
    return true;
  }
  ++b.Dropped;
  return false;
}

std::string joinWords(std::initializer_list<std::string_view> words, std::uint64_t dropped) {
  std::string out;
  out.reserve(maxText + 32);
  for (std::string_view w : words) {
    if (w.empty()) continue;
    if (!out.empty()) out.push_back(' ');
    out.append(w);
  }
  if (dropped > 0) {
    out.append(" dropped=");
    appendNumber(out, dropped);
  }
  if (out.size() > maxText) out.resize(maxText);
  return out;
}

std::string frame(int priority, std::string_view ident, long pid, std::string_view text) {
  std::string out;
  out.reserve(text.size() + ident.size() + 32);
  out.push_back('<');
  appendNumber(out, static_cast<std::uint64_t>(priority));
  out.push_back('>');
  out.append(ident);
  out.push_back('[');
  appendNumber(out, static_cast<std::uint64_t>(pid));
  out.append("]: ");
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u > 0x7e ? '?' : c);
  }
  return out;
}

std::string_view shortDigest(std::string_view digest) { return digest.substr(0, 12); }

std::string_view field(fieldBuffer& buf, std::string_view key, std::string_view value) {
  constexpr std::size_t room = sizeof buf;
  std::size_t n = key.copy(buf, room - 1);
  buf[n++] = '=';
  n += value.copy(buf + n, room - n);
  return {buf, n};
}

std::string_view field(fieldBuffer& buf, std::string_view key, std::int64_t value) {
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, value);
  return field(buf, key, std::string_view(digits, static_cast<std::size_t>(r.ptr - digits)));
}

void line(level lv, std::initializer_list<std::string_view> words, bool last) {
  const int saved = errno;
  try {
    logState& s = state();
    std::lock_guard<std::mutex> lock(s.M);
    if (s.Ident != nullptr) {
      bool go = take(s.Budget, std::chrono::steady_clock::now());
      if (!go && last) {
        --s.Budget.Dropped;  // not this one
        go = true;
      }
      if (go) {
        const std::string text = joinWords(words, s.Budget.Dropped);
        s.Budget.Dropped = 0;
        deliver(s.Facility | syslogLevel(lv), s.Ident, s.Path, text);
      }
    }
  } catch (...) {
    // A line that cannot be put together (no memory) is lost, nothing else.
  }
  errno = saved;
}

}  // namespace zlog
