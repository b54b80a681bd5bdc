/*
 * Builds small networks out of Linux network namespaces, runs the probe in them as a child process
 * and reports what it printed, used and sent. A test makes the namespaces, joins them with
 * makeLab, opens listeners and a capture, calls runProbe with a request text, and afterwards reads
 * the capture and the results. Setup goes through shell commands, and failure shows as an empty
 * Name, an empty descriptor, false or Ready left unset, so callers have to look before they go on.
 * Sockets are opened inside a namespace but used from the test's own threads.
 */
#include "lab.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "io.h"
#include "json.h"
#include "sync.h"

namespace zlab {

// Returns what the command printed and drops its exit status; a shell that could not be started
// looks like a command without output. Callers that need the status go through sh.
std::string commandOutput(const std::string& cmd) {
  std::string out;
  // The lab's own fixed commands (ip, rm) with names it made itself; they
  // need the shell for redirections and the exit status.
  FILE* p = ::popen(cmd.c_str(), "re");  // NOLINT(cert-env33-c)
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The shell prints the status as the last line, and only the final five bytes are compared:
// "rc=0\n" passes, while "rc=10\n" ends in "c=10\n" and fails. Error output is folded in so that
// it can be shown on failure.
bool sh(const std::string& cmd) {
  std::string out = commandOutput(cmd + " 2>&1; echo \"rc=$?\"");
  if (out.size() >= 5 && out.compare(out.size() - 5, 5, "rc=0\n") == 0) return true;
  (void)std::fprintf(stderr, "lab command failed: %s\n%s", cmd.c_str(), out.c_str());
  return false;
}

namespace {
// Atomic, so that namespaces made from several threads get different numbers. The process id in
// the name keeps test programs that run side by side apart.
std::atomic<int> serial{0};

std::string freshName() {
  return "zvp-" + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1));
}
}  // namespace

// Returns the reason why no lab can be made, or an empty string when one can. Root alone does not
// settle it, as a container may still refuse, so a namespace is made and deleted as a trial.
std::string unavailable() {
  if (::geteuid() != 0) return "needs root to make network namespaces";
  std::string name = freshName();
  if (!sh("ip netns add " + name)) return "cannot make network namespaces (ip netns add failed)";
  sh("ip netns del " + name);
  return "";
}

// An empty Name marks a namespace that could not be set up; the destructor and makeLab check for
// it. Loopback starts down in a new namespace and is needed for the addresses makeLab puts there.
netns::netns() : Name(freshName()) {
  if (!sh("ip netns add " + Name) || !ip("link set lo up")) Name.clear();
}

netns::~netns() {
  // Without this check an empty name would turn the second command into the removal of /etc/netns
  // itself, with the files of other namespaces.
  if (Name.empty()) return;
  sh("ip netns del " + Name);
  sh("rm -rf /etc/netns/" + Name);
}

bool netns::ip(const std::string& args) const { return sh("ip -n " + Name + " " + args); }

// Writes a file that programs started with `ip netns exec` in this namespace see under /etc. The
// name may contain directories: for "a/b/c" first a and then a/b is made. Directories that already
// exist make mkdir fail, which does no harm.
void netns::etcFile(const std::string& name, const std::string& content) const {
  std::string dir = "/etc/netns/" + Name;
  ::mkdir("/etc/netns", 0755);
  ::mkdir(dir.c_str(), 0755);
  // A file in a directory: the directory first.
  for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
    ::mkdir((dir + "/" + name.substr(0, slash)).c_str(), 0755);
  FILE* f = std::fopen((dir + "/" + name).c_str(), "we");
  if (f == nullptr) return;
  // A short write shows in the test that reads the file in the namespace.
  (void)std::fwrite(content.data(), 1, content.size(), f);
  (void)std::fclose(f);
}

// Needs ZAVLEN_LAB_IFDNS_DIR to lie under /etc, because the prefix "/etc/" is cut off by its
// length to get the path below /etc/netns/NAME.
void netns::resolverFile(const std::string& dev, const std::string& content) const {
  // `ip netns exec` mounts /etc/netns/NAME/X over /etc/X only where /etc/X
  // exists: the directory stays on the host, empty, for every lab.
  const std::string dir = ZAVLEN_LAB_IFDNS_DIR;
  ::mkdir(dir.c_str(), 0755);
  etcFile(dir.substr(std::string("/etc/").size()) + "/" + dev, content);
}

