// The runner's and the DNS override's functions, called directly.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "child.h"
#include "core.h"
#include "digest.h"
#include "dns.h"
#include "io.h"
#include "output.h"
#include "paths.h"
#include "rig.h"
#include "start_state.h"
#include "settings.h"
#include "verify.h"
#include "watchdog.h"

namespace {

using namespace std::chrono_literals;
using namespace zrig;

struct ignorePipe : ::testing::Environment {
  // As in the broker: a write to a pipe without reader fails instead.
  void SetUp() override { (void)::signal(SIGPIPE, SIG_IGN); }
};
const auto* pipeEnv = ::testing::AddGlobalTestEnvironment(new ignorePipe);

TEST(StartLine, Rule) {
  struct kase {
    std::string line;
    bool start;
  };
  const kase cases[] = {
      {"2026/01/01 00:00:00 [Warning] core: Xray 1.8.24 started", true},
      {"core: Xray 1.8.24 started", true},
      {"core: Xray started", true},
      {"  core: Xray 25.1 started \t\r\v\f", true},
      {"x core: Xray 1 started\xE3\x80\x80\xC2\xA0", true},  // ideographic, no-break space
      {"core: Xray 1 started\xE2\x80\xA8", true},             // line separator
      {"core: Xray 1 Started", false},
      {"core: Xray 1 started.", false},
      {"core: Xray 1 started now", false},
      {"Xray 1 started", false},
      {"core: Xray1 started", false},
      {"Core: Xray 1 started", false},
      {"core: xray 1 started", false},
      {"core: Xray 1 restarted", false},
      {"core: Xray ", false},
      {"started core: Xray ", false},
      {"core: Xray 1 started\xC2", false},  // a broken sequence is no space
      {"", false},
  };
  for (const auto& k : cases) EXPECT_EQ(broker::isStartLine(k.line), k.start) << k.line;
}

TEST(Invocation, DirectoryAndEnvironment) {
  EXPECT_EQ(broker::directoryOf("/opt/app/xray"), "/opt/app");
  EXPECT_EQ(broker::directoryOf("/xray"), "/");
  EXPECT_EQ(broker::coreEnvironment("/opt/app"), (std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                                                                     "HOME=/var/empty",
                                                                     "XRAY_LOCATION_ASSET=/opt/app"}));
}

TEST(Dns, KeyAndPublishingInput) {
  const std::string key = broker::dnsKey();
  EXPECT_EQ(key, "State:/Network/Service/ZavlenVPN-" + std::to_string(::getpid()) + "/DNS");
  const std::string in = broker::publishingInput(key);
  EXPECT_EQ(in.size(), 104 + key.size() + 11);
  EXPECT_EQ(in,
            "d.init\nd.add ServerAddresses * 198.18.0.1\nd.add SupplementalMatchDomains * \"\"\n"
            "d.add SearchOrder # 1\nadd " +
                key + " temporary\n");
}

// The override as a run sets it up: its publishing tool handed to a
// watchdog, with a stop signal of its own.
struct dnsSetup {
  broker::watchdog dog;
  zsync::latch stop = zsync::makeLatch();
  dnsSetup() { EXPECT_TRUE(broker::startWatchdog(dog)); }
  ~dnsSetup() { broker::endWatchdog(dog); }
  std::optional<broker::dnsOverride> operator()(const std::string& tool) { return broker::setupDNS(tool, stop, dog); }
  // Nothing but the watchdog was left running.
  bool onlyTheWatchdog() const { return childrenOf(::getpid()) == std::vector<pid_t>{dog.Pid}; }
};

// Tools that never confirm fail the override, and nothing is left running:
// a missing tool at once; one that takes the publishing input but never
// confirms (cat echoes the query and exits 0) after every query with its
// pause; one that ends at once whether the publishing write fails (then no
// query runs) or not (then none confirms).
TEST(Dns, UnconfirmedOverrideFails) {
  const double schedule = broker::dnsQueries * broker::dnsPauseMs / 1000.0;
  struct kase {
    const char* tool;
    double atLeast;  // seconds before the failure
  };
  const kase cases[] = {
      {"/nonexistent/scutil", 0},
      {"/bin/cat", schedule},
      {"/bin/true", 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.tool);
    dnsSetup dns;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(dns(k.tool));
    EXPECT_GE(secondsSince(t0), k.atLeast);
    EXPECT_TRUE(dns.onlyTheWatchdog());
  }
}

// The stop signal, given before or during the schedule, ends it at once.
TEST(Dns, StopEndsTheSchedule) {
  for (bool before : {true, false}) {
    SCOPED_TRACE(before ? "before" : "during");
    dnsSetup dns;
    std::thread stopper;
    if (before) {
      zsync::give(dns.stop);
    } else {
      stopper = std::thread([&] {
        zsync::waitFirst({}, zsync::clock::now() + 300ms);
        zsync::give(dns.stop);
      });
    }
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(dns("/bin/cat"));
    if (stopper.joinable()) stopper.join();
    EXPECT_LT(secondsSince(t0), before ? 0.2 : 0.6);
    EXPECT_TRUE(dns.onlyTheWatchdog());
  }
}

