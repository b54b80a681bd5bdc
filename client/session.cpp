// One broker session: the listener and the stranger-proof accept, the
// launch, the control channel's lines and states, and the close.
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "child.h"
#include "deadline.h"
#include "digest.h"
#include "failure.h"
#include "guard.h"
#include "io.h"
#include "bounds.h"
#include "cloexec.h"
#include "poller.h"
#include "process.h"
#include "text.h"
#include "ticket.h"
#include "zavlen/client.h"

using zclient::fail;
using steady = zio::clock;

namespace {

// A connection that has not shown the ticket digest yet.
struct peer {
  // Owned here, so erasing the entry from the queue also closes the connection.
  zguard::fd Sock;
  int Port = 0;
  // Set once at accept and not moved by arriving bytes, so sending slowly gains no time.
  steady::time_point Deadline;
  std::string Buffer;
};

}  // namespace

// State goes from WAITING to PROVED when the broker's event is returned, to IDLE when the list is
// sent, to RUNNING with a profile and to STOPPING with a stop; the broker's "idle" line leads back
// to IDLE. ENDED can follow any of them. Steps that come from the broker are taken in known() as
// the event is handed out, so the state does not run ahead of what the caller has seen.
struct zavlen_session {
  zavlen_state State = ZAVLEN_STATE_WAITING;
  int Cancel = -1;
  zclient::ticket Ticket;
  std::string Expected;  // line 1: the digest of the ticket's content
  std::string List, Commitment, PortText;
  // The listener, the peers, the channel and the exit notifier are registered with Poller, the one
  // descriptor the caller gets.
  zguard::fd Poller, Listener, Conn, ExitFd;
  std::deque<peer> Peers;  // oldest first
  std::size_t PeerLimit = zclient::maxPeers;
  std::deque<zavlen_event> Pending;  // decided, not yet returned
  std::string Buffer;                // read from the broker, not yet returned
  bool Closed = false;               // the channel's end was read
  // Unlike State, this survives the end of the session; the close needs it to choose how to ask
  // the broker to stop.
  bool Proved = false;
  pid_t Broker = -1;
  // Collected means the pid is no longer ours to signal or wait for. ExitPending means the exit is
  // known but held back until the buffered lines are handed out.
  bool Collected = false, ExitPending = false;
  int ExitStatus = 0;
};

