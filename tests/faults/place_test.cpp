// The private copy's place on a system where others may change it: an
// attacker running as nobody in group daemon (the group that may write
// macOS's /var/run) keeps moving the broker's fresh directory away and
// putting one of its own, full of its own files, under that name. The
// broker runs in a mount namespace of its own, whose /run (the test
// broker's place) is a tmpfs of the shape under test; the attacker joins
// that namespace. Root never runs the attacker's file: a place that others
// may change refuses every run, and in one that only root can change the
// attacker cannot touch the name.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "rig.h"

namespace {

using namespace std::chrono_literals;
using namespace zrig;

constexpr uid_t nobody = 65534;
constexpr gid_t daemonGroup = 1;
constexpr int runs = 10;             // per shape
constexpr int attackerFiles = 64;    // xray-0 ... xray-63, the names of the broker's copies
constexpr long attackerSeconds = 60;  // the attacker ends by itself after this
constexpr long holdMillis = 200;      // how long it keeps the name once it has taken it

struct placeCase {
  const char* Name;
  const char* Options;  // the tmpfs over /run
  bool Taken;           // runs start from this place
};

void PrintTo(const placeCase& c, std::ostream* os) { *os << c.Name << " (" << c.Options << ")"; }

class CopyPlace : public ::testing::TestWithParam<placeCase> {};

// What the attacker did: how often it moved the broker's directory away,
// and how often it put its own under the name.
struct attack {
  std::uint32_t Moved = 0, Held = 0;
};

// Forks the attacker: it joins the broker's mount namespace, becomes nobody
// with the supplementary group daemon, and until the broker ends watches the
// name `dir`: as soon as a directory of another owner (the broker's fresh
// one) has it, that is moved away and the attacker's own directory put
// under the name, with `script` as each of the files the broker would
// start; a while later the attacker frees the name again for the next run.
// Plain system calls only in the forked copy of this process.
pid_t startAttacker(pid_t broker, const std::string& dir, const std::string& script, int report) {
  zguard::fd ns(::open(("/proc/" + std::to_string(broker) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC));
  zguard::fd end(static_cast<int>(::syscall(SYS_pidfd_open, broker, 0)));
  if (!ns || !end) return -1;
  std::vector<std::string> files;
  files.reserve(attackerFiles);
  for (int i = 0; i < attackerFiles; ++i) files.push_back(dir + "/xray-" + std::to_string(i));
  std::string away = dir + ".away-";
  const std::size_t awayStem = away.size();
  away.reserve(awayStem + 24);
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const gid_t groups[] = {daemonGroup};
  if (::setns(ns.N, CLONE_NEWNS) != 0 || ::setgroups(1, groups) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
      ::setresuid(nobody, nobody, nobody) != 0)
    ::_exit(2);
  // Nothing of the test's but the broker's end and the report: the
  // controller's end of the connection, above all, stays the test's.
  const int low = end.N < report ? end.N : report, high = end.N < report ? report : end.N;
  for (const auto& [from, to] : {std::pair{3, low - 1}, std::pair{low + 1, high - 1}, std::pair{high + 1, -1}}) {
    if (to < 0 || from <= to)  // -1: up to the last descriptor
      (void)::syscall(SYS_close_range, static_cast<unsigned>(from), static_cast<unsigned>(to), 0u);
  }
  attack a;
  timespec start{}, now{}, held{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  for (std::uint64_t i = 0;; ++i) {
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if ((i & 1023) == 0) {
      pollfd f{end.N, POLLIN, 0};
      if (::poll(&f, 1, 0) != 0 || now.tv_sec - start.tv_sec > attackerSeconds) break;
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) continue;
    if (st.st_uid == nobody) {
      // Its own directory has had the name long enough for the run that
      // found it: the name is left free for the broker's next one.
      if ((now.tv_sec - held.tv_sec) * 1000 + (now.tv_nsec - held.tv_nsec) / 1000000 < holdMillis) continue;
      for (const std::string& f : files) (void)::unlink(f.c_str());
      (void)::rmdir(dir.c_str());
      continue;
    }
    // The broker's fresh directory: away with it, under a name of its own
    // (the reserved buffer, no allocation), and the attacker's own in its
    // place, with its file under every name the broker may start.
    away.resize(awayStem);
    char digits[24];
    int n = 0;
    for (std::uint64_t v = a.Moved; n == 0 || v != 0; v /= 10) {
      digits[n++] = static_cast<char>('0' + v % 10);
    }
    while (n > 0) away.push_back(digits[--n]);
    if (::rename(dir.c_str(), away.c_str()) != 0) continue;
    ++a.Moved;
    if (::mkdir(dir.c_str(), 0777) != 0) continue;
    ++a.Held;
    held = now;
    (void)::chmod(dir.c_str(), 0777);
    for (const std::string& f : files) {
      const int w = ::open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
      if (w < 0) continue;
      [[maybe_unused]] const ssize_t wrote = ::write(w, script.data(), script.size());
      ::close(w);
      (void)::chmod(f.c_str(), 0755);
    }
  }
  ::_exit(::write(report, &a, sizeof a) == static_cast<ssize_t>(sizeof a) ? 0 : 3);
}

TEST_P(CopyPlace, RootNeverRunsTheAttackersFile) {
#ifndef ZAVLEN_CORE_COPY_FILE
  GTEST_SKIP() << "this build's private copy is a memory file, which has no place";
#endif
  if (::geteuid() != 0) GTEST_SKIP() << "mounting and the attacker's identity need root";
  const placeCase& c = GetParam();
  rig r;
  r.add(std::nullopt);
  const std::string marker = r.store.Path + "/attacker-ran";
  const std::string script = "#!/bin/sh\nid -u > " + marker + "\n";
  ztest::startOptions o;
  o.Env = {"PATH=/usr/bin:/bin", "ZAVLEN_TEST_STORE=" + r.store.Path};
  o.Wrapper = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
               "mount -t tmpfs -o \"$1\" zavlen-place /run && shift && exec \"$@\"", "sh", c.Options};
  ASSERT_TRUE(ztest::startBroker(r.s, r.lay, ztest::listFor(r.profiles), o));
  const pid_t broker = r.s.Proc.Pid;  // the wrapper became the broker
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  zguard::fd fromAttacker(report[0]), toParent(report[1]);
  const pid_t attacker = startAttacker(broker, "/run/zavlen-" + std::to_string(broker), script, toParent.N);
  ASSERT_GT(attacker, 0);
  toParent.reset();
  int ready = 0;
  for (int i = 0; i < runs; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(ztest::sendLine(r.s, r.profiles[0]));
    auto line = ztest::readLine(r.s);
    ASSERT_TRUE(line) << line.Why;
    if (*line == "ready") {
      ++ready;
      ASSERT_TRUE(ztest::sendLine(r.s, "stop"));
      ASSERT_EQ(ztest::readLine(r.s), "idle");
    } else {
      EXPECT_EQ(*line, "idle");
    }
  }
  EXPECT_TRUE(ztest::finish(r.s));
  attack a;
  EXPECT_EQ(::read(fromAttacker.N, &a, sizeof a), static_cast<ssize_t>(sizeof a)) << "no report from the attacker";
  int st = 0;
  ASSERT_EQ(::waitpid(attacker, &st, 0), attacker);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the attacker failed, status " << st;
  EXPECT_FALSE(exists(marker)) << "root ran the attacker's file";
  EXPECT_EQ(ready, c.Taken ? runs : 0);
  // Where only root can change the place, the attacker could not touch the
  // broker's directory; where others could, the broker made none there for
  // it to take.
  EXPECT_EQ(a.Moved, 0u) << "the attacker moved the broker's directory away";
  EXPECT_EQ(a.Held, 0u) << "the attacker put its own directory under the broker's name";
  RecordProperty("ready", ready);
  RecordProperty("attackerHeld", static_cast<int>(a.Held));
  RecordProperty("attackerMoved", static_cast<int>(a.Moved));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, CopyPlace,
    ::testing::Values(placeCase{"RootsAlone", "mode=0755", true},
                      placeCase{"DaemonGroupWithoutWrite", "mode=0755,gid=1", true},
                      placeCase{"DaemonGroupWritableAsMacVarRun", "mode=0775,gid=1", false},
                      placeCase{"OthersWritable", "mode=0757", false},
                      placeCase{"StickyAndEveryones", "mode=1777", false},
                      placeCase{"TheAttackersOwn", "mode=0755,uid=65534,gid=65534", false}),
    [](const ::testing::TestParamInfo<placeCase>& i) { return std::string(i.param.Name); });

// A broker killed with its watchdog while it hashed leaves its directory
// behind; a later broker with the same process id must not lose a run to
// it. The broker runs in a process namespace of its own whose next process
// id is set beforehand, so that the leftover is made under its name: a root
// 0700 leftover (with a copy and a pin in it) is emptied and used, the first
// run is "ready"; one with any other mode refuses the run (which shows the
// name was the broker's).
TEST(CopyPlace, LeftoverOfAnEarlierBrokerCostsNoRun) {
#ifndef ZAVLEN_CORE_COPY_FILE
  GTEST_SKIP() << "this build's private copy is a memory file, which has no place";
#endif
  if (::geteuid() != 0) GTEST_SKIP() << "namespaces need root";
  if (::access("/proc/sys/kernel/ns_last_pid", W_OK) != 0) GTEST_SKIP() << "the next process id cannot be set";
  struct row {
    const char* Mode;
    bool Taken;
  };
  for (const row& c : {row{"0700", true}, row{"0755", false}}) {
    SCOPED_TRACE(c.Mode);
    rig r;
    r.add(std::nullopt);
    ztest::startOptions o;
    o.Env = {"PATH=/usr/bin:/bin", "ZAVLEN_TEST_STORE=" + r.store.Path};
    // The broker is process 100 of its namespace.
    const std::string script =
        "mount -t tmpfs -o mode=0755 zavlen-place /run || exit 1\n"
        "mkdir -m \"$1\" /run/zavlen-100 && echo stale > /run/zavlen-100/xray-0 && "
        "echo stale > /run/zavlen-100/xray-0.pin || exit 1\n"
        "shift\n"
        "echo 99 > /proc/sys/kernel/ns_last_pid || exit 1\n"
        "\"$@\" &\n"
        "wait $!\n";
    o.Wrapper = {"/usr/bin/unshare", "-m", "-p", "-f", "--mount-proc", "--propagation", "private",
                 "/bin/sh", "-c", script, "sh", c.Mode};
    ASSERT_TRUE(ztest::startBroker(r.s, r.lay, ztest::listFor(r.profiles), o));
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      ASSERT_TRUE(ztest::sendLine(r.s, r.profiles[0]));
      if (c.Taken) {
        ASSERT_EQ(ztest::readLine(r.s), "ready");
        ASSERT_TRUE(ztest::sendLine(r.s, "stop"));
      }
      ASSERT_EQ(ztest::readLine(r.s), "idle");
    }
    EXPECT_EQ(exists(r.records[0]), c.Taken);
    EXPECT_TRUE(ztest::finish(r.s));
  }
}

}  // namespace