TEST(Dns, ConfirmedOverrideAndItsRemoval) {
  ztest::tempDir store;
  dnsSetup dns;
  ::setenv("ZAVLEN_TEST_STORE", store.Path.c_str(), 1);
  auto o = dns(ztest::scutilStandin());
  ::unsetenv("ZAVLEN_TEST_STORE");
  ASSERT_TRUE(o);
  std::string key = broker::dnsKey();
  for (char& c : key)
    if (c == '/') c = '_';
  const std::string keyFile = store.Path + "/key-" + key;
  EXPECT_TRUE(exists(keyFile));
  // The tool publishes on its own time, so the first query may come early.
  EXPECT_GE(ztest::readFile(store.Path + "/queries").size(), 1u);
  broker::restoreDNS(*o);
  EXPECT_FALSE(exists(keyFile));
  EXPECT_TRUE(dns.onlyTheWatchdog());
}

// Starts the verified core at `path` with a profile that makes it record
// itself and exit; true when it ran.
bool runVerified(const std::string& path, const broker::verifiedFile& v, const std::string& record) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  zguard::fd r(p[0]), w(p[1]);
  broker::childSetup c;
  c.Path = path;
  c.Argv = {path, "run", "-config", "stdin:"};
  c.Dir = broker::directoryOf(path);
  c.Env = broker::coreEnvironment(*c.Dir);
  c.In = r.N;
  auto pid = broker::startCore(c, v);
  r.reset();
  if (!pid) return false;
  zio::writeAll(w.N, coreProfile(record, record + ".events", std::vector<std::string>{"x:0"}));
  w.reset();
  auto end = broker::reapWithin(*pid, ztest::endLimit);
  if (!end.Ended) {
    ADD_FAILURE() << "the verified core did not end within " << ztest::endLimit.count() << " ms";
    broker::killChild(*pid);
    return false;
  }
  return end.Status && WIFEXITED(*end.Status) && WEXITSTATUS(*end.Status) == 0;
}

// Verifies with a stop signal that is never given.
std::optional<broker::verifiedFile> verifyNow(const std::string& path, const std::string& expected) {
  return broker::verify(path, expected, zsync::makeLatch());
}

// Whatever lies at the path when the core is started, the bytes that were
// hashed are the ones that run.
TEST(Verify, SwapAfterTheCheckNeverRuns) {
  ztest::tempDir dir;
  const std::string xray = dir.Path + "/xray";
  ztest::writeFile(xray, ztest::readFile(ztest::standinXray()), 0755);
  const std::string expected = zdigest::digest(ztest::readFile(xray));
  auto v = verifyNow(xray, expected);
  ASSERT_TRUE(v);

  const std::string marker = dir.Path + "/swapped-ran";
  ztest::writeFile(xray + ".new", "#!/bin/sh\ntouch " + marker + "\n", 0755);
  ASSERT_EQ(::rename((xray + ".new").c_str(), xray.c_str()), 0);

  const std::string record = dir.Path + "/record";
  ASSERT_TRUE(runVerified(xray, *v, record));
  EXPECT_FALSE(exists(marker));
  EXPECT_EQ(recordValues(record, "argv"), (std::vector<std::string>{xray, "run", "-config", "stdin:"}));
  EXPECT_EQ(recordValues(record, "fd"), (std::vector<std::string>{"0", "1", "2"}));
}

// Rewrites the core file in place after the hash (its length unchanged:
// a script that would leave a marker), then starts the verified core; the
// core's record. Only the hashed bytes may have run.
std::string runAfterRewrite(const ztest::tempDir& dir, const std::string& xray, const broker::verifiedFile& v) {
  const std::string marker = dir.Path + "/rewritten-ran";
  const std::string header = "#!/usr/bin/env -S sh -c 'touch " + marker + "'\n";
  {
    zguard::fd w(::open(xray.c_str(), O_WRONLY | O_CLOEXEC));
    EXPECT_EQ(::pwrite(w.N, header.data(), header.size(), 0), static_cast<ssize_t>(header.size()));
  }
  std::string record = dir.Path + "/record";
  EXPECT_TRUE(runVerified(xray, v, record)) << "the verified core did not run";
  EXPECT_FALSE(exists(marker)) << "the rewritten file ran";
  return record;
}

