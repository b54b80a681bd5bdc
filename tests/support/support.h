// Test support: a controller for the real broker on loopback, temporary
// directories, child processes with captured output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guard.h"
#include "lines.h"

namespace ztest {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// Paths of the programs under test.
std::string testBroker();    // the broker built for the stand-ins
std::string standinXray();   // the stand-in proxy core
std::string scutilStandin(); // the stand-in system-configuration tool
std::string probeProgram();  // build/bin/probe

// A fresh private directory, removed with everything in it at scope end.
struct tempDir {
  std::string path;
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
  tempDir dir;
  std::string broker;
  std::string xray;
  std::string ticket;
  std::string ticketContent;
};
// `copyBroker` copies the broker instead of linking it.
void makeLayout(layout& l, bool copyBroker = false);
std::string ticketText(char digit = 'a');

// A listening loopback socket on a port the system chose.
struct listener {
  zguard::fd fd;
  std::uint16_t port = 0;
};
listener listenLoopback();

// A child process whose standard output and error go to files.
struct process {
  pid_t pid = -1;
  std::string outPath, errPath;
  std::optional<int> status;  // wait status once reaped
};
// argv[0] is the program's path. `env` is the whole environment. With
// `ownGroup` it leads a process group of its own (in this session).
process spawnProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& outDir, const std::string& cwd = "", bool ownGroup = false);
// Waits (pidfd) until the process, not necessarily a child, has ended: true,
// also when there is no such process; false on timeout.
bool waitGone(pid_t pid, ms timeout);
// Waits for the process to end (true) or the timeout (false, still running).
bool waitExit(process& p, ms timeout);
void killAndReap(process& p);
// Makes this process the reaper of its orphaned descendants (a broker's
// children outliving it come here instead of to init), so that the tests can
// wait for them and collect them.
void adoptOrphans();
// Collects `pid` if it is an ended child of this process (an adopted one).
void collectIfChild(pid_t pid);
// True when it exited with status 0 and wrote nothing on stdout or stderr.
bool quietSuccess(const process& p);

// One broker and the controller's end of its control channel.
struct session {
  layout* lay = nullptr;
  listener lis;
  process proc;
  zguard::fd conn;
  std::optional<zlines::reader> reader;
  std::string firstLine;  // line 1: the ticket digest
  ~session();
};
// The list line for the given profiles, with the digest of each.
std::string listFor(const std::vector<std::string>& profiles);
// A profile that the acceptance rules take, with `extra` members added at
// the top level (e.g. "\"standin\":{\"delay\":100}").
std::string profileWith(std::string_view extra = "");

struct startOptions {
  std::vector<std::string> env;          // the broker's whole environment
  std::optional<std::string> commitment; // default: digest of the list line
  std::vector<std::string> argv;         // replaces port, ticket, commitment when set
  std::string portPrefix;                // written before the port number (e.g. "000")
  bool sendList = true;                  // send the list line after line 1
  std::vector<std::string> wrapper;      // a command that execs the broker (e.g. prlimit)
  bool ownGroup = false;                 // the broker leads a process group of its own
};
// Starts the broker, accepts its connection and reads line 1 (kept in
// `firstLine`), then sends the list line unless told not to. Returns false
// when no connection came within 5 s.
bool startBroker(session& s, layout& l, const std::string& listLine, const startOptions& opt = {});
// Reads the next line from the broker; empty on timeout, end or error.
std::optional<std::string> readLine(session& s, ms timeout = 10s);
// True when the broker closes the connection within the timeout with nothing
// more written.
bool closesQuietly(session& s, ms timeout = 10s);
bool sendRaw(session& s, std::string_view bytes);
bool sendLine(session& s, std::string_view line);
// Closes the controller's end and waits for the broker to end quietly.
bool finish(session& s, ms timeout = 30s);

}  // namespace ztest
