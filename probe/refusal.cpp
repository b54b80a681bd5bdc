// Why the probe refuses a whole request, and its line in the system log.
// One line per refused request, none per target.
#include <syslog.h>

#include <array>

#include "log.h"
#include "refusal.h"

namespace zprobe {
namespace {

constexpr std::array<std::string_view, 8> words = {
    "command",      "request-read",   "request-size",  "request-json",
    "request-type", "request-number", "targets-count", "workers-range",
};
static_assert(static_cast<std::size_t>(refusal::workersRange) + 1 == words.size(), "every refusal has its word");

}  // namespace

std::string_view word(refusal r) { return words[static_cast<std::size_t>(r)]; }

refusal decodeRefusal(zjson::failure f) {
  if (f == zjson::failure::number) return refusal::requestNumber;
  if (f == zjson::failure::type) return refusal::requestType;
  return refusal::requestJson;
}

void startLog(const char* path) { zlog::start("zavlen-probe", LOG_USER, path); }

std::nullopt_t refused(refusal r) {
  zlog::fieldBuffer why;
  zlog::line(zlog::level::notice, {"request refused", zlog::field(why, "reason", word(r))}, true);
  return std::nullopt;
}

}  // namespace zprobe
