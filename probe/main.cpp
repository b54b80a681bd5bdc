// probe: "route" prints the physical interface of the default IPv4 route,
// "measure" times TCP connects for the request on standard input. Nothing
// is ever written to standard error, and the exit status is always 0.
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "descriptors.h"
#include "measure.h"
#include "output.h"
#include "refusal.h"
#include "route.h"

// The directory of the per-interface resolver files, fixed when the probe
// is built (Linux; macOS asks its scoped resolvers instead).
#ifndef ZAVLEN_PROBE_IFDNS_DIR
#define ZAVLEN_PROBE_IFDNS_DIR ""
#endif
// Linux: the datagram socket of the system log, fixed when the probe is
// built ("/dev/log"; the tests' probe: a name in its working directory).
#ifndef ZAVLEN_PROBE_LOG_PATH
#define ZAVLEN_PROBE_LOG_PATH "/dev/log"
#endif

namespace zprobe {
namespace {

int probeMain(int argc, char** argv, int in, int out, std::string_view resolverDir) {
  if (argc != 2) {
    refused(refusal::command);
    return 0;
  }
  // A reader that has gone makes the write fail; it must not end the
  // program through SIGPIPE. Setting the disposition of a valid signal to
  // SIG_IGN cannot fail.
  (void)::signal(SIGPIPE, SIG_IGN);
  // Started with a low descriptor limit, the probe takes what its hard
  // limit allows before it opens anything.
  raiseDescriptorLimit();
  // Whether the output got out is not looked at: there is nobody to tell.
  if (std::strcmp(argv[1], "route") == 0) {
    (void)writeOut(out, formatIndex(route()));
  } else if (std::strcmp(argv[1], "measure") == 0) {
    if (auto results = measureCommand(in, resolverDir)) (void)writeOut(out, formatResult(*results));
  } else {
    refused(refusal::command);
  }
  return 0;
}

}  // namespace
}  // namespace zprobe

int main(int argc, char** argv) {
  try {
    zprobe::startLog(ZAVLEN_PROBE_LOG_PATH);
    zprobe::probeMain(argc, argv, STDIN_FILENO, STDOUT_FILENO, ZAVLEN_PROBE_IFDNS_DIR);
  } catch (...) {
    // A failed allocation ends the probe quietly too, with no output.
  }
  return 0;
}