#ifdef ZAVLEN_CORE_COPY_FILE
// What runs is a private file copy of the hashed bytes, in a fresh
// directory that only root may enter, so that a write into the core file
// after the hash (through a shared mapping as well) changes nothing. The
// copy keeps the file's permission bits but no set-ID bit, and goes with its
// directory once the verified core is dropped.
TEST(Verify, RunsAPrivateFileCopy) {
  ztest::tempDir dir;
  const std::string xray = dir.Path + "/xray";
  const std::string genuine = ztest::readFile(ztest::standinXray());
  ztest::writeFile(xray, genuine, 04750);
  const std::string place = broker::coreCopyDir(::getpid());
  {
    auto v = verifyNow(xray, zdigest::digest(genuine));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->RunPath.rfind(place + "/", 0), 0u) << v->RunPath;
    struct stat d {};
    ASSERT_EQ(::lstat(place.c_str(), &d), 0);
    EXPECT_TRUE(S_ISDIR(d.st_mode));
    EXPECT_EQ(d.st_mode & 07777, 0700u);
    EXPECT_EQ(d.st_uid, ::geteuid());
    struct stat st {};
    ASSERT_EQ(::fstat(v->File.N, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), genuine.size());
    EXPECT_EQ(ztest::readFile(v->RunPath), genuine);
    // Held read-only, close-on-exec; nothing else of it is open.
    EXPECT_EQ(::fcntl(v->File.N, F_GETFL) & O_ACCMODE, O_RDONLY);
    EXPECT_EQ((::fcntl(v->File.N, F_GETFD) & FD_CLOEXEC), FD_CLOEXEC);

    const std::string record = runAfterRewrite(dir, xray, *v);
    // The process ran the private copy, under the xray path's name.
    EXPECT_EQ(recordValues(record, "exe"),
              std::vector<std::string>{std::filesystem::canonical(v->RunPath).string()});
    EXPECT_EQ(recordValues(record, "argv"), (std::vector<std::string>{xray, "run", "-config", "stdin:"}));
  }
  EXPECT_FALSE(exists(place));
}

