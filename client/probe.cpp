// The probe's two commands from typed inputs: the request built from
// checked targets, the probe run with its input fed and its answer read
// within a bound and a deadline, and the answer read into typed results.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "child.h"
#include "deadline.h"
#include "failure.h"
#include "guard.h"
#include "io.h"
#include "json.h"
#include "bounds.h"
#include "cloexec.h"
#include "process.h"
#include "text.h"
#include "zavlen/client.h"

using zclient::fail;
using steady = zio::clock;

// Runs a probe program as a short-lived child, once per call, and turns what it prints into typed
// results. Both exported commands go through runProbe, which feeds the request over a socket pair,
// reads the reply from a pipe and leaves the child collected. The measure path checks its inputs
// and builds the JSON before anything is started, then matches the reply to the targets by id.
// Exceptions stop at the two exported commands, which turn them into a status.
struct zavlen_results {
  std::vector<std::string> Ids;
  // Each row's id points into a string of Ids, so Ids must not change once rows exist.
  std::vector<zavlen_measurement> Rows;
};

namespace {

struct routeAnswer {
  // Starts at -1 so that an answer which sets no index still fails the caller's test for a
  // negative one.
  std::int64_t Index = -1;
};
constexpr auto fields(const routeAnswer*) { return std::array{zjson::member<&routeAnswer::Index>("index")}; }

// The current flags are read first and O_NONBLOCK is added to them, because F_SETFL replaces the
// whole set.
bool setNonBlocking(int fd) {
  const int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

// Runs the probe with `input` and reads its answer into `out`.
zavlen_status runProbe(const char* path, const zavlen_probe_options* options, const char* command,
                       const std::string& input, std::int64_t deadline, std::string& out, zavlen_error* err) {
  if (path == nullptr || path[0] != '/') return fail(err, ZAVLEN_ERR_INPUT, 0, "the probe is started by its absolute path");
  // Options whose size is smaller than this struct are ignored as a whole: no cancel descriptor
  // and no wrapper.
  const int cancel = options != nullptr && options->size >= sizeof(zavlen_probe_options) ? options->cancel_fd : -1;
  zclient::childSetup c;
  // The wrapper's words come first, so the wrapper is what gets run and the probe is its argument:
  // {"/usr/bin/env", "-i"} gives "/usr/bin/env -i <path> measure".
  if (options != nullptr && options->size >= sizeof(zavlen_probe_options) && options->wrapper != nullptr)
    for (std::size_t i = 0; options->wrapper[i] != nullptr; ++i) c.Argv.emplace_back(options->wrapper[i]);
  c.Argv.emplace_back(path);
  c.Argv.emplace_back(command);
  c.Env = {std::string(zclient::brokerPath)};  // the probe reads none; nothing of ours reaches it
  int in[2], outp[2];
  if (!zcloexec::makeSocketPair(in)) return fail(err, ZAVLEN_ERR_SYSTEM, errno, "cannot make the probe's input: %s", std::strerror(errno));
  // The guards own both ends from here, so each later return closes them.
  zguard::fd inOurs(in[0]), inTheirs(in[1]);
  // A write to a reader that has gone fails rather than raising SIGPIPE.
  zcloexec::noSigpipe(in[0]);
  zcloexec::noSigpipe(in[1]);
  if (!zcloexec::makePipe(outp)) return fail(err, ZAVLEN_ERR_SYSTEM, errno, "cannot make the probe's output: %s", std::strerror(errno));
  zguard::fd outOurs(outp[0]), outTheirs(outp[1]);
  // Only our ends become non-blocking. The flag belongs to one end's open file description, so the
  // child still sees ordinary blocking input and output.
  if (!setNonBlocking(inOurs.N) || !setNonBlocking(outOurs.N))
    return fail(err, ZAVLEN_ERR_SYSTEM, errno, "cannot prepare the probe's pipes: %s", std::strerror(errno));
  c.In = inTheirs.N;
  c.Out = outTheirs.N;
  const auto pid = zclient::startChild(c);
  if (!pid) return fail(err, ZAVLEN_ERR_SYSTEM, errno, "cannot run %s: %s", c.Argv[0].c_str(), std::strerror(errno));
  // Our copies of the child's ends have to go: with outTheirs open the read would never see the
  // end of the output, and with inTheirs open a write to a dead probe would not fail.
  inTheirs.reset();
  outTheirs.reset();
  // Whatever way this ends, the probe's group is killed before the probe is
  // collected (until then the group's number is the probe's own), so that
  // nothing it started is left running.
  bool collected = false;
  zguard::defer end([&] {
    if (!collected) zclient::killAndCollect(*pid);
  });
  // Made after the guard above, so that a failure here also ends the child that is already
  // running.
  zguard::fd ended = zproc::exitNotifier(*pid);
  if (!ended) return fail(err, ZAVLEN_ERR_SYSTEM, errno, "cannot watch the probe's end: %s", std::strerror(errno));
  const auto until = zclient::deadlineOf(deadline);
  auto timedOut = [&] { return until && steady::now() >= *until; };
  auto cancelled = [&] {
    // A default time point serves as a deadline already past, so this looks once and does not
    // wait.
    pollfd p{cancel, POLLIN, 0};
    return cancel >= 0 && zio::waitUntil(&p, 1, steady::time_point{}) > 0;
  };
  // The request goes first: the probe reads all of it before it answers. A
  // probe that stops reading fails the write, which is no error here: its
  // answer (nothing) tells.
  if (!input.empty() && !zio::writeAll(inOurs.N, input, until.value_or(steady::time_point::max()), cancel)) {
    // writeAll only says that it failed, so the cause is looked up here, cancellation before
    // timeout. Neither being true means that the probe stopped reading, and the code goes on to
    // collect its output.
    if (cancelled()) return fail(err, ZAVLEN_ERR_CANCELLED, 0, "cancelled; the probe was ended");
    if (timedOut()) return fail(err, ZAVLEN_ERR_TIMEOUT, 0, "the probe took no input in time; it was ended");
  }
  // Closing our end is the probe's end of input. For a command with an empty request it is the
  // first thing the probe sees.
  inOurs.reset();
  const std::size_t bound = zclient::maxProbeOutput();
  char buf[zclient::receiveBytes];
  bool exited = false;
  // Drains the pipe until it would block. An empty result means "go on", whether the pipe is
  // merely empty or has ended; in the second case outOurs is closed, which the later checks test.
  auto readSome = [&]() -> std::optional<zavlen_status> {  // a status when the reading is over
    for (;;) {
      const ssize_t n = zio::uninterrupted([&] { return ::read(outOurs.N, buf, sizeof buf); });
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
      // A read error other than "would block" is treated like the end of the output.
      if (n <= 0) {
        outOurs.reset();
        return std::nullopt;
      }
      out.append(buf, static_cast<std::size_t>(n));
      // Tested after the append, so `out` can pass the bound by at most one buffer before the run
      // is given up.
      if (out.size() > bound)
        return fail(err, ZAVLEN_ERR_GONE, 0, "the probe printed more than %zu bytes; it was ended", bound);
    }
  };
  while (!exited) {
    // Rebuilt each round because readSome may have closed the pipe. The cancel entry is last so
    // that a count of 2 leaves it out, and its revents then stay 0.
    pollfd w[3] = {{ended.N, POLLIN, 0}, {outOurs.N, POLLIN, 0}, {cancel, POLLIN, 0}};
    const int n = zio::waitUntil(w, cancel >= 0 ? 3 : 2, until);
    if (n < 0) return fail(err, ZAVLEN_ERR_SYSTEM, errno, "cannot wait for the probe: %s", std::strerror(errno));
    if (n == 0) return fail(err, ZAVLEN_ERR_TIMEOUT, 0, "the probe gave no answer in time; it was ended");
    if (w[2].revents != 0) return fail(err, ZAVLEN_ERR_CANCELLED, 0, "cancelled; the probe was ended");
    if (w[1].revents != 0)
      if (auto st = readSome()) return *st;
    // The loop ends with the process, not with its output: a probe that closes its output and runs
    // on is waited for until the deadline.
    exited = w[0].revents != 0;
  }
  // What it wrote before its end; a process it left in its group may still
  // hold the pipe, so nothing more is awaited.
  if (outOurs)
    if (auto st = readSome()) return *st;
  (void)::kill(-*pid, SIGKILL);
  (void)zproc::collect(*pid);
  // Once collected, the pid may be given to another process, so the guard must no longer signal
  // it.
  collected = true;
  // The exit status is not looked at; callers judge the run by what was printed.
  return zclient::ok(err);
}

// The answer of `probe measure`: id -> milliseconds or null.
bool readAnswer(const std::string& text, std::map<std::string, std::optional<std::int64_t>>& out) {
  namespace d = zjson::detail;
  // The reader walks `text` in place, so the string must stay unchanged until parsing is over.
  d::reader r;
  r.P = text.data();
  r.End = text.data() + text.size();
  if (d::peek(r) != d::kind::object || !d::enter(r)) return false;
  bool first = true;
  std::string_view name;
  for (;;) {
    const d::step st = d::nextMember(r, first, name);
    if (st == d::step::done) break;
    if (st == d::step::fail) return false;
    std::string id(name);
    const d::kind k = d::peek(r);
    std::int64_t ms = 0;
    if (k == d::kind::null) {
      if (!d::readNull(r)) return false;
      // Null is stored as an entry without a value, which keeps it apart from an id that is
      // absent. If an id comes twice, the later value replaces the earlier one.
      out[id] = std::nullopt;
    } else if (k == d::kind::number && d::readInt(r, ms)) {
      out[id] = ms;
    } else {
      return false;
    }
  }
  // Anything left after the object makes the whole answer invalid.
  return d::atEnd(r);
}

// A colon is not accepted, so "host:443" and IPv6 literals are refused, as are names with
// non-ASCII bytes.
bool hostByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

// Everything is checked and the request is fully built before the child starts, so bad input costs
// no process. On failure *out stays null.
zavlen_status measure(const char* path, const zavlen_probe_options* options, int64_t index,
                      const zavlen_target* targets, size_t count, int workers, int64_t deadline, zavlen_results** out,
                      zavlen_error* err) {
  if (out == nullptr) return fail(err, ZAVLEN_ERR_INPUT, 0, "no place for the results");
  *out = nullptr;
  if (count < 1 || count > zclient::maxTargets() || targets == nullptr)
    return fail(err, ZAVLEN_ERR_INPUT, 0, "give 1 to %zu targets, not %zu", zclient::maxTargets(), count);
  if (index < 0 || index > 2147483647) return fail(err, ZAVLEN_ERR_INPUT, 0, "the interface index %lld is out of range", static_cast<long long>(index));
  if (workers != 0 && (workers < zclient::minWorkers() || workers > zclient::maxWorkers())) {
    return fail(err, ZAVLEN_ERR_INPUT, 0, "workers must be %lld to %lld (or 0: the default), not %d",
                zclient::minWorkers(), zclient::maxWorkers(), workers);
  }
  // The set holds views of the caller's strings, not copies, so the targets must not change during
  // the call.
  std::set<std::string_view> seen;
  // With index 4, workers 0 and one target the text becomes
  // {"index":4,"targets":[{"id":"a","host":"h","port":80}]}; zero workers leaves that member out.
  std::string req = "{\"index\":";
  zjson::writeInt(req, index);
  if (workers != 0) {
    req += ",\"workers\":";
    zjson::writeInt(req, workers);
  }
  req += ",\"targets\":[";
  for (size_t i = 0; i < count; ++i) {
    const zavlen_target& t = targets[i];
    // A null id or host becomes empty and is refused just below, so building a string from
    // targets[i].id later cannot meet a null.
    const std::string_view id = t.id != nullptr ? t.id : "", host = t.host != nullptr ? t.host : "";
    if (id.empty() || id.size() > zclient::maxIdBytes() || !zclient::validUtf8(id))
      return fail(err, ZAVLEN_ERR_INPUT, 0, "target %zu: the id must be 1 to %zu bytes of valid UTF-8", i + 1, zclient::maxIdBytes());
    // The answer is keyed by id, so two targets sharing one could not be told apart.
    if (!seen.insert(id).second) return fail(err, ZAVLEN_ERR_INPUT, 0, "target %zu: its id is given twice", i + 1);
    if (host.empty() || host.size() > 253) {
      return fail(err, ZAVLEN_ERR_INPUT, 0, "target %zu: the host must be 1 to 253 bytes", i + 1);
    }
    for (char ch : host) {
      if (!hostByte(ch)) {
        return fail(err, ZAVLEN_ERR_INPUT, 0,
                    "target %zu: the host holds a byte that no host name or address has (a port goes in port)", i + 1);
      }
    }
    if (t.port < 1 || t.port > 65535) return fail(err, ZAVLEN_ERR_INPUT, 0, "target %zu: the port %d is not 1 to 65535", i + 1, t.port);
    req += i == 0 ? "{\"id\":" : ",{\"id\":";
    zjson::writeString(req, id);
    req += ",\"host\":";
    zjson::writeString(req, host);
    req += ",\"port\":";
    zjson::writeInt(req, t.port);
    req += "}";
  }
  req += "]}";
  // Measured on the finished text, because JSON escaping can make the strings longer than they
  // were given.
  if (req.size() > zclient::maxRequestBytes())
    return fail(err, ZAVLEN_ERR_INPUT, 0, "the request is %zu bytes; the probe takes at most %zu", req.size(), zclient::maxRequestBytes());
  std::string answer;
  if (zavlen_status st = runProbe(path, options, "measure", req, deadline, answer, err); st != ZAVLEN_OK) return st;
  if (answer.empty()) return fail(err, ZAVLEN_ERR_REFUSED, 0, "the probe printed nothing: it rejected the request");
  std::map<std::string, std::optional<std::int64_t>> got;
  if (!readAnswer(answer, got)) return fail(err, ZAVLEN_ERR_GONE, 0, "the probe printed something that is not an answer");
  std::unique_ptr<zavlen_results> r(new zavlen_results);
  // All ids are in place before the first c_str() is taken. Growing the vector later would move
  // the strings, and short ones keep their characters inside the string object, so the rows'
  // pointers would dangle.
  r->Ids.reserve(count);
  for (size_t i = 0; i < count; ++i) r->Ids.emplace_back(targets[i].id);
  for (const std::string& id : r->Ids) {
    zavlen_measurement m{id.c_str(), ZAVLEN_NOT_ADMITTED, 0};
    // For the answer {"a":12,"b":null} and targets a, b and c: a is measured with 12 ms, b is not
    // measured, and c, which is absent, stays not admitted. Ids in the answer that were not asked
    // for are ignored.
    auto it = got.find(id);
    if (it != got.end()) {
      m.measured = it->second ? ZAVLEN_MEASURED : ZAVLEN_NOT_MEASURED;
      m.ms = it->second.value_or(0);
    }
    r->Rows.push_back(m);
  }
  *out = r.release();
  return zclient::ok(err);
}

}  // namespace

extern "C" {

void zavlen_probe_options_init(zavlen_probe_options* options) {
  if (options == nullptr) return;
  *options = zavlen_probe_options{};
  options->size = sizeof *options;
  // Zero is a valid descriptor, so "no cancel descriptor" has to be set explicitly.
  options->cancel_fd = -1;
}

zavlen_status zavlen_probe_route(const char* probe_path, const zavlen_probe_options* options, int64_t deadline,
                                 int64_t* index, zavlen_error* err) {
  if (index == nullptr) return fail(err, ZAVLEN_ERR_INPUT, 0, "no place for the index");
  try {
    std::string answer;
    if (zavlen_status st = runProbe(probe_path, options, "route", "", deadline, answer, err); st != ZAVLEN_OK)
      return st;
    routeAnswer a;
    // The caller's *index is written only after both tests pass.
    if (!zjson::decode(answer, a) || a.Index < 0)
      return fail(err, ZAVLEN_ERR_GONE, 0, "the probe printed something that is not a route answer");
    *index = a.Index;
    return zclient::ok(err);
  } catch (...) {
    return fail(err, ZAVLEN_ERR_MEMORY, 0, "out of memory");
  }
}

zavlen_status zavlen_probe_measure(const char* probe_path, const zavlen_probe_options* options, int64_t index,
                                   const zavlen_target* targets, size_t count, int workers, int64_t deadline,
                                   zavlen_results** out, zavlen_error* err) {
  try {
    return measure(probe_path, options, index, targets, count, workers, deadline, out, err);
  } catch (...) {
    return fail(err, ZAVLEN_ERR_MEMORY, 0, "out of memory");
  }
}

size_t zavlen_results_count(const zavlen_results* r) { return r != nullptr ? r->Rows.size() : 0; }

// The row and its id belong to the result set and are valid until it is freed; an index past the
// end gives null.
const zavlen_measurement* zavlen_results_at(const zavlen_results* r, size_t i) {
  return r != nullptr && i < r->Rows.size() ? &r->Rows[i] : nullptr;
}

void zavlen_results_free(zavlen_results* r) { delete r; }

}  // extern "C"
