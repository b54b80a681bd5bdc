// Test support: a controller for the real broker on loopback, temporary
// directories, child processes with captured output.
//
// Every wait here has a bound and, when it ends without what it waited for,
// says what did not come (an AssertionResult's message, or the `Why` of a
// line that did not come), so that a test fails with that message instead
// of hanging.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "guard.h"
#include "lines.h"
#include "sync.h"

namespace ztest {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// The bounds of the waits for the broker. They only catch a hang, so they
// are generous beside the broker's own limits (a start line within 18 s, a
// core's end 4 s after SIGTERM, the 12 s handshake).
inline constexpr ms answerLimit = 20s;  // a line from the broker, or its close
inline constexpr ms sendLimit = 20s;    // the broker taking what is sent
inline constexpr ms endLimit = 30s;     // the broker's end after the close

// Paths of the programs under test.
std::string testBroker();    // the broker built for the stand-ins
std::string standinXray();   // the stand-in proxy core
std::string scutilStandin(); // the stand-in system-configuration tool
std::string probeProgram();  // build/bin/probe
std::string testProbe();     // the probe built for the tests (its log in its working directory)

// A fresh private directory, removed with everything in it at scope end.
struct tempDir {
  std::string Path;
  tempDir();
  tempDir(const tempDir&) = delete;
  tempDir& operator=(const tempDir&) = delete;
  ~tempDir();
};

void writeFile(const std::string& path, std::string_view content, unsigned mode = 0600);
std::string readFile(const std::string& path);

// A directory holding the test broker (as `broker`, a symbolic link to the
// build's file unless copied) with the stand-in core beside it as `xray`,
// and a valid ticket.
struct layout {
  tempDir Dir;
  std::string Broker;
  std::string Xray;
  std::string Ticket;
  std::string TicketContent;
};
// `copyBroker` copies the broker instead of linking it.
void makeLayout(layout& l, bool copyBroker = false);
std::string ticketText(char digit = 'a');

// A listening loopback socket on a port the system chose.
struct listener {
  zguard::fd Fd;
  std::uint16_t Port = 0;
};
listener listenLoopback();

// A child process whose standard output and error go to files.
struct process {
  pid_t Pid = -1;
  std::string OutPath, ErrPath;
  std::optional<int> Status;  // wait status once reaped
};
// argv[0] is the program's path. `env` is the whole environment. With
// `ownGroup` it leads a process group of its own (in this session).
process spawnProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& outDir, const std::string& cwd = "", bool ownGroup = false);
// Waits (pidfd) until the process, not necessarily a child, has ended: true,
// also when there is no such process; false on timeout.
::testing::AssertionResult waitGone(pid_t pid, ms timeout);
// Waits for the process to end (true) or the timeout (false, still running).
::testing::AssertionResult waitExit(process& p, ms timeout);
// Waits until the child `pid` has stopped (or ended), leaving its state to be
// collected; false on timeout, and then the child has been killed, so that
// the wait itself has ended.
::testing::AssertionResult waitStopped(pid_t pid, ms timeout);
void killAndReap(process& p);
// Makes this process the reaper of its orphaned descendants (a broker's
// children outliving it come here instead of to init), so that the tests can
// wait for them and collect them.
void adoptOrphans();
// Collects `pid` if it is an ended child of this process (an adopted one).
void collectIfChild(pid_t pid);
// True when it exited with status 0 and wrote nothing on stdout or stderr.
::testing::AssertionResult quietSuccess(const process& p);

// The system log of the test broker and the test probe: both send their
// lines to the datagram socket "zavlen-log" in their working directory, and
// a test that wants them binds it there first. `bufferBytes` (when not 0)
// sets the socket's receive buffer, which a test can fill to make the log
// full.
struct logSocket {
  zguard::fd Fd;
  std::string Path;
};
logSocket bindLog(const std::string& dir, int bufferBytes = 0);
// One line as the programs write it: "<PRI>ident[pid]: text".
struct logLine {
  int Priority = -1;
  std::string Ident;
  long Pid = -1;
  std::string Text;
  std::string Raw;
};
std::optional<logLine> parseLogLine(std::string_view datagram);
// Every datagram that has arrived, in order, without waiting (each one was
// queued before its sender's send returned, so after the sender's end all
// of its lines are there). A datagram that does not parse is kept with
// Priority -1 and its bytes in Raw.
std::vector<logLine> takeLog(const logSocket& s);
// Fills the socket's queue with datagrams of its own until it takes no more.
void fillLog(const logSocket& s);
// Runs `body` on a task of its own in a mount namespace of its own whose
// mounts are all private (root only), so that whatever it mounts (a tmpfs
// laid over /run, say) is seen by that task and the tasks it starts alone,
// and is gone with it. Empty, or why it could not.
std::string inOwnMounts(const std::function<void()>& body);