// The names in a directory, sorted; empty when there is none.
std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code e;
  for (const auto& d : std::filesystem::directory_iterator(dir, e)) names.push_back(d.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The stand-in core as a file of its own, in a fresh directory.
struct coreFile {
  ztest::tempDir dir;
  std::string path = dir.Path + "/xray";
  std::string bytes = ztest::readFile(ztest::standinXray());
  explicit coreFile(unsigned mode = 0755) { ztest::writeFile(path, bytes, mode); }
  std::optional<broker::verifiedFile> verify() const { return verifyNow(path, zdigest::digest(bytes)); }
};

// Lays a fresh tmpfs over the place (this build's /run) with `options`.
::testing::AssertionResult placeOnTmpfs(const std::string& options) {
  if (::mount("zavlen-place", broker::coreCopyPlace().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    return ::testing::AssertionFailure() << "no tmpfs over the place: " << std::strerror(errno);
  return ::testing::AssertionSuccess();
}

// The place's path is walked from the root before anything is made: where
// anyone but root could change it (a group or others may write the place,
// sticky or not, or it is a stranger's) the core is refused, and nothing is
// made or copied there. Each place is a tmpfs of its own over /run, in a
// mount namespace of the test's own.
TEST(Verify, RefusedWhereOthersCouldChangeThePlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "the copy's place needs root";
  if (broker::coreCopyPlace() != "/run") GTEST_SKIP() << "the test broker's place is not /run";
  const coreFile core;
  struct row {
    const char* Options;
    bool Taken;
  };
  const std::string why = ztest::inOwnMounts([&] {
    for (const row& r : {row{"mode=0755", true}, row{"mode=0775,gid=1", false}, row{"mode=0757", false},
                         row{"mode=1777", false}, row{"mode=0755,uid=65534,gid=65534", false},
                         row{"mode=0700,uid=65534", false}}) {
      SCOPED_TRACE(r.Options);
      ASSERT_TRUE(placeOnTmpfs(r.Options));
      {
        auto v = core.verify();
        EXPECT_EQ(static_cast<bool>(v), r.Taken);
        if (v) {
          EXPECT_EQ(broker::directoryOf(v->RunPath), broker::coreCopyDir(::getpid()));
          EXPECT_EQ(ztest::readFile(v->RunPath), core.bytes);
        } else {
          EXPECT_EQ(entriesOf("/run"), std::vector<std::string>{}) << "something was made in a refused place";
        }
      }
      EXPECT_EQ(entriesOf("/run"), std::vector<std::string>{});
      ASSERT_EQ(::umount("/run"), 0);
    }
  });
  if (!why.empty()) GTEST_SKIP() << why;
}

// What an earlier broker with the same process id left (killed with its
// watchdog while it hashed) costs no run: its directory, root's and 0700, is
// emptied and used. Anything else of that name refuses the run, and is
// left as it is: a directory with other permissions or of another owner, a
// link to a directory, a file, a named pipe. So does such a directory that
// cannot be emptied (a directory in it holds something), which loses only
// what could be removed.
TEST(Verify, LeftoverOfAnEarlierBroker) {
  if (::geteuid() != 0) GTEST_SKIP() << "the copy's place needs root";
  const coreFile core;
  const std::string own = broker::coreCopyDir(::getpid());
  const std::string elsewhere = broker::coreCopyPlace() + "/elsewhere";
  struct row {
    const char* Name;
    std::function<void()> Make;
    bool Taken;
    std::optional<std::vector<std::string>> Left = std::nullopt;  // of a refused one: unchanged
  };
  auto rootDir = [&](mode_t mode, uid_t uid) {
    return [&own, mode, uid] {
      ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
      ASSERT_EQ(::chown(own.c_str(), uid, 0), 0);
      ASSERT_EQ(::chmod(own.c_str(), mode), 0);
      ztest::writeFile(own + "/xray-0", "stale", 0700);
      ztest::writeFile(own + "/xray-0.pin", "stale", 0700);
    };
  };
  const std::vector<row> rows = {
      {"rootsPrivate", rootDir(0700, 0), true},
      {"rootsPrivateWithAnEmptyDirectory",
       [&] {
         rootDir(0700, 0)();
         ASSERT_EQ(::mkdir((own + "/sub").c_str(), 0700), 0);
       },
       true},
      {"rootsOpen", rootDir(0755, 0), false},
      {"rootsUnreadable", rootDir(0500, 0), false},
      {"strangers", rootDir(0700, 65534), false},
      {"rootsWithAFullDirectory",
       [&] {
         rootDir(0700, 0)();
         ASSERT_EQ(::mkdir((own + "/sub").c_str(), 0700), 0);
         ztest::writeFile(own + "/sub/kept", "", 0600);
       },
       false, std::vector<std::string>{"sub"}},
      {"linkToRootsPrivate",
       [&] {
         ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
         ztest::writeFile(elsewhere + "/xray-0", "kept", 0700);
         ASSERT_EQ(::symlink(elsewhere.c_str(), own.c_str()), 0);
       },
       false},
      {"file", [&] { ztest::writeFile(own, "", 0700); }, false},
      {"namedPipe", [&] { ASSERT_EQ(::mkfifo(own.c_str(), 0700), 0); }, false},
  };
  const std::string why = ztest::inOwnMounts([&] {
    for (const row& r : rows) {
      SCOPED_TRACE(r.Name);
      ASSERT_TRUE(placeOnTmpfs("mode=0755"));
      r.Make();
      const std::vector<std::string> before = entriesOf(own), beforeElsewhere = entriesOf(elsewhere);
      {
        auto v = core.verify();
        EXPECT_EQ(static_cast<bool>(v), r.Taken);
        if (v) {
          // Emptied, then used: only this verification's copy is in it.
          EXPECT_EQ(entriesOf(own), std::vector<std::string>{std::string(broker::lastElement(v->RunPath))});
          EXPECT_EQ(ztest::readFile(v->RunPath), core.bytes);
          struct stat st {};
          ASSERT_EQ(::lstat(own.c_str(), &st), 0);
          EXPECT_EQ(st.st_mode & 07777, 0700u);
        } else {
          EXPECT_EQ(entriesOf(own), r.Left.value_or(before)) << "a refused leftover was changed";
        }
        EXPECT_EQ(entriesOf(elsewhere), beforeElsewhere);
      }
      // The directory goes with the last verification that used it.
      if (r.Taken) {
        EXPECT_FALSE(exists(own));
      }
      ASSERT_EQ(::umount(broker::coreCopyPlace().c_str()), 0);
    }
  });
  if (!why.empty()) GTEST_SKIP() << why;
}

// Verifications of one broker at the same time share its directory: a
// later one empties nothing of an earlier one's, and the directory goes
// with the last.
TEST(Verify, ConcurrentVerificationsShareTheDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "the copy's place needs root";
  const coreFile core;
  const std::string own = broker::coreCopyDir(::getpid());
  auto first = core.verify();
  ASSERT_TRUE(first);
  {
    auto second = core.verify();
    ASSERT_TRUE(second);
    EXPECT_NE(first->RunPath, second->RunPath);
    EXPECT_EQ(ztest::readFile(first->RunPath), core.bytes);
    EXPECT_EQ(entriesOf(own).size(), 2u);
  }
  EXPECT_EQ(entriesOf(own), std::vector<std::string>{std::string(broker::lastElement(first->RunPath))});
  first.reset();
  EXPECT_FALSE(exists(own));
}

bool sealedAsRun(int) { return true; }  // a file copy has no seals
#else
constexpr int allSeals = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;

// What runs is a private copy of the hashed bytes, sealed against every
// change, so that a write into the core file after the hash changes
// nothing. The copy keeps the file's permission bits but no set-ID bit.
TEST(Verify, RunsASealedPrivateCopy) {
  ztest::tempDir dir;
  const std::string xray = dir.Path + "/xray";
  const std::string genuine = ztest::readFile(ztest::standinXray());
  ztest::writeFile(xray, genuine, 04750);
  auto v = verifyNow(xray, zdigest::digest(genuine));
  ASSERT_TRUE(v);
  const std::string self = "/proc/self/fd/" + std::to_string(v->File.N);
  EXPECT_EQ(std::filesystem::read_symlink(self).string().rfind("/memfd:xray", 0), 0u);
  EXPECT_EQ(::fcntl(v->File.N, F_GET_SEALS), allSeals);
  struct stat st {};
  ASSERT_EQ(::fstat(v->File.N, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), genuine.size());
  EXPECT_EQ(ztest::readFile(self), genuine);
  EXPECT_LT(::pwrite(v->File.N, "#!", 2, 0), 0);
  EXPECT_NE(::ftruncate(v->File.N, 0), 0);
  EXPECT_NE(::fcntl(v->File.N, F_ADD_SEALS, 0), 0);
  EXPECT_EQ((::fcntl(v->File.N, F_GETFD) & FD_CLOEXEC), FD_CLOEXEC);

  const std::string record = runAfterRewrite(dir, xray, *v);
  // The process ran the sealed copy.
  auto exe = recordValues(record, "exe");
  ASSERT_EQ(exe.size(), 1u);
  EXPECT_EQ(exe[0].rfind("/memfd:xray", 0), 0u) << exe[0];
  EXPECT_EQ(recordValues(record, "seals"), std::vector<std::string>{std::to_string(allSeals)});
  EXPECT_EQ(recordValues(record, "argv"), (std::vector<std::string>{xray, "run", "-config", "stdin:"}));
}

bool sealedAsRun(int fd) { return ::fcntl(fd, F_GET_SEALS) == allSeals; }
#endif

// The copy holds exactly the file's bytes whatever its size: empty, within
// one piece of the pass, at and around the piece boundaries, and large
// enough to pass through the ring of buffers many times.
TEST(Verify, CopyHoldsExactlyTheFile) {
  ztest::tempDir dir;
  const std::string f = dir.Path + "/xray";
  constexpr std::size_t piece = std::size_t{256} << 10;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, piece - 1, piece, piece + 1, 8 * piece, 8 * piece + 1,
                           23 * piece + 17}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    ztest::writeFile(f, bytes, 0755);
    auto v = verifyNow(f, zdigest::digest(bytes));
    ASSERT_TRUE(v);
    EXPECT_TRUE(sealedAsRun(v->File.N));
    EXPECT_EQ(ztest::readFile("/proc/self/fd/" + std::to_string(v->File.N)), bytes);
    // The digest of other bytes is refused.
    EXPECT_FALSE(verifyNow(f, zdigest::digest(bytes + "x")));
  }
}

TEST(Verify, DigestComparedExactly) {
  ztest::tempDir dir;
  const std::string f = dir.Path + "/xray";
  ztest::writeFile(f, "abc");
  const std::string d = zdigest::digest("abc");
  std::string upper = d;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verifyNow(f, d));
  EXPECT_FALSE(verifyNow(f, upper));
  EXPECT_FALSE(verifyNow(f, d.substr(1)));
  ztest::writeFile(f, "");
  EXPECT_TRUE(verifyNow(f, zdigest::digest("")));
}

