// The probe's one output: a compact JSON object, members in ascending byte
// order of their names, and a newline, written until every byte is out.
#include "output.h"

#include "io.h"

namespace zprobe {

std::string formatResult(const resultMap& m) {
  std::string out;
  out.reserve(2 + m.size() * 24);
  out.push_back('{');
  bool first = true;
  for (const auto& [id, value] : m) {  // std::map: unsigned byte order
    if (!first) out.push_back(',');
    first = false;
    zjson::writeString(out, id);
    out.push_back(':');
    if (value) {
      zjson::writeInt(out, *value);
    } else {
      out += "null";
    }
  }
  out += "}\n";
  return out;
}

std::string formatIndex(std::int64_t index) {
  std::string out = "{\"index\":";
  zjson::writeInt(out, index);
  out += "}\n";
  return out;
}

bool writeOut(int fd, const std::string& text, clock::duration limit) {
  // Short writes are continued and interruptions retried; a non-blocking
  // output whose reader is late is waited for, up to the limit.
  return zio::writeAll(fd, text, clock::now() + limit);
}

}  // namespace zprobe
