// The probe's one line in the system log for a refused request, end to
// end: the tests' probe sends it to the socket "zavlen-log" in its working
// directory, which the test binds. An accepted request, whatever its
// targets give, writes no line at all.
#include <gtest/gtest.h>
#include <syslog.h>

#include "support.h"

namespace {

using namespace std::chrono_literals;

struct outcome {
  std::vector<ztest::logLine> lines;
  std::string out;
  pid_t pid = -1;
};

// Stands for a standard input that cannot be read: the directory itself.
const std::string unreadable = "<unreadable>";

// Runs the tests' probe with `args`, its standard input from `input`.
outcome runProbe(const ztest::tempDir& d, const ztest::logSocket& log, const std::vector<std::string>& args,
                 const std::string& input) {
  ztest::writeFile(d.Path + "/request", input);
  std::string cmd = "exec \"$0\"";
  for (std::size_t i = 0; i < args.size(); ++i) cmd += " \"$" + std::to_string(i + 1) + "\"";
  cmd += input == unreadable ? " < ." : " < request";
  std::vector<std::string> argv = {"/bin/sh", "-c", cmd, ztest::testProbe()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = ztest::spawnProcess(argv, {}, d.Path, d.Path);
  outcome o;
  o.pid = p.Pid;
  EXPECT_TRUE(ztest::waitExit(p, 20s));
  EXPECT_TRUE(p.Status && WIFEXITED(*p.Status) && WEXITSTATUS(*p.Status) == 0);
  EXPECT_EQ(ztest::readFile(p.ErrPath), "");
  o.out = ztest::readFile(p.OutPath);
  o.lines = ztest::takeLog(log);
  return o;
}

TEST(ProbeLog, EachRefusedRequestGivesOneLineWithItsReason) {
  ztest::tempDir d;
  auto log = ztest::bindLog(d.Path);
  std::string many = "{\"targets\":[";
  for (int i = 0; i < 501; ++i) many += std::string(i != 0 ? "," : "") + "null";
  many += "]}";
  struct row {
    std::vector<std::string> args;
    std::string input;
    std::string word;  // empty: accepted, no line
  } rows[] = {
      {{"measure"}, R"({"index":0,"targets":[{"id":"a","host":"secret-host.invalid","port":443}]})", ""},
      {{}, "", "command"},
      {{"Measure"}, "", "command"},
      {{"measure", "extra"}, "", "command"},
      {{"measure"}, unreadable, "request-read"},
      {{"measure"}, std::string(262145, ' '), "request-size"},
      {{"measure"}, R"({"index":0,"targets":[)", "request-json"},
      {{"measure"}, "", "request-json"},
      {{"measure"}, R"({"index":"0"})", "request-type"},
      {{"measure"}, R"({"targets":[{"id":"a","host":"secret-host.invalid","port":"443"}]})", "request-type"},
      {{"measure"}, R"({"targets":[{"id":"a","port":9223372036854775808}]})", "request-number"},
      {{"measure"}, R"({"index":1.5})", "request-number"},
      {{"measure"}, many, "targets-count"},
      {{"measure"}, R"({"workers":0})", "workers-range"},
      {{"measure"}, R"({"workers":65})", "workers-range"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.word.empty() ? "accepted" : r.word);
    auto o = runProbe(d, log, r.args, r.input);
    if (r.word.empty()) {
      EXPECT_EQ(o.out, "{\"a\":null}\n");
      EXPECT_TRUE(o.lines.empty()) << o.lines.front().Raw;
      continue;
    }
    EXPECT_EQ(o.out, "");
    ASSERT_EQ(o.lines.size(), 1u);
    const auto& l = o.lines.front();
    EXPECT_EQ(l.Ident, "zavlen-probe") << l.Raw;
    EXPECT_EQ(l.Pid, o.pid) << l.Raw;
    EXPECT_EQ(l.Priority, LOG_USER | LOG_NOTICE) << l.Raw;
    EXPECT_EQ(l.Text, "request refused reason=" + r.word);
    // Nothing of the request is in it.
    EXPECT_EQ(l.Raw.find("secret"), std::string::npos) << l.Raw;
  }
}

}  // namespace