// Only a regular file of at most 1 GiB is hashed; a symbolic link to one is
// followed. Each refusal comes at once.
TEST(Verify, OnlyARegularFileOfSaneSize) {
  ztest::tempDir dir;
  const std::string good = dir.Path + "/good";
  ztest::writeFile(good, "abc", 0755);
  const std::string d = zdigest::digest("abc");
  const std::string fifo = dir.Path + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir.Path + "/big";
  ztest::writeFile(big, "");
  ASSERT_EQ(::truncate(big.c_str(), broker::maxCoreSize + 1), 0);
  struct kase {
    std::string target;  // what the link "xray" points at
    bool verified;
  };
  const kase cases[] = {
      {good, true}, {fifo, false}, {"/dev/zero", false}, {"/dev/null", false},
      {dir.Path, false}, {big, false}, {dir.Path + "/missing", false},
  };
  const std::string xray = dir.Path + "/xray";
  for (const auto& k : cases) {
    SCOPED_TRACE(k.target);
    ::unlink(xray.c_str());
    ASSERT_EQ(::symlink(k.target.c_str(), xray.c_str()), 0);
    EXPECT_EQ(verifyNow(xray, d).has_value(), k.verified);
  }
}

TEST(Verify, GivenStopHashesNothing) {
  ztest::tempDir dir;
  const std::string f = dir.Path + "/xray";
  ztest::writeFile(f, "abc");
  auto stop = zsync::makeLatch();
  zsync::give(stop);
  EXPECT_FALSE(broker::verify(f, zdigest::digest("abc"), stop));
}

TEST(Verify, UnexecutableCoreIsNotStarted) {
  ztest::tempDir dir;
  const std::string xray = dir.Path + "/xray";
  ztest::writeFile(xray, ztest::readFile(ztest::standinXray()), 0644);
  auto v = verifyNow(xray, zdigest::digest(ztest::readFile(xray)));
  ASSERT_TRUE(v);
  EXPECT_FALSE(runVerified(xray, *v, dir.Path + "/record"));
  EXPECT_TRUE(childrenOf(::getpid()).empty());
}

