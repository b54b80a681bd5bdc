// An arbitrary byte stream from the controlling application, fed to the
// profile loop in process: a real socket pair, the real line reader, and a
// runner that records its calls. Checked: no run starts for a line whose
// digest is not allowed or that the acceptance rules refuse, at most one run
// exists at a time, and the loop writes nothing but "idle" lines.
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "control.h"
#include "digest.h"
#include "guard.h"
#include "io.h"
#include "lines.h"
#include "profile.h"

namespace {

// Profiles the corpus builds on; the list allows all of them.
const std::string profiles[] = {
    R"({"inbounds":[{"protocol":"tun"}],"log":{"access":"none"},"outbounds":[{}]})",
    R"({"inbounds":[{"protocol":"tun"}],"log":{"access":"none"},"outbounds":[]})",
    R"({"Inbounds":[{"Protocol":"tun"}],"LOG":{"access":"none","error":""},"outbounds":[null]})",
    "stop",
};

std::string allowedList() {
  std::string s = "[";
  for (const auto& p : profiles) {
    if (s.size() > 1) s += ",";
    s += "\"" + zdigest::digest(p) + "\"";
  }
  return s + "]";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string list = allowedList();
  static const broker::allowedSet allowed = *broker::allowedProfiles(list);
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  zguard::fd loopEnd(sv[0]), controller(sv[1]);

  // The first byte decides whether runs end by themselves.
  bool selfEnding = size > 0 && (data[0] & 1) != 0;
  std::atomic<int> active{0};
  broker::profileRunner runner = [&](const zsync::latch& stop, const std::string& profile) {
    if (allowed.count(zdigest::digest(profile)) == 0 || !broker::acceptable(profile)) std::abort();
    if (active.fetch_add(1) != 0) std::abort();
    if (!selfEnding) zsync::await(stop);
    active.fetch_sub(1);
  };

  std::thread feeder([&] {
    zio::writeAll(controller.N, std::string_view(reinterpret_cast<const char*>(data), size));
    ::shutdown(controller.N, SHUT_WR);
  });
  std::string written;
  std::thread collector([&] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(controller.N, buf, sizeof buf, 0);
      if (n <= 0) break;
      written.append(buf, static_cast<std::size_t>(n));
    }
  });
  zlines::reader reader = zlines::makeReader(loopEnd.N, 1 << 17);
  broker::serveProfiles(loopEnd.N, reader, list, runner);
  feeder.join();
  collector.join();
  for (std::size_t i = 0; i < written.size(); i += 5)
    if (written.compare(i, 5, "idle\n") != 0) std::abort();
  if (written.size() % 5 != 0) std::abort();
  return 0;
}