void netns::removeResolverFile(const std::string& dev) const {
  const std::string dir = ZAVLEN_LAB_IFDNS_DIR;
  ::unlink(("/etc/netns/" + Name + "/" + dir.substr(std::string("/etc/").size()) + "/" + dev).c_str());
}

// With -o the line starts with the index, as in "2: en0@if3: ...", and strtol stops at the colon.
// A missing device gives no output and so 0, which no interface has.
int ifIndex(const netns& ns, const std::string& dev) {
  std::string out = commandOutput("ip -n " + ns.Name + " -o link show dev " + dev + " 2>/dev/null");
  return static_cast<int>(std::strtol(out.c_str(), nullptr, 10));
}

zguard::fd socketIn(const netns& ns, int domain, int type, int protocol) {
  // Joining a network namespace changes only the calling thread; the socket
  // belongs to the namespace it was made in.
  int result = -1;
  // The thread ends after this one socket, so the caller's thread never leaves its own namespace.
  // Result stays -1 when the namespace cannot be opened or joined.
  std::thread t([&] {
    zguard::fd nsfd(::open(("/run/netns/" + ns.Name).c_str(), O_RDONLY | O_CLOEXEC));
    if (!nsfd || ::setns(nsfd.N, CLONE_NEWNET) != 0) return;
    result = ::socket(domain, type | SOCK_CLOEXEC, protocol);
  });
  // The join comes before result is read, and it keeps the references the thread holds valid.
  t.join();
  return zguard::fd(result);
}

namespace {
sockaddr_in v4(const std::string& addr, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  return sa;
}
}  // namespace

