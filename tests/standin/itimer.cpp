// Starts a program with an interval timer already running, as a launcher
// may leave one: itimer-exec real|virtual|prof MS PROGRAM [ARG...] arms that
// timer (first expiry and interval MS milliseconds) and executes PROGRAM,
// which inherits it. Exits with status 2 when it cannot.
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  int which = -1;
  if (std::strcmp(argv[1], "real") == 0) which = ITIMER_REAL;
  if (std::strcmp(argv[1], "virtual") == 0) which = ITIMER_VIRTUAL;
  if (std::strcmp(argv[1], "prof") == 0) which = ITIMER_PROF;
  const long ms = std::strtol(argv[2], nullptr, 10);
  if (which < 0 || ms <= 0) return 2;
  itimerval t{};
  t.it_value.tv_sec = ms / 1000;
  t.it_value.tv_usec = (ms % 1000) * 1000;
  t.it_interval = t.it_value;
  if (::setitimer(which, &t, nullptr) != 0) return 2;
  ::execv(argv[3], argv + 3);
  return 2;
}