namespace {

zavlen_event makeEvent(zavlen_event_kind kind) {
  zavlen_event ev{};
  ev.kind = kind;
  return ev;
}

// Cuts the text to fit and leaves room for the final NUL; text_len is the length after the cut.
void setText(zavlen_event& ev, std::string_view text) {
  ev.text_len = std::min(text.size(), sizeof ev.text - 1);
  std::memcpy(ev.text, text.data(), ev.text_len);
  ev.text[ev.text_len] = '\0';
}

void watch(zavlen_session* s, int fd) { (void)zclient::pollerAdd(s->Poller.N, fd); }
// Must come before the descriptor is closed: afterwards the number is invalid or may already name
// something else.
void unwatch(zavlen_session* s, int fd) { zclient::pollerRemove(s->Poller.N, fd); }

// The event is filled before the erase because the port is read from the entry. The erase shifts
// later positions and invalidates references to the peer, so callers must not touch theirs
// afterwards.
void dropPeer(zavlen_session* s, std::size_t i, std::string_view why, bool wrong = false) {
  zavlen_event ev = makeEvent(ZAVLEN_EVENT_STRANGER);
  ev.port = s->Peers[i].Port;
  ev.wrong = wrong ? 1 : 0;
  setText(ev, why);
  unwatch(s, s->Peers[i].Sock.N);
  s->Peers.erase(s->Peers.begin() + static_cast<std::ptrdiff_t>(i));
  s->Pending.push_back(ev);
}

// Closes the listener and every connection still waiting (reported first),
// removes the ticket (read once, before the broker connected) and queues `ev`.
void endConnectPhase(zavlen_session* s, const zavlen_event& ev) {
  // State remains WAITING until the queued event is handed out, so a missing listener is the
  // earlier sign that the connect phase is over.
  if (s->Listener) {
    unwatch(s, s->Listener.N);
    s->Listener.reset();
  }
  while (!s->Peers.empty()) dropPeer(s, 0, "had not shown the ticket digest when the connect phase ended");
  zclient::removeTicket(s->Ticket);
  // Queued last, so the caller hears of each dropped connection before the event that ended the
  // phase.
  s->Pending.push_back(ev);
}

// Reads what the peer sent, never more than line 1 can hold; true when it
// showed the ticket digest (it is then the broker's channel).
bool readPeer(zavlen_session* s, std::size_t i) {
  peer& p = s->Peers[i];
  char buf[zclient::digestHex + 1];
  const ssize_t n = zio::uninterrupted([&] { return ::recv(p.Sock.N, buf, zclient::digestHex + 1 - p.Buffer.size(), 0); });
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  if (n < 0) {
    dropPeer(s, i, errno == ECONNRESET ? "reset the connection" : "failed");
    return false;
  }
  if (n == 0) {
    dropPeer(s, i, p.Buffer.empty() ? "closed the connection without sending anything"
                                    : "closed the connection before the end of line 1");
    return false;
  }
  p.Buffer.append(buf, static_cast<std::size_t>(n));
  const std::size_t nl = p.Buffer.find('\n');
  // A line may come in pieces: up to 64 bytes without a newline are kept for the next round, and
  // the 65th ends the wait.
  if (nl == std::string::npos) {
    if (p.Buffer.size() > zclient::digestHex)
      dropPeer(s, i, "sent more than 64 bytes without a newline", true);
    return false;
  }
  const std::string line = p.Buffer.substr(0, nl);
  // Compared in full whatever the contents (no early exit on the first
  // difference): the time it takes tells nothing about the digest.
  unsigned diff = line.size() == s->Expected.size() ? 0 : 1;
  // Runs over the shorter length only. A difference in length has already set diff, so an empty
  // line or a correct prefix still fails.
  for (std::size_t k = 0; k < line.size() && k < s->Expected.size(); ++k)
    diff |= static_cast<unsigned char>(line[k]) ^ static_cast<unsigned char>(s->Expected[k]);
  if (diff != 0) {
    dropPeer(s, i, "sent a line 1 that is not the ticket digest", true);
    return false;
  }
  // A full digest and its newline use up the read limit, so nothing is left over then; what the
  // broker sent next is still in the socket for readConn.
  s->Buffer = p.Buffer.substr(nl + 1);
  // Moving the socket out keeps it open when the entry is erased. Its number does not change, so
  // its poller registration still holds.
  s->Conn = std::move(p.Sock);
  zavlen_event ev = makeEvent(ZAVLEN_EVENT_BROKER);
  ev.port = p.Port;
  // Erased before the phase is ended, which would otherwise report the broker's own entry as a
  // stranger.
  s->Peers.erase(s->Peers.begin() + static_cast<std::ptrdiff_t>(i));
  endConnectPhase(s, ev);
  return true;
}

// Takes a limited batch, so that a stream of new connections cannot hold up the rest of the round.
void acceptPeers(zavlen_session* s) {
  for (int k = 0; k < zclient::acceptBatch && s->Listener; ++k) {
    int port = 0;
    zguard::fd c = zcloexec::acceptConnection(s->Listener.N, &port);
    if (!c) return;  // nothing waiting, aborted, or out of descriptors: the next round
    zcloexec::noSigpipe(c.N);  // a write to a peer that has gone fails rather than raising SIGPIPE
    // New peers go to the back, so position 0 is the oldest. Dropping it before the push keeps the
    // count within PeerLimit.
    if (s->Peers.size() >= s->PeerLimit)
      dropPeer(s, 0, "was the oldest of the connections without line 1");  // it has had the longest time
    peer p;
    p.Sock = std::move(c);
    p.Port = port;
    p.Deadline = steady::now() + zclient::peerTime;
    watch(s, p.Sock.N);
    s->Peers.push_back(std::move(p));
  }
}

// Collects the broker and marks it so, which keeps the close from signalling or waiting for a pid
// that may have been reused.
void exitSeen(zavlen_session* s) {
  unwatch(s, s->ExitFd.N);
  s->ExitFd.reset();
  s->ExitStatus = zclient::exitValue(zproc::collect(s->Broker).value_or(0));
  s->Collected = true;
}

void readConn(zavlen_session* s) {
  char buf[zclient::receiveBytes];
  for (;;) {
    const ssize_t n = zio::uninterrupted([&] { return ::recv(s->Conn.N, buf, sizeof buf, 0); });
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // An error counts as the end of the channel. Conn itself is kept, because known() still needs
    // it to hand out buffered lines, but it is unwatched: an ended socket stays readable and would
    // keep waking the poller.
    if (n <= 0) {
      s->Closed = true;
      unwatch(s, s->Conn.N);
      return;
    }
    s->Buffer.append(buf, static_cast<std::size_t>(n));
    // Stops a broker that sends without pause from growing the buffer further in this call; the
    // rest waits in the socket.
    if (s->Buffer.size() > zclient::maxBrokerLine) return;
  }
}

// The next event that is already known, if any.
bool known(zavlen_session* s, zavlen_event& ev) {
  // Decided events go first, then complete lines, then an overlong line, and the end of the
  // session last.
  if (!s->Pending.empty()) {
    ev = s->Pending.front();
    s->Pending.pop_front();
    if (ev.kind == ZAVLEN_EVENT_BROKER) {
      s->State = ZAVLEN_STATE_PROVED;
      s->Proved = true;
    } else if (ev.kind == ZAVLEN_EVENT_EXIT) {
      s->State = ZAVLEN_STATE_ENDED;
    }
    return true;
  }
  if (!s->Conn || s->State == ZAVLEN_STATE_WAITING || s->State == ZAVLEN_STATE_ENDED) return false;
  const std::size_t nl = s->Buffer.find('\n');
  // "ready" and "idle" have a meaning only while a profile runs or is stopping; in other states
  // they are passed on as plain lines.
  const bool running = s->State == ZAVLEN_STATE_RUNNING || s->State == ZAVLEN_STATE_STOPPING;
  if (nl != std::string::npos) {
    const std::string_view line(s->Buffer.data(), nl);
    if (running && line == "ready") {
      ev = makeEvent(ZAVLEN_EVENT_READY);
    } else if (running && line == "idle") {
      ev = makeEvent(ZAVLEN_EVENT_IDLE);
      s->State = ZAVLEN_STATE_IDLE;
    } else {
      ev = makeEvent(ZAVLEN_EVENT_LINE);
    }
    // `line` is a view into Buffer, so it has to be copied into the event before the erase.
    setText(ev, line);
    s->Buffer.erase(0, nl + 1);
    return true;
  }
  // Too much text without a newline is handed out as one line, cut to the event's size, and the
  // buffer is emptied. What follows is then read as a new line.
  if (s->Buffer.size() > zclient::maxBrokerLine) {
    ev = makeEvent(ZAVLEN_EVENT_LINE);
    setText(ev, s->Buffer);
    s->Buffer.clear();
    return true;
  }
  if (s->Closed || s->ExitPending) {
    // One event ends the session: if the channel closed and the broker also exited, only the close
    // is reported. Its exit_status is 0 when the broker has not been collected yet.
    ev = makeEvent(s->Closed ? ZAVLEN_EVENT_CLOSED : ZAVLEN_EVENT_EXIT);
    ev.exit_status = s->ExitStatus;
    s->State = ZAVLEN_STATE_ENDED;
    s->ExitPending = false;
    return true;
  }
  return false;
}

// poll can report a hang-up or an error without POLLIN; these count too, so that the following
// read finds out what happened.
bool readable(const pollfd& p) { return (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0; }

// One round: what each descriptor has for us, in the order that keeps a
// broker that showed the digest and then ended found.
void round(zavlen_session* s) {
  // Peers come first, then listener, channel and exit notifier: with 3 peers these are at 3, 4 and
  // 5. Missing ones are entered as -1, which poll skips, so the positions hold.
  std::vector<pollfd> fds;
  for (const peer& p : s->Peers) fds.push_back({p.Sock.N, POLLIN, 0});
  const std::size_t peers = fds.size();
  fds.push_back({s->Listener ? s->Listener.N : -1, POLLIN, 0});
  fds.push_back({s->Conn && !s->Closed ? s->Conn.N : -1, POLLIN, 0});
  fds.push_back({s->ExitFd ? s->ExitFd.N : -1, POLLIN, 0});
  // Runs on each way out, after the reads, when the poller can see what is no longer ready.
  zguard::defer settle([s] { zclient::pollerSettle(s->Poller.N); });
  if (zio::waitUntil(fds.data(), fds.size(), steady::time_point{}) <= 0) return;
  const pollfd& lst = fds[peers];
  const pollfd& conn = fds[peers + 1];
  const pollfd& ex = fds[peers + 2];
  if (s->State == ZAVLEN_STATE_WAITING) {
    // Back to front, so that a drop leaves the earlier positions alone.
    std::vector<int> ready;
    // Descriptors are remembered rather than positions, since each drop shifts the queue.
    // Accepting comes only after the loop, so a number freed by a drop cannot reappear as a new
    // peer meanwhile.
    for (std::size_t i = 0; i < peers; ++i)
      if (readable(fds[i])) ready.push_back(fds[i].fd);
    for (int fd : ready) {
      auto it = std::find_if(s->Peers.begin(), s->Peers.end(), [fd](const peer& p) { return p.Sock.N == fd; });
      if (it != s->Peers.end() && readPeer(s, static_cast<std::size_t>(it - s->Peers.begin()))) return;
    }
    if (readable(lst)) acceptPeers(s);
    // An exit while still waiting ends the connect phase: the remaining peers are reported, then
    // the exit.
    if (readable(ex)) {
      exitSeen(s);
      zavlen_event ev = makeEvent(ZAVLEN_EVENT_EXIT);
      ev.exit_status = s->ExitStatus;
      endConnectPhase(s, ev);
    }
    return;
  }
  if (readable(conn)) readConn(s);
  if (readable(ex)) {
    exitSeen(s);
    // What it sent before its end comes first.
    if (s->Conn && !s->Closed) readConn(s);
    // Not queued in Pending, which is emptied before the buffered lines and would put the exit
    // ahead of them.
    if (s->State != ZAVLEN_STATE_ENDED) s->ExitPending = true;
  }
}

void expirePeers(zavlen_session* s) {
  const auto now = steady::now();
  // Goes from the back, so an erase does not move the entries still to be visited; an empty queue
  // is skipped.
  for (std::size_t i = s->Peers.size(); i-- > 0;) {
    if (s->Peers[i].Deadline <= now)
      dropPeer(s, i, s->Peers[i].Buffer.empty() ? "sent no line 1 within 2 s" : "sent no complete line 1 within 2 s");
  }
}

// Looks without reading, so a cancellation stays in force until the caller empties the descriptor.
bool cancelled(int cancel) {
  if (cancel < 0) return false;
  pollfd p{cancel, POLLIN, 0};
  return zio::waitUntil(&p, 1, steady::time_point{}) > 0;
}

zavlen_status sendLine(zavlen_session* s, std::string_view line, std::int64_t deadline, zavlen_error* err) {
  if (!s->Conn || s->Closed) {
    s->State = ZAVLEN_STATE_ENDED;
    return fail(err, ZAVLEN_ERR_GONE, 0, "the broker closed the control channel");
  }
  std::string out(line);
  out.push_back('\n');
  // Checked before the first byte goes out, where cancelling leaves the state as it was and the
  // send can be tried again.
  if (cancelled(s->Cancel)) return fail(err, ZAVLEN_ERR_CANCELLED, 0, "cancelled");
  const auto until = zclient::deadlineOf(deadline).value_or(steady::time_point::max());
  if (zio::writeAll(s->Conn.N, out, until, s->Cancel)) return zclient::ok(err);
  // Saved because the checks below make calls that may change errno.
  const int e = errno;
  // A part of a line may have gone: nothing more can be sent.
  s->State = ZAVLEN_STATE_ENDED;
  if (cancelled(s->Cancel)) return fail(err, ZAVLEN_ERR_CANCELLED, 0, "cancelled while sending; the session has ended");
  if (steady::now() >= until) return fail(err, ZAVLEN_ERR_TIMEOUT, 0, "the broker took nothing in time; the session has ended");
  return fail(err, ZAVLEN_ERR_GONE, e, "the broker closed the control channel (%s)", std::strerror(e));
}

const char* stateName(zavlen_state st) {
  switch (st) {
    case ZAVLEN_STATE_WAITING: return "waiting";
    case ZAVLEN_STATE_PROVED: return "proved";
    case ZAVLEN_STATE_IDLE: return "idle";
    case ZAVLEN_STATE_RUNNING: return "running";
    case ZAVLEN_STATE_STOPPING: return "stopping";
    case ZAVLEN_STATE_ENDED: return "ended";
  }
  return "unknown";
}

zavlen_status openSession(const char* const* digests, size_t count, const zavlen_session_options* options,
                          zavlen_session** out, zavlen_error* err) {
  if (out == nullptr) return fail(err, ZAVLEN_ERR_INPUT, 0, "no place for the session");
  *out = nullptr;
  if (count < 1 || count > zclient::maxListEntries() || digests == nullptr) {
    return fail(err, ZAVLEN_ERR_INPUT, 0, "the allow-list must hold 1 to %zu profiles, not %zu",
                zclient::maxListEntries(), count);
  }
  // Two digests give ["<first>","<second>"]. They have been checked to be hex digits, so nothing
  // needs escaping.
  std::string line = "[";
  for (size_t i = 0; i < count; ++i) {
    if (digests[i] == nullptr || !zclient::lowerHexDigest(digests[i]))
      return fail(err, ZAVLEN_ERR_INPUT, 0, "entry %zu is not a profile digest (64 lower-case hex digits)", i + 1);
    line += i == 0 ? "\"" : ",\"";
    line += digests[i];
    line += "\"";
  }
  line += "]";
  if (line.size() > zclient::maxListBytes()) {
    return fail(err, ZAVLEN_ERR_INPUT, 0, "the allow-list line is %zu bytes; at most %zu", line.size(),
                zclient::maxListBytes());
  }
  std::unique_ptr<zavlen_session> s(new zavlen_session);
  if (options != nullptr && options->size >= sizeof(zavlen_session_options)) s->Cancel = options->cancel_fd;
  s->List = line;
  // Taken over the list exactly as stored; the newline that sendLine adds is not part of it.
  s->Commitment = zdigest::digest(line);
  s->Poller = zclient::makePoller();
  if (!s->Poller) return fail(err, ZAVLEN_ERR_SYSTEM, errno, "cannot make the session's descriptor: %s", std::strerror(errno));
  if (zavlen_status st = zclient::makeTicket(options != nullptr ? options->ticket_parent : nullptr, s->Ticket, err);
      st != ZAVLEN_OK)
    return st;
  s->Expected = zdigest::digest(s->Ticket.Content);
  // Listening before the broker starts: it connects once.
  s->Listener = zcloexec::streamSocket(true);
  // The port is left 0, so the system picks a free one and getsockname reads it back. Only the
  // loopback address is bound.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (!s->Listener || ::bind(s->Listener.N, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(s->Listener.N, zclient::listenBacklog) != 0 ||
      ::getsockname(s->Listener.N, reinterpret_cast<sockaddr*>(&a), &len) != 0 || !zclient::pollerAdd(s->Poller.N, s->Listener.N)) {
    // errno is saved first, because removing the ticket may change it.
    const int e = errno;
    zclient::removeTicket(s->Ticket);
    return fail(err, ZAVLEN_ERR_SYSTEM, e, "cannot listen on the loopback: %s", std::strerror(e));
  }
  s->PortText = std::to_string(ntohs(a.sin_port));
  // A soft limit of 256 descriptors gives 128 peers before the clamp. An unlimited or unreadable
  // limit keeps maxPeers.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)  // half for everything else
    s->PeerLimit = std::clamp<std::size_t>(static_cast<std::size_t>(lim.rlim_cur / 2), zclient::minPeers, zclient::maxPeers);
  *out = s.release();
  return zclient::ok(err);
}

}  // namespace