// Waits until the latch is given; false (naming `what`) on timeout.
::testing::AssertionResult givenWithin(const zsync::latch& l, ms timeout, std::string_view what);
// Joins a task that gives `done` as its last act, once it has; when it has not
// within the timeout, the test fails naming `what`, `release` (if any) is
// run to unblock the task, and after another timeout the whole test program
// ends with that failure rather than hang.
void joinWithin(std::thread& t, const zsync::latch& done, ms timeout, std::string_view what,
                const std::function<void()>& release = {});
// Ends the test program at once with a failure naming `what`: for a task
// that cannot be joined or abandoned safely.
[[noreturn]] void abandon(std::string_view what);

// A line read with a bound: the line, or nothing and in `Why` what came
// instead (the deadline, the end of input, an error). Printed that way in
// a failed assertion.
struct lineResult : std::optional<std::string> {
  std::string Why;
  bool Closed = false;  // the input ended, with no partial line before the end
};
void PrintTo(const lineResult& l, std::ostream* os);
lineResult readLineFrom(zlines::reader& r, ms timeout);

// One broker and the controller's end of its control channel.
struct session {
  layout* Lay = nullptr;
  listener Lis;
  process Proc;
  zguard::fd Conn;
  std::optional<zlines::reader> Reader;
  std::string FirstLine;  // line 1: the ticket digest
  ~session();
};
// The list line for the given profiles, with the digest of each.
std::string listFor(const std::vector<std::string>& profiles);
// A profile that the acceptance rules take, with `extra` members added at
// the top level (e.g. "\"standin\":{\"delay\":100}").
std::string profileWith(std::string_view extra = "");
// profileWith() padded with blanks before its closing brace to exactly
// `size` bytes (no fewer than its own).
std::string profileOfSize(std::size_t size);

struct startOptions {
  std::vector<std::string> Env;          // the broker's whole environment
  std::optional<std::string> Commitment; // default: digest of the list line
  std::vector<std::string> Argv;         // replaces port, ticket, commitment when set
  std::string PortPrefix;                // written before the port number (e.g. "000")
  bool SendList = true;                  // send the list line after line 1
  std::vector<std::string> Wrapper;      // a command that execs the broker (e.g. prlimit)
  bool OwnGroup = false;                 // the broker leads a process group of its own
};
// Starts the broker, accepts its connection and reads line 1 (kept in
// `FirstLine`), then sends the list line unless told not to. Returns false
// when no connection came within 5 s.
::testing::AssertionResult startBroker(session& s, layout& l, const std::string& listLine,
                                       const startOptions& opt = {});
// Accepts the broker's connection on `s.Lis` (within the timeout) and makes
// the controller's reader over it. The controller's end does not block: every
// read and write on it is bounded.
::testing::AssertionResult acceptBroker(session& s, ms timeout = 5s);
// Reads the next line from the broker; empty on timeout, end or error.
lineResult readLine(session& s, ms timeout = answerLimit);
// True when the broker closes the connection within the timeout with nothing
// more written.
::testing::AssertionResult closesQuietly(session& s, ms timeout = answerLimit);
// Writes all bytes to a non-blocking descriptor; false when the reader has
// not taken them all within the timeout, or the write failed.
::testing::AssertionResult sendWithin(int fd, std::string_view bytes, ms timeout = sendLimit);
// Sends the bytes; false when the broker has not taken them all within
// sendLimit, or the connection failed.
::testing::AssertionResult sendRaw(session& s, std::string_view bytes);
::testing::AssertionResult sendLine(session& s, std::string_view line);
// Closes the controller's end and waits for the broker to end quietly.
::testing::AssertionResult finish(session& s, ms timeout = endLimit);

}  // namespace ztest

// A line compared with a literal ("ready") shows the literal as text in a
// failed assertion, as a std::string would, rather than as a pointer.
namespace testing::internal {
template <>
class FormatForComparison<const char*, ztest::lineResult> {
 public:
  static std::string Format(const char* value) { return ::testing::PrintToString(value); }
};
template <>
class FormatForComparison<char*, ztest::lineResult> {
 public:
  static std::string Format(char* value) { return ::testing::PrintToString(value); }
};
}  // namespace testing::internal
