// macOS: a line goes through syslog(3), which for a program built for
// macOS 10.13 or later is the unified log's syslog entry (the header binds
// syslog to _syslog$DARWIN_EXTSN): the line is written into the process's
// own log buffer (os_log) and is not sent to a socket, so there is no queue
// of a receiver to wait on. The identity and LOG_PID are given with
// openlog, before the first line; the unified log records the process id
// of every line itself. The text goes as an argument of a fixed "%s"
// format, never as the format.
#include <syslog.h>

#include <string>

#include "log.h"

namespace zlog {

void deliver(int priority, const char* ident, const char*, std::string_view text) {
  static bool opened = false;  // under the log's lock (log.cpp)
  if (!opened) {
    ::openlog(ident, LOG_PID, priority & LOG_FACMASK);
    opened = true;
  }
  const std::string line(text);
  ::syslog(priority, "%s", line.c_str());
}

}  // namespace zlog