extern "C" {

void zavlen_session_options_init(zavlen_session_options* options) {
  if (options == nullptr) return;
  *options = zavlen_session_options{};
  options->size = sizeof *options;
  // Left at 0, this would make standard input the cancel descriptor.
  options->cancel_fd = -1;
}

zavlen_status zavlen_session_open(const char* const* digests, size_t count, const zavlen_session_options* options,
                                  zavlen_session** out, zavlen_error* err) {
  try {
    return openSession(digests, count, options, out, err);
  } catch (...) {
    return fail(err, ZAVLEN_ERR_MEMORY, 0, "out of memory");
  }
}

// The strings belong to the session and are valid until it is closed. They are the values the
// spawn below passes, in the same order.
void zavlen_session_arguments(const zavlen_session* s, zavlen_arguments* out) {
  if (s == nullptr || out == nullptr) return;
  out->port = s->PortText.c_str();
  out->ticket_path = s->Ticket.Path.c_str();
  out->commitment = s->Commitment.c_str();
}

const char* zavlen_session_list_line(const zavlen_session* s) { return s != nullptr ? s->List.c_str() : ""; }

zavlen_status zavlen_session_spawn(zavlen_session* s, const char* broker_path, const char* const* env,
                                   zavlen_error* err) {
  if (s == nullptr) return fail(err, ZAVLEN_ERR_INPUT, 0, "no session");
  // Broker keeps its pid after the process ends, so a second start is refused even then.
  if (s->State != ZAVLEN_STATE_WAITING || s->Broker >= 0 || !s->Listener)
    return fail(err, ZAVLEN_ERR_STATE, 0, "the broker starts once, while the session waits for it");
  if (broker_path == nullptr || broker_path[0] != '/')
    return fail(err, ZAVLEN_ERR_INPUT, 0, "the broker is started by its absolute path");
  try {
    zclient::childSetup c;
    c.Argv = {broker_path, s->PortText, s->Ticket.Path, s->Commitment};
    // Slot 0 is reserved for PATH: a PATH from the caller replaces it instead of adding a second
    // one. Apart from this default, only the caller's entries are passed.
    c.Env = {std::string(zclient::brokerPath)};
    for (std::size_t i = 0; env != nullptr && env[i] != nullptr; ++i) {
      const std::string_view e(env[i]);
      const std::size_t eq = e.find('=');
      // "=x" and "NAME" are refused, while "NAME=" is a valid empty value.
      if (eq == 0 || eq == std::string_view::npos) {
        return fail(err, ZAVLEN_ERR_INPUT, 0, "environment entry %zu is not NAME=VALUE", i + 1);
      }
      if (e.substr(0, eq) == "PATH") {
        c.Env[0] = e;
      } else {
        c.Env.emplace_back(e);
      }
    }
    const auto pid = zclient::startChild(c);
    if (!pid) return fail(err, ZAVLEN_ERR_SYSTEM, errno, "cannot start %s: %s", broker_path, std::strerror(errno));
    s->Broker = *pid;
    s->ExitFd = zproc::exitNotifier(*pid);
    // A broker whose end cannot be watched is not left running. It is marked collected, so the
    // close does not touch its pid again, and Broker stays set, so it is not started anew.
    if (!s->ExitFd || !zclient::pollerAdd(s->Poller.N, s->ExitFd.N)) {
      const int e = errno;
      s->ExitStatus = zclient::exitValue(zclient::killAndCollect(*pid));
      s->Collected = true;
      s->ExitFd.reset();
      return fail(err, ZAVLEN_ERR_SYSTEM, e, "cannot watch the broker's end: %s", std::strerror(e));
    }
    return zclient::ok(err);
  } catch (...) {
    return fail(err, ZAVLEN_ERR_MEMORY, 0, "out of memory");
  }
}

// Gives -1 before the spawn. The number remains after the broker was collected, when it may belong
// to another process.
int64_t zavlen_session_broker_pid(const zavlen_session* s) { return s != nullptr ? s->Broker : -1; }

zavlen_state zavlen_session_state(const zavlen_session* s) { return s != nullptr ? s->State : ZAVLEN_STATE_ENDED; }

zavlen_status zavlen_session_next(zavlen_session* s, int64_t deadline, zavlen_event* event, zavlen_error* err) {
  if (s == nullptr || event == nullptr) return fail(err, ZAVLEN_ERR_INPUT, 0, "no session or no event record");
  try {
    const auto until = zclient::deadlineOf(deadline);
    for (;;) {
      // Events already in memory are returned first, without looking at any descriptor, the
      // cancellation or the deadline.
      if (known(s, *event)) return zclient::ok(err);
      if (s->State == ZAVLEN_STATE_ENDED) return fail(err, ZAVLEN_ERR_STATE, 0, "the session has ended; close it");
      if (s->State == ZAVLEN_STATE_WAITING) {
        expirePeers(s);
        if (!s->Pending.empty()) continue;
      }
      // Everything there is, then the wait.
      round(s);
      // known() runs only when Pending is empty, so a true result has already filled the event.
      // Newly queued events go back to the top of the loop, where known() takes the first.
      if (!s->Pending.empty() || known(s, *event)) {
        if (!s->Pending.empty()) continue;
        return zclient::ok(err);
      }
      // Cancellation and deadline are looked at only after a round, so what has already arrived is
      // returned first, and a deadline in the past makes this a check without waiting.
      if (cancelled(s->Cancel)) return fail(err, ZAVLEN_ERR_CANCELLED, 0, "cancelled");
      // Wakes at the earliest peer deadline if that is sooner than the caller's, so that silent
      // peers are dropped on time. An empty value waits without limit.
      auto wake = until;
      for (const peer& p : s->Peers)
        if (!wake || p.Deadline < *wake) wake = p.Deadline;
      if (until && steady::now() >= *until) return fail(err, ZAVLEN_ERR_TIMEOUT, 0, "nothing came in time");
      pollfd w[2] = {{s->Poller.N, POLLIN, 0}, {s->Cancel, POLLIN, 0}};
      // A ready descriptor, a cancellation and a timeout all lead round the loop again, which
      // works out what happened.
      if (zio::waitUntil(w, s->Cancel >= 0 ? 2 : 1, wake) < 0)  // it retries interruptions itself
        return fail(err, ZAVLEN_ERR_SYSTEM, errno, "cannot wait: %s", std::strerror(errno));
    }
  } catch (...) {
    return fail(err, ZAVLEN_ERR_MEMORY, 0, "out of memory");
  }
}

zavlen_status zavlen_session_send_list(zavlen_session* s, int64_t deadline, zavlen_error* err) {
  if (s == nullptr) return fail(err, ZAVLEN_ERR_INPUT, 0, "no session");
  if (s->State != ZAVLEN_STATE_PROVED)
    return fail(err, ZAVLEN_ERR_STATE, 0, "the list goes right after line 1, not in the state %s", stateName(s->State));
  try {
    zavlen_status st = sendLine(s, s->List, deadline, err);
    // Only a full send moves the state. A failed write has set ENDED, and a cancellation before
    // the first byte leaves PROVED.
    if (st == ZAVLEN_OK) s->State = ZAVLEN_STATE_IDLE;
    return st;
  } catch (...) {
    return fail(err, ZAVLEN_ERR_MEMORY, 0, "out of memory");
  }
}

zavlen_status zavlen_session_send_profile(zavlen_session* s, const char* line, size_t len, int64_t deadline,
                                          zavlen_error* err) {
  // A null line with length 0 passes as an empty profile and is sent as an empty line.
  if (s == nullptr || (line == nullptr && len > 0)) return fail(err, ZAVLEN_ERR_INPUT, 0, "no session or no profile");
  if (s->State != ZAVLEN_STATE_IDLE)
    return fail(err, ZAVLEN_ERR_STATE, 0, "a profile goes only while idle, not in the state %s", stateName(s->State));
  const std::string_view p(line, len);
  if (len > zclient::maxProfileBytes())
    return fail(err, ZAVLEN_ERR_INPUT, 0, "the profile is %zu bytes on one line; at most %zu", len, zclient::maxProfileBytes());
  // The channel is split at newlines, so one inside the profile would arrive as two lines.
  if (p.find('\n') != std::string_view::npos) return fail(err, ZAVLEN_ERR_INPUT, 0, "the profile does not fit on one line");
  // The stop request is these same bytes, so the two could not be told apart.
  if (p == "stop") return fail(err, ZAVLEN_ERR_INPUT, 0, "a profile cannot be the line \"stop\"");
  try {
    zavlen_status st = sendLine(s, p, deadline, err);
    if (st == ZAVLEN_OK) s->State = ZAVLEN_STATE_RUNNING;
    return st;
  } catch (...) {
    return fail(err, ZAVLEN_ERR_MEMORY, 0, "out of memory");
  }
}

zavlen_status zavlen_session_send_stop(zavlen_session* s, int64_t deadline, zavlen_error* err) {
  if (s == nullptr) return fail(err, ZAVLEN_ERR_INPUT, 0, "no session");
  // A second stop is refused because the state is then STOPPING, until "idle" arrives.
  if (s->State != ZAVLEN_STATE_RUNNING)
    return fail(err, ZAVLEN_ERR_STATE, 0, "stop goes only while a profile runs, not in the state %s", stateName(s->State));
  try {
    zavlen_status st = sendLine(s, "stop", deadline, err);
    if (st == ZAVLEN_OK) s->State = ZAVLEN_STATE_STOPPING;
    return st;
  } catch (...) {
    return fail(err, ZAVLEN_ERR_MEMORY, 0, "out of memory");
  }
}

// Lets a caller wait in its own event loop. The session owns the descriptor, and
// zavlen_session_wake has to be asked as well, since an event already in memory does not make it
// readable.
int zavlen_session_fd(const zavlen_session* s) { return s != nullptr ? s->Poller.N : -1; }

int64_t zavlen_session_wake(const zavlen_session* s) {
  if (s == nullptr) return ZAVLEN_NO_DEADLINE;
  // Returns the present moment when zavlen_session_next has something to do without new input;
  // otherwise a caller could sleep on a quiet descriptor.
  if (!s->Pending.empty() || s->Buffer.find('\n') != std::string::npos || s->Closed || s->ExitPending)
    return zclient::millisOf(steady::now());
  int64_t wake = ZAVLEN_NO_DEADLINE;
  for (const peer& p : s->Peers) wake = std::min(wake, zclient::millisOf(p.Deadline));
  return wake;
}

void zavlen_session_close(zavlen_session* s, int64_t grace_deadline, zavlen_close_result* result) {
  // Cleared before the session is tested, so a null session reports no broker.
  if (result != nullptr) *result = zavlen_close_result{};
  if (s == nullptr) return;
  if (s->Conn) {
    // Each side with its own call: on macOS, once the read side is shut,
    // SHUT_RDWR fails without shutting the write side.
    (void)::shutdown(s->Conn.N, SHUT_RD);
    (void)::shutdown(s->Conn.N, SHUT_WR);
    s->Conn.reset();
  }
  // Closed before the wait below, so a broker that connects late is refused at once.
  s->Listener.reset();
  s->Peers.clear();
  zclient::removeTicket(s->Ticket);
  bool killed = false;
  // A broker already collected is neither signalled nor waited for; its earlier exit status is
  // reported.
  if (s->Broker >= 0 && !s->Collected) {
    // A broker that never proved itself has no channel to see closed.
    if (!s->Proved) (void)::kill(s->Broker, SIGTERM);
    bool ended = false;
    if (s->ExitFd) {
      pollfd w[2] = {{s->ExitFd.N, POLLIN, 0}, {s->Cancel, POLLIN, 0}};
      // Only the broker's own end counts. A cancellation cuts the grace short, and like a timeout
      // or a failed wait it leads to the kill.
      ended = zio::waitUntil(w, s->Cancel >= 0 ? 2 : 1, zclient::deadlineOf(grace_deadline)) > 0 && w[0].revents != 0;
    }
    if (ended) {
      s->ExitStatus = zclient::exitValue(zproc::collect(s->Broker).value_or(0));
    } else {
      killed = true;
      s->ExitStatus = zclient::exitValue(zclient::killAndCollect(s->Broker));
    }
    s->Collected = true;
  }
  if (result != nullptr) {
    result->had_broker = s->Broker >= 0 ? 1 : 0;
    result->exited = s->Collected ? 1 : 0;
    result->exit_status = s->ExitStatus;
    result->killed = killed ? 1 : 0;
  }
  // Comes after the result is filled from the session. It also closes the poller and ends the life
  // of the strings handed out earlier.
  delete s;
}

}  // extern "C"