// With SIGCHLD ignored the system collects children itself, and a wait finds
// none (ECHILD): that counts as the child's end, without a status, so the
// child is never killed afterwards.
TEST(Children, ChildCollectedElsewhereCountsAsEnded) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
  broker::childSetup c;
  c.Path = "/bin/true";
  c.Argv = {c.Path};
  auto pid = broker::spawnChild(c);
  auto end = pid ? broker::reapWithin(*pid, 10s) : broker::childEnd{};
  ::sigaction(SIGCHLD, &old, nullptr);
  ASSERT_TRUE(pid);
  EXPECT_TRUE(end.Ended);
  EXPECT_FALSE(end.Status);
}

// ---- the watchdog ------------------------------------------------------

// A sleeping child standing in for a core, with its exit notifier.
struct sleeper {
  pid_t Pid = -1;
  zguard::fd Ended;
};
sleeper startSleeper() {
  broker::childSetup c;
  c.Path = "/bin/sleep";
  c.Argv = {c.Path, "60"};
  sleeper s;
  auto pid = broker::spawnChild(c);
  if (!pid) return s;
  s.Pid = *pid;
  s.Ended = broker::exitNotifier(s.Pid);
  return s;
}

// How the child ended: the signal that ended it, or 0 (also when it has not
// ended within the limit: then it is killed, and the test fails).
int endingSignal(pid_t pid) {
  auto end = broker::reapWithin(pid, ztest::endLimit);
  if (!end.Ended) {
    ADD_FAILURE() << "child " << pid << " did not end within " << ztest::endLimit.count() << " ms";
    broker::killChild(pid);
    return 0;
  }
  return end.Status && WIFSIGNALED(*end.Status) ? WTERMSIG(*end.Status) : 0;
}

// The lifeline ends (the broker has gone): the watchdog ends every core it
// holds with SIGTERM, then exits with status 0.
void endLifeline(broker::watchdog& w, const std::vector<pid_t>& cores) {
  w.Line.reset();
  for (pid_t c : cores) {
    EXPECT_TRUE(waitGone(c, 10s)) << "a held core outlived the lifeline";
    EXPECT_EQ(endingSignal(c), SIGTERM);
  }
  EXPECT_TRUE(waitGone(w.Pid, 10s)) << "the watchdog outlived the lifeline";
  auto end = broker::reapWithin(w.Pid, ztest::endLimit);
  if (!end.Ended) broker::killChild(w.Pid);
  ASSERT_TRUE(end.Status) << "the watchdog was not collected";
  EXPECT_TRUE(WIFEXITED(*end.Status) && WEXITSTATUS(*end.Status) == 0);
  w.Pid = -1;
  EXPECT_TRUE(childrenOf(::getpid()).empty());
}

TEST(Watchdog, EndsTheCoresItHoldsWhenTheLifelineEnds) {
  broker::watchdog w;
  ASSERT_TRUE(broker::startWatchdog(w));
  sleeper a = startSleeper(), b = startSleeper();
  ASSERT_TRUE(a.Ended && b.Ended);
  EXPECT_TRUE(broker::watchChild(w, a.Pid, a.Ended.N));
  EXPECT_TRUE(broker::watchChild(w, b.Pid, b.Ended.N));
  endLifeline(w, {a.Pid, b.Pid});
}

// A core that ended and was collected is dropped (its pidfd closed) by the
// time the next one is taken, and is never signalled.
TEST(Watchdog, DropsACoreThatHasEnded) {
  broker::watchdog w;
  ASSERT_TRUE(broker::startWatchdog(w));
  sleeper a = startSleeper();
  ASSERT_TRUE(a.Ended);
  ASSERT_TRUE(broker::watchChild(w, a.Pid, a.Ended.N));
  ASSERT_EQ(::kill(a.Pid, SIGKILL), 0);
  EXPECT_EQ(endingSignal(a.Pid), SIGKILL);
  sleeper b = startSleeper();
  ASSERT_TRUE(b.Ended);
  ASSERT_TRUE(broker::watchChild(w, b.Pid, b.Ended.N));
  // The lifeline, 0, 1 and 2, and the one pidfd of the core it holds.
  EXPECT_EQ(openDescriptors(w.Pid), 5);
  endLifeline(w, {b.Pid});
}

// What it cannot watch it refuses, and goes on serving: more cores than it
// has places for, and a descriptor that is no pidfd.
TEST(Watchdog, RefusesWhatItCannotWatch) {
  broker::watchdog w;
  ASSERT_TRUE(broker::startWatchdog(w));
  std::vector<sleeper> cores;
  std::vector<pid_t> held;
  for (int i = 0; i <= broker::watchdogPlaces; ++i) {
    cores.push_back(startSleeper());
    ASSERT_TRUE(cores.back().Ended);
  }
  for (int i = 0; i < broker::watchdogPlaces; ++i) {
    EXPECT_TRUE(broker::watchChild(w, cores[i].Pid, cores[i].Ended.N));
    held.push_back(cores[i].Pid);
  }
  sleeper& extra = cores.back();
  EXPECT_FALSE(broker::watchChild(w, extra.Pid, extra.Ended.N));
  zguard::fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(broker::watchChild(w, extra.Pid, null.N));
  EXPECT_TRUE(broker::watchdogAlive(w));
  // Once a held core has ended, its place takes the next.
  ::kill(held.back(), SIGKILL);
  EXPECT_EQ(endingSignal(held.back()), SIGKILL);
  held.back() = extra.Pid;
  EXPECT_TRUE(broker::watchChild(w, extra.Pid, extra.Ended.N));
  endLifeline(w, held);
}

