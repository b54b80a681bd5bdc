// The library's failures as values: a status, the errno of a failed system
// call and a short text, written into the caller's record when there is one.
#pragma once

#include "zavlen/client.h"

namespace zclient {

// Fills `err` (when not null) and returns `status`. The text is formatted
// as by printf and cut at the record's size.
zavlen_status fail(zavlen_error* err, zavlen_status status, int sysErrno, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Fills `err` with success.
zavlen_status ok(zavlen_error* err);

}  // namespace zclient
