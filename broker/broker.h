// Declarations shared by the broker's files.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "guard.h"
#include "json.h"
#include "lines.h"
#include "sync.h"

namespace broker {

// Build settings (settings.cpp): the expected digest of the proxy core and
// the absolute path of the system-configuration tool.
const std::string& expectedXrayDigest();
const std::string& scutilPath();

// ---- entry.cpp --------------------------------------------------------
int entry(int argc, char** argv);

// The port argument: ASCII digits only, value 1024 to 65535.
std::optional<std::uint16_t> parsePort(std::string_view arg);

// The command line: port, ticket path, list commitment (exactly 64 bytes,
// not examined further here).
struct arguments {
  std::uint16_t port = 0;
  std::string ticketPath;
  std::string commitment;
};
std::optional<arguments> parseArguments(int argc, const char* const* argv);

// Validates the ticket file and returns its ticket digest.
std::optional<std::string> ticket(const std::string& path);

// Lexical path cleaning: repeated slashes collapsed, "." dropped, ".."
// resolved against the element before it, no trailing slash.
std::string cleanPath(std::string_view path);

// The xray path beside the executable whose start path is `exe`, relative
// paths taken against `cwd`. Empty when it cannot be determined.
std::optional<std::string> xrayPathFor(std::string_view exe, const std::optional<std::string>& cwd);

// The shape of a profile that the acceptance rules look at; everything
// else in it is skipped.
struct inbound {
  std::string Protocol;
};
constexpr auto fields(const inbound*) { return std::array{zjson::member<&inbound::Protocol>("protocol")}; }

struct outbound {
  std::string Protocol;
};
constexpr auto fields(const outbound*) { return std::array{zjson::member<&outbound::Protocol>("protocol")}; }

struct logSettings {
  std::string Access;
  std::string Error;
};
constexpr auto fields(const logSettings*) {
  return std::array{zjson::member<&logSettings::Access>("access"), zjson::member<&logSettings::Error>("error")};
}

struct profileShape {
  std::vector<inbound> Inbounds;
  logSettings Log;
  std::vector<outbound> Outbounds;
};
constexpr auto fields(const profileShape*) {
  return std::array{zjson::member<&profileShape::Inbounds>("inbounds"), zjson::member<&profileShape::Log>("log"),
                    zjson::member<&profileShape::Outbounds>("outbounds")};
}

// The profile acceptance rules.
bool accept(std::string_view profile);

// ---- control.cpp ------------------------------------------------------
using allowedSet = std::unordered_set<std::string>;
std::optional<allowedSet> allowedProfiles(std::string_view listLine);

// Runs one profile; returns when the run has ended.
using profileRunner = std::function<void(const zsync::latch& stop, const std::string& profile)>;

// The profile loop. Only "idle" is written on `conn` by it. `quit` ends it
// as the end of the control channel does (a run is stopped first).
void serveProfiles(int conn, zlines::reader& reader, const std::string& listLine, const profileRunner& runner,
                   const zsync::latch& quit = zsync::makeLatch());

// ---- verify.cpp ---------------------------------------------------------
// The proxy core as it was verified, so that exactly the hashed bytes run:
// `file` is what startCore executes (Linux: a sealed private copy of the
// core; macOS: the core file itself, as it was opened) and `st` the status
// of the core file when it was opened.
struct verifiedFile {
  zguard::fd file;
  struct stat st {};
};

// The largest core file that is hashed at all.
inline constexpr off_t maxCoreSize = off_t{1} << 30;

// Verifies the core file at `path` (a symbolic link is followed): only a
// regular file of at most maxCoreSize bytes whose digest is `expected`; the
// stop signal ends the hashing early (then nothing).
std::optional<verifiedFile> verify(const std::string& path, const std::string& expected,
                                   const zsync::latch& stop);

// ---- verify_*.cpp -------------------------------------------------------
// The hex digest of the bytes that will run, from `v.file`, the opened core
// file (blocking reads, status in `v.st`). Linux copies the file into a
// private memory file while hashing the copy, seals the copy and puts it in
// `v.file`; macOS hashes the file itself. Nothing on a read failure, on a
// file that does not end after `v.st.st_size` bytes, or on stop.
std::optional<std::string> hashCore(verifiedFile& v, const zsync::latch& stop);

// ---- run.cpp ----------------------------------------------------------
// The broker's watchdog (runner.h), which every core is handed to.
struct watchdog;

// Runs the verified proxy core with the profile until stop or its own end;
// without a watchdog that takes the core, the core does not run.
void run(int conn, const zsync::latch& stop, const std::string& xrayPath, verifiedFile& exe,
         const std::string& profile, watchdog& dog);

// The initial working directory, determined once at start.
std::optional<std::string> startDirectory();

// ---- platform_*.cpp ---------------------------------------------------
// The path the program was started under, as given to exec (possibly
// relative, not resolved through symbolic links).
std::optional<std::string> startPath();

}  // namespace broker