// A watchdog that has gone is lost for good: no core is handed to it, and
// the broker's end still collects it.
TEST(Watchdog, LostForGood) {
  broker::watchdog w;
  ASSERT_TRUE(broker::startWatchdog(w));
  EXPECT_TRUE(broker::watchdogAlive(w));
  ASSERT_EQ(::kill(w.Pid, SIGKILL), 0);
  ASSERT_TRUE(waitGone(w.Pid, 10s)) << "the killed watchdog";
  EXPECT_FALSE(broker::watchdogAlive(w));
  sleeper a = startSleeper();
  ASSERT_TRUE(a.Ended);
  EXPECT_FALSE(broker::watchChild(w, a.Pid, a.Ended.N));
  EXPECT_FALSE(broker::watchdogAlive(w));
  broker::killChild(a.Pid);
  broker::endWatchdog(w);
  EXPECT_TRUE(childrenOf(::getpid()).empty());
}

// At the broker's end the watchdog is collected: at once when it ends, and
// killed after a second when it does not (here it is stopped).
TEST(Watchdog, EndCollectsIt) {
  for (bool stopped : {false, true}) {
    SCOPED_TRACE(stopped);
    broker::watchdog w;
    ASSERT_TRUE(broker::startWatchdog(w));
    const pid_t dog = w.Pid;
    if (stopped) {
      ASSERT_EQ(::kill(dog, SIGSTOP), 0);
      ASSERT_TRUE(ztest::waitStopped(dog, 10s)) << "the watchdog after SIGSTOP";
    }
    auto t0 = std::chrono::steady_clock::now();
    broker::endWatchdog(w);
    if (stopped) {
      EXPECT_GE(secondsSince(t0), 0.9);  // it was given its second
    }
    EXPECT_EQ(w.Pid, -1);
    EXPECT_FALSE(w.Line);
    EXPECT_TRUE(childrenOf(::getpid()).empty());
    EXPECT_TRUE(waitGone(dog, 0ms));
  }
}

}  // namespace

