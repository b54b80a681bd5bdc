// The probe's output: the result object, the route's index, and the write
// that waits a while for a slow reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "request.h"

namespace zprobe {

std::string formatResult(const resultMap& m);
std::string formatIndex(std::int64_t index);
// How long the output may wait for a reader that takes it late.
inline constexpr auto outputLimit = std::chrono::seconds(10);
// Writes the whole text, however many writes that takes; true when all of
// it went out. A non-blocking descriptor that cannot take more is waited
// for until `limit` has passed; a reader that has gone ends it at once.
// The probe does not look at the outcome.
bool writeOut(int fd, const std::string& text, clock::duration limit = outputLimit);

}  // namespace zprobe
