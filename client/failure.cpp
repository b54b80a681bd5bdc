// The library's failures as values.
#include "failure.h"

#include <cstdarg>
#include <cstdio>

namespace zclient {

// A printf-style text into the caller's fixed record: the one variadic
// function here, checked by the compiler's format attribute.
// NOLINTNEXTLINE(cert-dcl50-cpp)
zavlen_status fail(zavlen_error* err, zavlen_status status, int sysErrno, const char* format, ...) {
  if (err == nullptr) return status;
  err->status = status;
  err->sys_errno = sysErrno;
  va_list args;
  va_start(args, format);
  (void)std::vsnprintf(err->text, sizeof err->text, format, args);
  va_end(args);
  return status;
}

zavlen_status ok(zavlen_error* err) {
  if (err != nullptr) {
    err->status = ZAVLEN_OK;
    err->sys_errno = 0;
    err->text[0] = '\0';
  }
  return ZAVLEN_OK;
}

}  // namespace zclient

extern "C" const char* zavlen_status_name(zavlen_status status) {
  switch (status) {
    case ZAVLEN_OK: return "ok";
    case ZAVLEN_ERR_INPUT: return "input";
    case ZAVLEN_ERR_STATE: return "state";
    case ZAVLEN_ERR_SYSTEM: return "system";
    case ZAVLEN_ERR_GONE: return "gone";
    case ZAVLEN_ERR_TIMEOUT: return "timeout";
    case ZAVLEN_ERR_CANCELLED: return "cancelled";
    case ZAVLEN_ERR_REFUSED: return "refused";
    case ZAVLEN_ERR_MEMORY: return "memory";
  }
  return "unknown";
}