namespace {

// The image check of macOS over region lists as proc_pidinfo gives them
// for a core started suspended: the reserved page zero without a file,
// then the executable's first segment, then the dynamic linker.
constexpr std::uint64_t volume = 0x1000010, copyInode = 424242, linkerInode = 1152921500311879701ULL;
const broker::fileMark finished{volume, copyInode, 1 << 20, 1767225600, 123456789};

TEST(ImageCheck, RecordedRegionLists) {
  using broker::imageRegion;
  const imageRegion pageZero{false, 0, 0};
  const imageRegion image{true, volume, copyInode};
  const imageRegion linker{true, volume, linkerInode};
  struct {
    const char* what;
    std::vector<imageRegion> regions;
    broker::fileMark now;
    bool runs;
  } cases[] = {
      {"the copy, after page zero", {pageZero, image, linker}, finished, true},
      {"the copy first", {image}, finished, true},
      {"another file first", {pageZero, linker, image}, finished, false},
      {"same inode on another volume", {pageZero, {true, volume + 1, copyInode}}, finished, false},
      {"no file-backed region", {pageZero, pageZero}, finished, false},
      {"no regions (the child has gone)", {}, finished, false},
      {"the copy grew", {pageZero, image}, {volume, copyInode, (1 << 20) + 1, 1767225600, 123456789}, false},
      // An extended attribute added to the copy (by a security policy, say)
      // moves its change time alone: that is no reason to refuse.
      {"the copy's change time moved", {pageZero, image}, {volume, copyInode, 1 << 20, 1767225600, 123456790}, true},
      {"the copy shrank", {pageZero, image}, {volume, copyInode, (1 << 20) - 4096, 1767225601, 0}, false},
      {"another file at the descriptor", {pageZero, image}, {volume, copyInode + 1, 1 << 20, 1767225600, 123456789},
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(broker::imageIsCopy(c.regions, finished, c.now), c.runs) << c.what;
}

// The limits every process of the broker starts from, from recorded
// inherited ones: a Linux launcher's lowered soft limits (the hard limits of
// a Debian login, fs.nr_open 1048576), a macOS process from launchd (the
// kernel's first limits: descriptors 256 of unlimited, processes
// maxprocperuid of maxproc, the stack 8 MiB - 16 KiB of 64 MiB - 16 KiB,
// core dumps 0 of unlimited; kern.maxfilesperproc 10240), and hard limits
// lowered too. Raised is what root sets, Kept what is set without the right
// to raise a hard limit.
TEST(StartLimits, FromInherited) {
  const rlim_t inf = RLIM_INFINITY, mib = 1 << 20;
  const std::optional<std::uint64_t> linuxMax = 1048576, macMax = 10240, unknown;
  struct {
    const char* what;
    int which;
    rlimit inherited;
    std::optional<std::uint64_t> fileMax;
    rlimit raised, kept;
  } cases[] = {
      {"descriptors lowered (Linux)", RLIMIT_NOFILE, {32, 20000}, linuxMax, {1048576, 1048576}, {20000, 20000}},
      {"descriptors from launchd", RLIMIT_NOFILE, {256, inf}, macMax, {10240, 10240}, {10240, 10240}},
      {"descriptors, hard lowered", RLIMIT_NOFILE, {32, 32}, linuxMax, {1048576, 1048576}, {32, 32}},
      {"descriptors above the maximum", RLIMIT_NOFILE, {2000000, 2000000}, linuxMax, {1048576, 1048576},
       {1048576, 1048576}},
      {"descriptors, maximum unknown", RLIMIT_NOFILE, {32, 4096}, unknown, {4096, 4096}, {4096, 4096}},
      {"core dumps on", RLIMIT_CORE, {inf, inf}, linuxMax, {0, inf}, {0, inf}},
      {"core dumps from launchd", RLIMIT_CORE, {0, inf}, macMax, {0, inf}, {0, inf}},
      {"core dumps off for good", RLIMIT_CORE, {0, 0}, linuxMax, {0, 0}, {0, 0}},
      {"stack too small", RLIMIT_STACK, {16384, inf}, linuxMax, {8 * mib, inf}, {8 * mib, inf}},
      {"stack unlimited", RLIMIT_STACK, {inf, inf}, linuxMax, {8 * mib, inf}, {8 * mib, inf}},
      {"stack from launchd", RLIMIT_STACK, {8 * mib - 16384, 64 * mib - 16384}, macMax, {8 * mib, 64 * mib - 16384},
       {8 * mib, 64 * mib - 16384}},
      {"stack, hard lowered", RLIMIT_STACK, {16384, 16384}, linuxMax, {8 * mib, 8 * mib}, {16384, 16384}},
      {"address space 2 GiB", RLIMIT_AS, {2048 * mib, inf}, linuxMax, {inf, inf}, {inf, inf}},
      {"data 64 MiB", RLIMIT_DATA, {64 * mib, inf}, macMax, {inf, inf}, {inf, inf}},
      {"one process (Linux)", RLIMIT_NPROC, {1, 96333}, linuxMax, {inf, inf}, {96333, 96333}},
      {"processes from launchd", RLIMIT_NPROC, {1333, 2000}, macMax, {inf, inf}, {2000, 2000}},
      {"no locked memory", RLIMIT_MEMLOCK, {0, 8 * mib}, linuxMax, {inf, inf}, {8 * mib, 8 * mib}},
      {"file size, hard lowered", RLIMIT_FSIZE, {4096, 4096}, linuxMax, {inf, inf}, {4096, 4096}},
      {"CPU time", RLIMIT_CPU, {1, inf}, macMax, {inf, inf}, {inf, inf}},
  };
  auto same = [](const rlimit& a, const rlimit& b) { return a.rlim_cur == b.rlim_cur && a.rlim_max == b.rlim_max; };
  for (const auto& c : cases) {
    const broker::limitPlan p = broker::cleanLimit(c.which, c.inherited, c.fileMax);
    EXPECT_EQ(p.Which, c.which) << c.what;
    EXPECT_TRUE(same(p.Raised, c.raised)) << c.what << ": " << p.Raised.rlim_cur << " " << p.Raised.rlim_max;
    EXPECT_TRUE(same(p.Kept, c.kept)) << c.what << ": " << p.Kept.rlim_cur << " " << p.Kept.rlim_max;
    // Kept never asks for more than the inherited hard limit.
    EXPECT_TRUE(p.Kept.rlim_max <= c.inherited.rlim_max && p.Kept.rlim_cur <= p.Kept.rlim_max) << c.what;
  }
}

// The watchdog's closing limit from a PROC_PIDLISTFDS list: above the
// highest open descriptor with room to spare, whatever the order; the table
// size when the list could not be had.
TEST(DescriptorLimit, FromTheOpenList) {
  EXPECT_EQ(broker::descriptorLimitFrom({0, 1, 2, 3, 4}, 256), 5 + 16);
  EXPECT_EQ(broker::descriptorLimitFrom({9, 0, 4, 2}, 256), 10 + 16);
  EXPECT_EQ(broker::descriptorLimitFrom({0, 1, 2, 70000}, 256), 70001 + 16);  // above a lowered table size
  EXPECT_EQ(broker::descriptorLimitFrom({}, 256), 256);
}

}  // namespace