// The socket does not block, which drainAccepts relies on. With the long backlog the kernel
// completes connections by itself, so a probe can connect although nobody accepts.
zguard::fd listenIn(const netns& ns, const std::string& addr, std::uint16_t port) {
  zguard::fd s = socketIn(ns, AF_INET, SOCK_STREAM | SOCK_NONBLOCK);
  int on = 1;
  ::setsockopt(s.N, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa = v4(addr, port);
  if (!s || ::bind(s.N, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(s.N, 4096) != 0)
    return zguard::fd();
  return s;
}

// A bound UDP socket that is not read here: datagrams to it get no reply and no "port unreachable"
// either, so the sender meets silence. The caller has to keep the descriptor, since closing it
// brings the ICMP errors back.
zguard::fd swallowIn(const netns& ns, const std::string& addr, std::uint16_t port) {
  zguard::fd s = socketIn(ns, AF_INET, SOCK_DGRAM);
  sockaddr_in sa = v4(addr, port);
  if (!s || ::bind(s.N, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return zguard::fd();
  return s;
}

// Counts and closes the connections waiting on a listener. The listener must be non-blocking,
// otherwise the last accept4 would wait for ever; the flag passed here concerns the accepted
// sockets.
int drainAccepts(int listener) {
  int n = 0;
  for (;;) {
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) return n;
    ::close(c);
    ++n;
  }
}

// Packets queue up from the moment the socket exists, so it has to be made before the traffic it
// should show.
capture captureOutgoing(const netns& ns) {
  // Cooked packets of every protocol on every interface; the network
  // header comes first.
  return capture{socketIn(ns, AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK, htons(ETH_P_ALL))};
}

// Empties the capture's queue and sums up what left the namespace. A second call sees just what
// was sent since the first.
sent collect(capture& c) {
  sent s;
  unsigned char buf[2048];
  for (;;) {
    sockaddr_ll from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(c.Fd.N, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return s;
    // The socket also shows arriving packets; those are skipped, as is everything but IPv4.
    if (from.sll_pkttype != PACKET_OUTGOING || ntohs(from.sll_protocol) != ETH_P_IP) continue;
    if (static_cast<size_t>(n) < sizeof(iphdr)) continue;
    const auto* ip = reinterpret_cast<const iphdr*>(buf);
    // The header length counts 32-bit words: 5 means 20 bytes. It is read from the packet because
    // options can make the header longer.
    size_t hl = static_cast<size_t>(ip->ihl) * 4;
    if (ip->protocol == IPPROTO_TCP && static_cast<size_t>(n) >= hl + sizeof(tcphdr)) {
      const auto* tcp = reinterpret_cast<const tcphdr*>(buf + hl);
      // SYN without ACK is the opening of a connection; a listener's own reply carries both flags.
      if (tcp->syn && !tcp->ack) {
        char a[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &ip->daddr, a, sizeof a);
        const std::string target = std::string(a) + ":" + std::to_string(ntohs(tcp->dest));
        s.SynAttempts.insert(std::to_string(ntohs(tcp->source)) + ">" + target);
        s.SynTargets.insert(target);
      }
    } else if (ip->protocol == IPPROTO_UDP && static_cast<size_t>(n) >= hl + sizeof(udphdr)) {
      const auto* udp = reinterpret_cast<const udphdr*>(buf + hl);
      if (ntohs(udp->dest) == 53) ++s.DnsQueries;
    }
  }
}

std::string probePath() { return ZAVLEN_PROBE_PATH; }

namespace {

// Threads and open descriptors of a running process.
void sampleProcess(pid_t pid, outcome& o) {
  // Both peaks only ever rise. A process that is already gone fails to open here and leaves them
  // as they are.
  std::string base = "/proc/" + std::to_string(pid);
  zguard::fd st(::open((base + "/status").c_str(), O_RDONLY | O_CLOEXEC));
  if (st) {
    char buf[4096];
    // One byte stays free for the terminating zero that strstr needs.
    ssize_t n = ::read(st.N, buf, sizeof buf - 1);
    if (n > 0) {
      buf[n] = '\0';
      // The newline in the pattern ties it to the start of a line, and t + 9 skips exactly those
      // nine characters.
      if (const char* t = std::strstr(buf, "\nThreads:"))
        o.PeakThreads = std::max(o.PeakThreads, static_cast<int>(std::strtol(t + 9, nullptr, 10)));
    }
  }
  if (DIR* d = ::opendir((base + "/fd").c_str())) {
    int n = 0;
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    o.PeakFds = std::max(o.PeakFds, n);
  }
}

}  // namespace

// Runs the probe once: starts it with three pipes, hands over the input, reads both outputs until
// they close, then collects its status and resource use. If a pipe or the start fails, the outcome
// comes back as it was made. With watch set, a second thread samples the process meanwhile, so a
// peak shorter than the sampling period can be missed.
outcome runProbe(const netns* ns, const std::vector<std::string>& args, const std::string& input,
                 const std::vector<std::string>& env, bool watch, const std::vector<std::string>& prefix) {
  outcome o;
  (void)::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> argv;
  // `ip netns exec` replaces itself with the command it runs, so the process id from the spawn
  // stays valid for what follows. The prefix goes between ip and the probe.
  if (ns != nullptr) argv = {"/usr/sbin/ip", "netns", "exec", ns->Name};
  argv.insert(argv.end(), prefix.begin(), prefix.end());
  argv.push_back(probePath());
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  // These pointers lead into argv's strings, so argv must not change from here until the spawn.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> envStrings(env);
  std::vector<char*> cenv;
  // The caller's variables are added after the inherited ones and do not replace them; a name set
  // in both is passed twice.
  for (char** e = environ; *e != nullptr; ++e) cenv.push_back(*e);
  for (auto& e : envStrings) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  int in[2], out[2], err[2];
  // Close-on-exec keeps the pipe ends out of the child except for the copies that dup2 makes on 0,
  // 1 and 2. If the probe inherited the write end of its own input, it would never see that input
  // end.
  if (::pipe2(in, O_CLOEXEC) != 0) return o;
  if (::pipe2(out, O_CLOEXEC) != 0) return o;
  if (::pipe2(err, O_CLOEXEC) != 0) return o;
  // The parent's ends close by themselves on every return below. The child's ends are closed by
  // hand right after the spawn; while the parent held the write ends of out and err, the reading
  // loop would not come to an end.
  zguard::fd inW(in[1]), outR(out[0]), errR(err[0]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  auto start = clock::now();
  pid_t pid = -1;
  // There is no search along PATH, so the first word of the command has to be a full path.
  int rc = ::posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) return o;
  // The probe reads all its input before it writes anything.
  (void)zio::writeAll(inW.N, input);
  // Closing the pipe is the end of input the probe waits for.
  inW.reset();
  // Samples every millisecond (a sampling period, not a wait for anything)
  // while the probe runs, until its output closes.
  const zsync::latch ended = zsync::makeLatch();
  std::thread sampler;
  if (watch) {
    // The thread writes the two peaks while this one writes Out and Err, so they share o without a
    // lock. The wait yields 0 once ended is given and -1 at each deadline, which takes the next
    // sample.
    sampler = std::thread([&] {
      do {
        sampleProcess(pid, o);
      } while (zsync::waitFirst({zsync::onLatch(ended)}, zsync::clock::now() + std::chrono::milliseconds(1)) != 0);
    });
  }
  pollfd p[2] = {{outR.N, POLLIN, 0}, {errR.N, POLLIN, 0}};
  std::string* dst[2] = {&o.Out, &o.Err};
  int open = 2;
  // Both outputs are read as they come: reading one to its end first could leave the probe stuck
  // on a full pipe of the other. A finished output gets the descriptor -1, which poll skips.
  while (open > 0) {
    if (zio::waitUntil(p, 2, std::nullopt) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      char buf[65536];
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        dst[i]->append(buf, static_cast<size_t>(n));
      } else {
        p[i].fd = -1;
        --open;
      }
    }
  }
  if (watch) {
    // The sampler stops before wait4 collects the process. Until then the process id cannot pass
    // to another process, so no sample reads a stranger's data.
    zsync::give(ended);
    sampler.join();
  }
  int status = 0;
  rusage use{};
  (void)zio::uninterrupted([&] { return ::wait4(pid, &status, 0, &use); });
  // The raw wait status, to be taken apart with WIFEXITED and its kin.
  o.Status = status;
  o.MaxRSSKiB = use.ru_maxrss;
  // Measured from before the spawn to after the exit, so it includes the time ip takes to enter
  // the namespace.
  o.Seconds = std::chrono::duration<double>(clock::now() - start).count();
  return o;
}

void makeLab(lab& l, bool defaultRoute) {
  if (l.P.Name.empty() || l.S.Name.empty()) return;
  bool ok = l.P.ip("link add en0 type veth peer name s0 netns " + l.S.Name) &&
            l.P.ip("addr add 1.2.3.10/24 dev en0") && l.P.ip("link set en0 up") &&
            l.S.ip("addr add 1.2.3.4/24 dev s0") && l.S.ip("link set s0 up") &&
            l.S.ip("addr add 8.8.4.4/32 dev lo") && l.S.ip("addr add 9.9.9.9/32 dev lo") &&
            (!defaultRoute || l.P.ip("route add default via 1.2.3.4 dev en0"));
  l.En0 = ifIndex(l.P, "en0");
  l.Ready = ok && l.En0 > 0;
}

// Gives P a tunnel that wins the default route: metric 10 on utun3 against 100 on en0. The lab has
// to be made without a default route, since the one from makeLab has metric 0 and would win over
// both.
bool tunnelDefault(const lab& l) {
  return l.P.ip("tuntap add dev utun3 mode tun") && l.P.ip("addr add 10.200.0.1 peer 10.200.0.2 dev utun3") &&
         l.P.ip("link set utun3 up") && l.P.ip("route add default dev utun3 metric 10") &&
         l.P.ip("route add default via 1.2.3.4 dev en0 metric 100");
}

// Drops IPv4 packets on dev by chance, separately for each direction. 2.5 percent becomes 250, and
// a packet is dropped when a random number from 0 to 9999 lies below that.
bool dropOnTheWay(const netns& ns, const std::string& dev, double inPercent, double outPercent) {
  // In hundredths of a percent, at random per packet.
  auto below = [](double percent) { return std::to_string(std::lround(percent * 100)); };
  std::string rules = "add table ip zlabloss; "
                      "add chain ip zlabloss arriving { type filter hook prerouting priority -300; }; "
                      "add chain ip zlabloss leaving { type filter hook postrouting priority 300; }; "
                      "add rule ip zlabloss arriving iifname \"" + dev + "\" numgen random mod 10000 < " +
                      below(inPercent) + " drop; "
                      "add rule ip zlabloss leaving oifname \"" + dev + "\" numgen random mod 10000 < " +
                      below(outPercent) + " drop";
  return sh("ip netns exec " + ns.Name + " nft '" + rules + "'");
}

bool dropEveryOtherSyn(const netns& ns, const std::string& dev) {
  // By connection (its source port), not by packet: a SYN that the kernel
  // sends again on the same socket (as it does when the probe wakes late
  // at its SYN's timeout) shares its connection's fate, so that a late
  // wake-up cannot shift which fresh SYNs get through.
  const std::string syn = "iifname \"" + dev + "\" tcp flags & (syn | ack) == syn ";
  // The order of the rules matters: known ports are settled by the two sets first, so the counter
  // moves on only for a new port. The first new connection is dropped, the second passes, the
  // third is dropped, and so on; a port is forgotten after 60 s.
  std::string rules = "add table ip zlabsyn; "
                      "add set ip zlabsyn dropped { type inet_service; flags dynamic,timeout; timeout 60s; }; "
                      "add set ip zlabsyn passed { type inet_service; flags dynamic,timeout; timeout 60s; }; "
                      "add chain ip zlabsyn arriving { type filter hook prerouting priority -300; }; "
                      "add rule ip zlabsyn arriving " + syn + "tcp sport @dropped drop; "
                      "add rule ip zlabsyn arriving " + syn + "tcp sport @passed accept; "
                      "add rule ip zlabsyn arriving " + syn + "numgen inc mod 2 == 0 add @dropped { tcp sport } drop; "
                      "add rule ip zlabsyn arriving " + syn + "add @passed { tcp sport }";
  return sh("ip netns exec " + ns.Name + " nft '" + rules + "'");
}

// Writes the probe's input as one JSON object, for example
// {"index":1,"targets":[{"id":"a","host":"h","port":443}]}. A negative workers leaves that field
// out, while 0 is written.
std::string requestText(std::int64_t index, const std::vector<target>& targets, std::int64_t workers) {
  std::string out = "{\"index\":";
  zjson::writeInt(out, index);
  if (workers >= 0) {
    out += ",\"workers\":";
    zjson::writeInt(out, workers);
  }
  out += ",\"targets\":[";
  for (size_t i = 0; i < targets.size(); ++i) {
    if (i != 0) out += ",";
    out += "{\"id\":";
    zjson::writeString(out, targets[i].ID);
    out += ",\"host\":";
    zjson::writeString(out, targets[i].Host);
    out += ",\"port\":";
    zjson::writeInt(out, targets[i].Port);
    out += "}";
  }
  out += "]}";
  return out;
}

}  // namespace zlab

namespace zlab {

// Reads the probe's output strictly: one flat object on one line, string keys, integers or null as
// values, no blanks, a newline at the end. Whatever departs from that and is noticed gives
// nullopt. Pairs are kept in the order they came, and a repeated key stays repeated, so a test can
// see both.
std::optional<results> parseResults(const std::string& text) {
  if (text.size() < 3 || text.back() != '\n' || text[0] != '{') return std::nullopt;
  // The view still ends with the closing brace here: {"a":5}\n has 8 bytes and the view covers 6
  // of them. The next two steps check the brace and drop it.
  std::string_view body(text.data() + 1, text.size() - 2);  // without { and }\n
  if (body.empty() || body.back() != '}') return std::nullopt;
  body.remove_suffix(1);
  results r;
  size_t i = 0;
  while (i < body.size()) {
    if (body[i] != '"') return std::nullopt;
    size_t j = i + 1;
    while (j < body.size() && body[j] != '"') j += body[j] == '\\' ? 2 : 1;
    // A step over a backslash moves by two and can pass the end, hence the comparison with >=
    // instead of ==.
    if (j >= body.size()) return std::nullopt;
    std::string key;
    if (!zjson::decode(body.substr(i, j + 1 - i), key)) return std::nullopt;
    if (j + 1 >= body.size() || body[j + 1] != ':') return std::nullopt;
    // The next comma ends the value, which works because neither an integer nor null contains one.
    size_t k = body.find(',', j + 2);
    std::string_view value = body.substr(j + 2, k == std::string_view::npos ? k : k - j - 2);
    if (value == "null") {
      r.emplace_back(key, std::nullopt);
    } else {
      std::int64_t v = 0;
      // The check of the characters comes on top of the decoding, so that spellings such as 1e3 or
      // a blank beside the number are refused in either case.
      if (!zjson::decode(value, v) || value.find_first_not_of("-0123456789") != std::string_view::npos)
        return std::nullopt;
      r.emplace_back(key, v);
    }
    if (k == std::string_view::npos) break;
    i = k + 1;
  }
  return r;
}

}  // namespace zlab
