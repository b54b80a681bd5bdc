// The library's probe calls: the checks of typed targets (nothing is
// started for a bad one), the deadline, the cancel and the output bound
// with stand-ins for the probe, and the real probe in the namespace lab.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lab.h"
#include "support.h"
#include "zavlen/client.h"

namespace {

std::int64_t in(std::int64_t ms) { return zavlen_now() + ms; }

zavlen_status measureWith(const std::vector<zavlen_target>& t, int workers = 0, zavlen_error* err = nullptr,
                          const zavlen_probe_options* o = nullptr, const std::string& probe = ztest::probeProgram(),
                          zavlen_results** out = nullptr) {
  zavlen_results* r = nullptr;
  zavlen_status st = zavlen_probe_measure(probe.c_str(), o, 1, t.data(), t.size(), workers, in(5000), &r, err);
  if (out != nullptr) {
    *out = r;
  } else {
    zavlen_results_free(r);
  }
  return st;
}

TEST(ClientProbe, TargetsThatWouldMakeTheProbeRefuseTheRequestAreRefusedHere) {
  const std::string longId(129, 'i'), longHost(254, 'h');
  const struct {
    std::vector<zavlen_target> targets;
    int workers;
  } cases[] = {
      {{{"a", "1.2.3.5:443", 443}}, 0},               // a host with a port
      {{{"a", "1.2.3.5", 0}}, 0},                     // no port
      {{{"a", "1.2.3.5", 65536}}, 0},
      {{{"", "1.2.3.5", 443}}, 0},                    // no id
      {{{longId.c_str(), "1.2.3.5", 443}}, 0},
      {{{"\xff", "1.2.3.5", 443}}, 0},                // not UTF-8: would come back as U+FFFD
      {{{"\xc0\xaf", "1.2.3.5", 443}}, 0},            // overlong
      {{{"\xed\xa0\x80", "1.2.3.5", 443}}, 0},        // a surrogate
      {{{"a", "1.2.3.5", 443}, {"a", "1.2.3.6", 443}}, 0},  // the same id twice
      {{{"a", "", 443}}, 0},
      {{{"a", longHost.c_str(), 443}}, 0},
      {{{"a", "host name", 443}}, 0},
      {{{"a", "1.2.3.5", 443}}, 65},
      {{{"a", "1.2.3.5", 443}}, -1},
      {{}, 0},
      {{{nullptr, "1.2.3.5", 443}}, 0},
  };
  for (const auto& c : cases) {
    zavlen_error err{};
    // The probe named does not exist: a refusal here starts nothing.
    EXPECT_EQ(measureWith(c.targets, c.workers, &err, nullptr, "/nonexistent/probe"), ZAVLEN_ERR_INPUT);
    EXPECT_NE(err.text[0], '\0');
  }
  zavlen_error err{};
  std::vector<zavlen_target> many(501, zavlen_target{"x", "1.2.3.5", 443});
  EXPECT_EQ(measureWith(many, 0, &err, nullptr, "/nonexistent/probe"), ZAVLEN_ERR_INPUT);
  // Valid UTF-8 of every length passes the checks (and the missing probe fails).
  EXPECT_EQ(measureWith({{"\xc3\xa9", "a.example", 1}, {"\xf0\x9f\x98\x80", "1.2.3.5", 65535}}, 64, &err,
                        nullptr, "/nonexistent/probe"),
            ZAVLEN_ERR_SYSTEM);
}

// A stand-in probe: a shell script the wrapper runs instead.
struct standin {
  ztest::tempDir dir;
  std::string path;
  explicit standin(const std::string& body) : path(dir.Path + "/probe") {
    ztest::writeFile(path, "#!/bin/sh\n" + body, 0700);
  }
};

TEST(ClientProbe, DeadlineCancelAndBoundEndTheProbeAndWhatItStarted) {
  ztest::tempDir marks;
  const std::string mark = marks.Path + "/left";
  // It starts a process in its group that would write the mark later.
  standin slow("(sleep 2; touch " + mark + ") & exec sleep 30\n");
  std::int64_t index = 0;
  zavlen_error err{};
  auto t0 = zavlen_now();
  EXPECT_EQ(zavlen_probe_route(slow.path.c_str(), nullptr, in(300), &index, &err), ZAVLEN_ERR_TIMEOUT);
  EXPECT_LT(zavlen_now() - t0, 2000);

  int cancel[2];
  ASSERT_EQ(::pipe2(cancel, O_CLOEXEC), 0);
  zavlen_probe_options o;
  zavlen_probe_options_init(&o);
  o.cancel_fd = cancel[0];
  ASSERT_EQ(::write(cancel[1], "x", 1), 1);
  t0 = zavlen_now();
  EXPECT_EQ(zavlen_probe_route(slow.path.c_str(), &o, ZAVLEN_NO_DEADLINE, &index, &err), ZAVLEN_ERR_CANCELLED);
  EXPECT_LT(zavlen_now() - t0, 1000);
  ::close(cancel[0]);
  ::close(cancel[1]);

  // Endless output: read only as far as the bound.
  standin chatty("exec yes\n");
  t0 = zavlen_now();
  EXPECT_EQ(measureWith({{"a", "1.2.3.5", 443}}, 0, &err, nullptr, chatty.path), ZAVLEN_ERR_GONE);
  EXPECT_LT(zavlen_now() - t0, 4000);

  // Nothing printed is a refusal; something else than an answer is not one.
  standin quiet("cat >/dev/null\n"), odd("cat >/dev/null; echo '[1]'\n"), fine("cat >/dev/null; echo '{\"a\":7,\"b\":null}'\n");
  EXPECT_EQ(measureWith({{"a", "1.2.3.5", 443}}, 0, &err, nullptr, quiet.path), ZAVLEN_ERR_REFUSED);
  EXPECT_EQ(measureWith({{"a", "1.2.3.5", 443}}, 0, &err, nullptr, odd.path), ZAVLEN_ERR_GONE);
  zavlen_results* r = nullptr;
  ASSERT_EQ(measureWith({{"b", "1.2.3.5", 443}, {"a", "1.2.3.6", 443}, {"c", "1.2.3.7", 443}}, 0, &err, nullptr,
                        fine.path, &r),
            ZAVLEN_OK)
      << err.text;
  ASSERT_EQ(zavlen_results_count(r), 3u);
  EXPECT_STREQ(zavlen_results_at(r, 0)->id, "b");
  EXPECT_EQ(zavlen_results_at(r, 0)->measured, ZAVLEN_NOT_MEASURED);
  EXPECT_EQ(zavlen_results_at(r, 1)->measured, ZAVLEN_MEASURED);
  EXPECT_EQ(zavlen_results_at(r, 1)->ms, 7);
  EXPECT_EQ(zavlen_results_at(r, 2)->measured, ZAVLEN_NOT_ADMITTED);
  EXPECT_EQ(zavlen_results_at(r, 3), nullptr);
  zavlen_results_free(r);

  // What the slow ones started was killed with them.
  standin waits("sleep 3\n");
  EXPECT_EQ(zavlen_probe_route(waits.path.c_str(), nullptr, in(4000), &index, &err), ZAVLEN_ERR_GONE);
  EXPECT_NE(::access(mark.c_str(), F_OK), 0);
}

TEST(ClientProbe, RouteAndMeasureInTheLab) {
  const std::string why = zlab::unavailable();
  if (!why.empty()) GTEST_SKIP() << "network namespace tests skipped: " << why;
  zlab::lab l;
  zlab::makeLab(l);
  ASSERT_TRUE(l.Ready);
  zguard::fd a = zlab::listenIn(l.S, "8.8.4.4", 443);
  ASSERT_TRUE(a);
  const std::vector<const char*> wrap = {"/usr/sbin/ip", "netns", "exec", l.P.Name.c_str(), nullptr};
  zavlen_probe_options o;
  zavlen_probe_options_init(&o);
  o.wrapper = wrap.data();
  const std::string probe = zlab::probePath();
  std::int64_t index = -1;
  zavlen_error err{};
  ASSERT_EQ(zavlen_probe_route(probe.c_str(), &o, in(zavlen_limit_value(ZAVLEN_LIMIT_PROBE_WAIT_MS)), &index, &err),
            ZAVLEN_OK)
      << err.text;
  EXPECT_EQ(index, l.En0);
  const std::vector<zavlen_target> t = {{"open", "8.8.4.4", 443}, {"closed", "8.8.4.4", 81},
                                        {"private", "10.1.2.3", 443}, {"\xc3\xa9t\xc3\xa9", "8.8.4.4", 443}};
  zavlen_results* r = nullptr;
  ASSERT_EQ(zavlen_probe_measure(probe.c_str(), &o, index, t.data(), t.size(), 4,
                                 in(zavlen_limit_value(ZAVLEN_LIMIT_PROBE_WAIT_MS)), &r, &err),
            ZAVLEN_OK)
      << err.text;
  ASSERT_EQ(zavlen_results_count(r), 4u);
  EXPECT_EQ(zavlen_results_at(r, 0)->measured, ZAVLEN_MEASURED);
  EXPECT_GE(zavlen_results_at(r, 0)->ms, 0);
  EXPECT_LT(zavlen_results_at(r, 0)->ms, 1000);
  EXPECT_EQ(zavlen_results_at(r, 1)->measured, ZAVLEN_NOT_MEASURED);
  EXPECT_EQ(zavlen_results_at(r, 2)->measured, ZAVLEN_NOT_MEASURED);
  EXPECT_EQ(zavlen_results_at(r, 3)->measured, ZAVLEN_MEASURED);  // a UTF-8 id comes back as it went
  EXPECT_STREQ(zavlen_results_at(r, 3)->id, "\xc3\xa9t\xc3\xa9");
  zavlen_results_free(r);
}

}  // namespace
