"""zavlenctl: the controlling application's side of broker and probe.

A library with the Python standard library only, meant to be read and
copied: the launch of the broker, the ticket, the stranger-proof accept of
its connection, the control session as explicit states, and the calls of
the probe. It prints nothing. Every function returns its failures as
values; no exception leaves it. What can fail returns a pair
(value, problem): problem is None on success, otherwise a `problem`
record with a kind and a text.

A session, in the order of its states (the send calls return a problem
or None):

    line, p = listLine([digest])
    s, p = startBroker(broker, line)                  # "waiting"
    ev = awaitBroker(s, deadline)                     # "proved" at ("broker", port)
    p = sendList(s)                                   # "idle"
    p = sendProfile(s, line)                          # "running"
    ev = nextEvent(s, deadline)                       # ("line", b"ready"), ... ("line", b"idle") -> "idle"
    p = sendStop(s)                                   # "stopping" until "idle"
    status, killed = closeSession(s)                  # "closed"

closeSession is the one way out and is safe to call in any state: it
shuts the channel down (the broker stops any run and ends with it), ends
a broker that never proved itself, collects it, and removes the ticket.
SIGINT, SIGTERM and SIGHUP are turned into ("signal", number) events
while a session or a probe call waits, so that the caller reaches its
closeSession instead of dying with the ticket and the children left.
"""

import hashlib
import hmac
import json
import os
import resource
import secrets
import selectors
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

# ------------------------------------------------------------------ limits
#
# The broker's and the probe's own limits (tests/integ/limits_test.py
# reads them from the C++ sources and fails when these copies differ).

TICKET_MAGIC = b"zavlen-v1:"
TICKET_PREFIX = "zavlen-session-"
TICKET_BYTES = 74                    # the magic and 64 hex digits, no newline
DIGEST_HEX = 64                      # a hex digest: line 1, list entries, the commitment
CONTROL_BUFFER_BYTES = 4 << 20       # the broker's control reader: line 2 with its newline fits
MAX_LINE_BYTES = 1048576             # a line of the profile phase, newline included
MAX_PROFILE_BYTES = MAX_LINE_BYTES - 1
MAX_LIST_BYTES = 34000               # the allow-list line without its newline
MIN_LIST_ENTRIES = 1
MAX_LIST_ENTRIES = 500               # duplicates count
CONNECT_SECONDS = 3                  # the broker's one connection attempt
HANDSHAKE_SECONDS = 12               # the broker's bound for lines 1 and 2
START_SECONDS = 18                   # the core's start line after a profile
KILL_AFTER_SECONDS = 4               # SIGKILL after SIGTERM, for the core
MAX_REQUEST_BYTES = 262144           # a measure request, a final newline included
MAX_TARGETS = 500
MAX_ID_BYTES = 128
PROBE_DEADLINE_SECONDS = 30          # all measuring ends then
TARGET_BUDGET_SECONDS = 3            # per target: resolution and up to three connects
MIN_WORKERS = 1
DEFAULT_WORKERS = 3                  # targets measured at once without "workers"
MAX_WORKERS = 64                     # the largest "workers" a request may give

# The controller's own bounds.
PEER_SECONDS = 2.0                   # for each connection to show the ticket digest
MAX_PEERS = 256                      # unproven connections held at once; the oldest goes
MIN_PEERS = 4                        # held at least, however low the descriptor limit
ACCEPT_BATCH = 16                    # connections taken from the listen queue per wake-up
LISTEN_BACKLOG = 128
MAX_BROKER_LINE = 4096               # the broker only ever sends a digest, "ready" and "idle"
RECEIVE_BYTES = 65536
DRAIN_BYTES = 512
SHOWN_BYTES = 80                     # of a stranger's line 1 in its report
TICKET_NAME_BYTES = 8                # random bytes in the ticket's file name, as hex
CLOSE_GRACE_SECONDS = 25.0           # for the broker to end after the close; then SIGKILL
PROBE_SECONDS = 2 * PROBE_DEADLINE_SECONDS  # the probe answers within about 30 s
ROUTE_SECONDS = PROBE_DEADLINE_SECONDS
QUIT_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

# The whole environment of the broker and the probe: nothing of the
# caller's environment reaches a root process.
BROKER_PATH = "/usr/bin:/bin:/usr/sbin:/sbin"
BROKER_ENV = {"PATH": BROKER_PATH}

STOP = b"stop"
READY = b"ready"
IDLE = b"idle"


class problem:
    """Why something failed: Kind is one of "os" (a system call failed),
    "input" (what was given breaks a rule), "gone" (the peer closed or
    ended), "timeout", "signal"; Text says it in words."""

    def __init__(self, kind, text):
        self.Kind, self.Text = kind, text

    def __repr__(self):
        return "problem(%r, %r)" % (self.Kind, self.Text)


def hexDigest(data):
    return hashlib.sha256(data).hexdigest()


# ---------------------------------------------------------------- profiles

def compactJSON(text):
    """The document with every whitespace byte outside strings removed.

    Nothing else changes (member order, repeated members, number spelling,
    escapes), so the broker sees the same document, now on one line: raw
    line feeds cannot occur inside JSON strings.
    """
    out = bytearray()
    inString = False
    escaped = False
    for b in text:
        if inString:
            out.append(b)
            if escaped:
                escaped = False
            elif b == 0x5C:
                escaped = True
            elif b == 0x22:
                inString = False
        elif b in (0x20, 0x09, 0x0A, 0x0D):
            continue
        else:
            out.append(b)
            if b == 0x22:
                inString = True
    return bytes(out)


_KEEP_ON_NULL = ("log", "access", "error", "protocol")  # record and text fields


def foldName(name):
    """A member name as the broker and the probe compare it: ASCII letters in
    either case, and U+017F (long s) for s and U+212A (Kelvin sign) for k,
    as the core's reader folds them. str.lower() maps the Kelvin sign and no
    other character outside ASCII onto an ASCII letter; the long s it
    leaves. (casefold() would go further: it turns a sharp s into "ss".)"""
    return name.lower().replace("\u017f", "s")


def _merge(out, pairs):
    """Members applied in order as the broker reads them: names in any
    letter case, the later occurrence winning, a repeated object changing
    only the members it names, null leaving a text or record unchanged and
    emptying a list."""
    for k, v in pairs:
        k = foldName(k)
        if v is None and k in _KEEP_ON_NULL:
            out.setdefault(k, None)
        elif isinstance(v, dict) and isinstance(out.get(k), dict):
            out[k] = _merge(dict(out[k]), v.items())
        else:
            out[k] = v
    return out


def _pairsHook(pairs):
    return _merge({}, pairs)


def noConstant(name):
    raise ValueError("%s is not JSON" % name)


def profileProblem(line):
    """Why the broker would refuse this profile line, or None.

    The same rules the broker applies: one document; exactly one inbound,
    of protocol "tun"; log access "none"; an empty log error; at least one
    outbound. Member names match in any letter case.
    """
    if len(line) > MAX_PROFILE_BYTES:
        return "the profile is %d bytes on one line; at most %d are allowed" % (len(line), MAX_PROFILE_BYTES)
    if b"\n" in line:
        return "the profile does not fit on one line"
    if line == STOP:
        return 'a profile cannot be the line "stop"'
    try:
        doc = json.loads(line.decode("utf-8", "replace"), object_pairs_hook=_pairsHook,
                         parse_constant=noConstant)
    except (ValueError, RecursionError) as e:
        return "not one JSON document (%s)" % e
    if doc is None:
        doc = {}
    if not isinstance(doc, dict):
        return "the document is not a JSON object"

    def entries(name):
        v = doc.get(name)
        if v is None:
            return []
        if not isinstance(v, list):
            raise TypeError("%s is not a list" % name)
        for e in v:
            if e is not None and not isinstance(e, dict):
                raise TypeError("an entry of %s is not an object" % name)
            p = (e or {}).get("protocol")
            if p is not None and not isinstance(p, str):
                raise TypeError("a protocol in %s is not a string" % name)
        return v

    try:
        inbounds = entries("inbounds")
        outbounds = entries("outbounds")
        log = doc.get("log") or {}
        if not isinstance(log, dict):
            raise TypeError("log is not an object")
        for k in ("access", "error"):
            if log.get(k) is not None and not isinstance(log.get(k), str):
                raise TypeError("log %s is not a string" % k)
    except TypeError as e:
        return str(e)
    if len(inbounds) != 1:
        return "it has %d inbounds; exactly one is allowed" % len(inbounds)
    if (inbounds[0] or {}).get("protocol") != "tun":
        return 'its inbound protocol is not "tun"'
    if log.get("access") != "none":
        return 'its log access is not "none"'
    if log.get("error"):
        return "its log error is not empty"
    if len(outbounds) < 1:
        return "it has no outbound"
    return None


def listLine(digests):
    """(line, problem): the allowed-profile list line, a compact JSON array
    of the digests in the order given. The broker takes 1 to 500 entries
    (duplicates count) of 64 hex digits in at most 34,000 bytes; only
    lower-case entries can approve a profile, so anything else is refused
    here."""
    if not MIN_LIST_ENTRIES <= len(digests) <= MAX_LIST_ENTRIES:
        return None, problem("input", "the allow-list must hold %d to %d profiles, not %d"
                             % (MIN_LIST_ENTRIES, MAX_LIST_ENTRIES, len(digests)))
    for d in digests:
        if not isLowerHex(d):
            return None, problem("input", "%r is not a profile digest (%d lower-case hex digits)" % (d, DIGEST_HEX))
    line = ("[" + ",".join('"%s"' % d for d in digests) + "]").encode()
    if len(line) > MAX_LIST_BYTES:
        return None, problem("input", "the allow-list line is %d bytes; at most %d" % (len(line), MAX_LIST_BYTES))
    return line, None


def isLowerHex(text):
    return isinstance(text, str) and len(text) == DIGEST_HEX and all(c in "0123456789abcdef" for c in text)


# ------------------------------------------------------------------ ticket

class ticket:
    """The ticket of one launch: Dir (private, 0700), Path, Content."""

    def __init__(self, directory, path, content):
        self.Dir, self.Path, self.Content = directory, path, content


def makeTicket(parent=None):
    """(ticket, problem): a fresh private directory (mode 0700) holding the
    ticket file, 74 bytes: the magic and 64 random hex digits. The file is
    created exclusively, never through a link, and set to mode 0600 on its
    descriptor whatever the umask: the broker refuses a ticket that group
    or others may read or write."""
    try:
        directory = tempfile.mkdtemp(prefix="zavlen-ctl-", dir=parent)
    except OSError as e:
        return None, problem("os", "cannot make the ticket directory: %s" % e.strerror)
    content = TICKET_MAGIC + secrets.token_hex(DIGEST_HEX // 2).encode()
    path = os.path.join(directory, TICKET_PREFIX + secrets.token_hex(TICKET_NAME_BYTES))
    try:
        os.chmod(directory, 0o700)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        try:
            os.fchmod(fd, 0o600)
            view = memoryview(content)
            while view:
                view = view[os.write(fd, view):]
        finally:
            os.close(fd)
    except OSError as e:
        removeTree(directory)
        return None, problem("os", "cannot write the ticket: %s" % e.strerror)
    return ticket(directory, path, content), None


def removeTree(path):
    if path and os.path.isdir(path):
        shutil.rmtree(path, ignore_errors=True)


def removeTicket(t):
    if t is not None:
        removeTree(t.Dir)


def lineOne(buffer, expected):
    """The verdict on what a connection has sent so far, given the ticket
    digest: ("proved", rest) when its line 1 is the digest (rest: what
    came after it); ("wrong", why) when line 1 is anything else or 65
    bytes came without a newline; ("wait", None) while neither is known."""
    head = buffer[:DIGEST_HEX + 1]
    line, nl, _ = head.partition(b"\n")
    if nl:
        if hmac.compare_digest(line, expected):
            return "proved", buffer[len(line) + 1:]
        return "wrong", line
    if len(buffer) > DIGEST_HEX:
        return "wrong", None
    return "wait", None


# ----------------------------------------------------------------- signals

class signalWatch:
    """Quit signals turned into events: the handlers queue the numbers in
    Queue and wake every wait that watches Pipe's read end."""

    def __init__(self):
        self.Queue = []
        self.Pipe = wakePipe()
        self.Old = {}
        self.OldWakeup = -1


def watchSignals(numbers=QUIT_SIGNALS):
    """(signalWatch, problem). Only the main thread may install handlers."""
    w = signalWatch()

    def onSignal(number, _frame):
        w.Queue.append(number)
    try:
        w.OldWakeup = signal.set_wakeup_fd(w.Pipe[1])
        for n in numbers:
            w.Old[n] = signal.signal(n, onSignal)
    except (ValueError, OSError) as e:
        unwatchSignals(w)
        return None, problem("os", "cannot watch the signals: %s" % e)
    return w, None


def unwatchSignals(w, again=False):
    """Puts the handlers back that watchSignals replaced. With again, the
    signals still queued (no caller was told of them) are raised once more,
    now under those handlers: the default ends the process, as it would
    have without the watch, but only after the children are collected."""
    for n, old in w.Old.items():
        signal.signal(n, old)
    w.Old = {}
    queued, w.Queue = w.Queue, []
    try:
        signal.set_wakeup_fd(w.OldWakeup)
    except (ValueError, OSError):
        pass
    for fd in w.Pipe:
        closeQuietly(fd)
    w.Pipe = (-1, -1)
    if again:
        for n in queued:
            signal.raise_signal(n)


def wakePipe():
    """A pipe for waking a wait: close-on-exec (Python's default),
    non-blocking."""
    r, w = os.pipe()
    os.set_blocking(r, False)
    os.set_blocking(w, False)
    return r, w


def drain(fd):
    try:
        while os.read(fd, DRAIN_BYTES):
            pass
    except (BlockingIOError, OSError):
        pass


def closeQuietly(fd):
    try:
        os.close(fd)
    except OSError:
        pass


# ------------------------------------------------------------------ session

class peer:  # one accepted connection that has not shown the ticket digest
    def __init__(self, sock, port, deadline):
        self.Sock, self.Port, self.Deadline, self.Buffer = sock, port, deadline, b""


class session:
    """Everything one broker session holds.

    State: "waiting" (the broker started, the listener open), "proved" (a
    connection showed the ticket digest: it is the broker), "idle" (the
    list sent, or a run ended), "running" (a profile sent), "stopping"
    ("stop" sent), "ended" (the channel closed or the broker exited: only
    closeSession is left), "closed"."""

    def __init__(self):
        self.State = "waiting"
        self.Ticket = None
        self.List = b""
        self.Commitment = ""
        self.Listener = None
        self.Port = 0
        self.Peers = []          # unproven connections, oldest first
        self.PeerLimit = MAX_PEERS
        self.Pending = []        # events decided but not yet returned
        self.Broker = None       # subprocess.Popen
        self.Exited = None       # the broker's exit status once collected
        self.Conn = None
        self.Buffer = b""
        self.Closed = False
        self.Ready = False       # "ready" came in the current run
        self.Selector = selectors.DefaultSelector()
        self.ExitPipe = wakePipe()
        self.ExitSeen = False    # the exit's wake-up byte has been read
        self.Watch = None
        self.OwnWatch = False
        self.Dirs = []           # more private directories to remove at the close


def startBroker(path, line, env=None, watch=None, dirs=()):
    """(session, problem): the launch. Makes the ticket, listens on a free
    loopback port (before the broker starts: it connects once), and starts
    `path PORT TICKET COMMITMENT`, the commitment being the digest of the
    list line: in a session of its own (a Ctrl-C in a terminal reaches only
    the controller), in "/", with `env` as its whole environment (default:
    PATH only), with no descriptor of ours. `watch` turns the quit signals
    into events (default: a watch of its own for the session's life).
    `dirs` are private directories to remove with the ticket.

    A shipping application starts the broker as root through its privileged
    helper with the same three arguments instead of subprocess."""
    s = session()
    s.Dirs = list(dirs)
    s.List = line
    s.Commitment = hexDigest(line)
    if watch is None:
        watch, p = watchSignals()
        if p:
            closeSession(s)
            return None, p
        s.OwnWatch = True
    s.Watch = watch
    s.Selector.register(watch.Pipe[0], selectors.EVENT_READ, "signal")
    s.Ticket, p = makeTicket()
    if p:
        closeSession(s)
        return None, p
    try:
        s.Listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)  # close-on-exec
        s.Listener.bind(("127.0.0.1", 0))
        s.Listener.listen(LISTEN_BACKLOG)
        s.Listener.setblocking(False)
        s.Port = s.Listener.getsockname()[1]
    except OSError as e:
        closeSession(s)
        return None, problem("os", "cannot listen on the loopback: %s" % e.strerror)
    s.Selector.register(s.Listener, selectors.EVENT_READ, "listener")
    try:
        s.Broker = subprocess.Popen([path, str(s.Port), s.Ticket.Path, s.Commitment],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    env=dict(BROKER_ENV if env is None else env), cwd="/", close_fds=True,
                                    start_new_session=True)
    except OSError as e:
        closeSession(s)
        return None, problem("os", "cannot start %s: %s" % (path, e.strerror))
    s.Selector.register(s.ExitPipe[0], selectors.EVENT_READ, "exit")

    def collect():
        # Sets Exited, then wakes: once the byte is read, this thread is done
        # with the pipe.
        s.Exited = s.Broker.wait()
        try:
            os.write(s.ExitPipe[1], b"x")
        except OSError:
            pass
    threading.Thread(target=collect, daemon=True).start()
    try:
        soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    except (OSError, ValueError):
        soft = resource.RLIM_INFINITY
    if soft != resource.RLIM_INFINITY:
        s.PeerLimit = max(MIN_PEERS, min(MAX_PEERS, soft // 2))  # half for everything else
    return s, None


def awaitBroker(s, deadline):
    """The connect phase, one event per call:

      ("stranger", port, why, wrong)  a connection was closed: not the broker
                                       (wrong: it sent a line 1 that is not
                                       the digest)
      ("broker", port)                 a connection showed the ticket digest;
                                       the state is now "proved", the
                                       listener and the ticket are gone
      ("timeout",) ("exit", status) ("signal", number)  the phase ended
                                       without the broker (the state is
                                       "ended"; a signal leaves it waiting)

    The listener stays open until a connection shows the ticket digest as
    its line 1 or the deadline passes: any local process can connect to the
    port, before the broker or beside it, and such a stranger must never
    decide the session. Every connection gets PEER_SECONDS to send line 1,
    all at once; one whose line 1 is not the digest, that sends 65 bytes
    without a newline or nothing in time, closes or resets is closed. At
    most s.PeerLimit (MAX_PEERS) unproven connections are held: a new one
    beyond that closes the oldest, so the listen queue, where the broker's
    connection may wait, keeps moving. When the phase ends, the connections
    still waiting are closed and reported first."""
    expected = hexDigest(s.Ticket.Content).encode() if s.Ticket else b""
    while True:
        if s.Pending:
            ev = s.Pending.pop(0)
            if ev[0] == "broker":
                s.State = "proved"
            elif ev[0] in ("timeout", "exit"):
                s.State = "ended"
            return ev
        if s.State != "waiting":
            return ("exit", s.Exited) if s.Exited is not None else ("timeout",)
        if s.Watch.Queue:
            return ("signal", s.Watch.Queue.pop(0))
        now = time.monotonic()
        for p in [p for p in s.Peers if p.Deadline <= now]:
            dropPeer(s, p, "sent no line 1 within %.0f s" % PEER_SECONDS if not p.Buffer else
                     "sent no complete line 1 within %.0f s" % PEER_SECONDS)
        if s.Pending:
            continue
        if now >= deadline:
            endConnectPhase(s, ("timeout",))
            continue
        events = s.Selector.select(min([deadline] + [p.Deadline for p in s.Peers]) - now)
        # The connections first: a broker that showed the digest and then
        # ended is still found, and its end is seen afterwards.
        for key, _ in events:
            if isinstance(key.data, peer) and key.data in s.Peers and readPeer(s, key.data, expected):
                break
        if s.Pending and s.Pending[-1][0] == "broker":
            continue
        for key, _ in events:
            if key.data == "listener":
                acceptPeers(s)
            elif key.data == "exit":
                exitSeen(s)
                endConnectPhase(s, ("exit", s.Exited))
            elif key.data == "signal":
                drain(s.Watch.Pipe[0])


def acceptPeers(s):
    for _ in range(ACCEPT_BATCH):
        if s.Listener is None:
            return
        try:
            c, addr = s.Listener.accept()  # close-on-exec, as every Python socket
        except OSError:  # nothing waiting, aborted, or out of descriptors: the next round
            return
        c.setblocking(False)
        if len(s.Peers) >= s.PeerLimit:
            # The oldest has had the longest time.
            dropPeer(s, s.Peers[0], "was the oldest of %d connections without line 1" % s.PeerLimit)
        p = peer(c, addr[1], time.monotonic() + PEER_SECONDS)
        s.Peers.append(p)
        s.Selector.register(c, selectors.EVENT_READ, p)


def readPeer(s, p, expected):
    """Reads what p sent; True when it proved itself the broker."""
    try:
        # Never more than line 1 can hold: what follows it stays queued.
        chunk = p.Sock.recv(DIGEST_HEX + 1 - len(p.Buffer))
    except (BlockingIOError, InterruptedError):
        return False
    except ConnectionResetError:
        dropPeer(s, p, "reset the connection")
        return False
    except OSError as e:
        dropPeer(s, p, "failed (%s)" % e.strerror)
        return False
    if not chunk:
        dropPeer(s, p, "closed the connection before the end of line 1" if p.Buffer else
                 "closed the connection without sending anything")
        return False
    p.Buffer += chunk
    verdict, detail = lineOne(p.Buffer, expected)
    if verdict == "proved":
        s.Selector.unregister(p.Sock)
        s.Peers.remove(p)
        s.Conn, s.Buffer = p.Sock, detail
        s.Selector.register(s.Conn, selectors.EVENT_READ, "conn")
        endConnectPhase(s, ("broker", p.Port))
        return True
    if verdict == "wrong" and detail is not None:
        dropPeer(s, p, "sent the line 1 \"%s\", not the ticket digest"
                 % detail[:SHOWN_BYTES].decode("utf-8", "backslashreplace"), True)
    elif verdict == "wrong":
        dropPeer(s, p, "sent more than %d bytes without a newline" % DIGEST_HEX, True)
    return False


def dropPeer(s, p, why, wrong=False):
    s.Selector.unregister(p.Sock)
    p.Sock.close()
    s.Peers.remove(p)
    s.Pending.append(("stranger", p.Port, why, wrong))


def endConnectPhase(s, ev):
    """Closes the listener and every connection still waiting, removes the
    ticket (read once, before the broker connected), and queues `ev` after
    the reports of those connections."""
    if s.Listener is not None:
        s.Selector.unregister(s.Listener)
        s.Listener.close()
        s.Listener = None
    for p in list(s.Peers):
        dropPeer(s, p, "had not shown the ticket digest when the connect phase ended")
    removeTicket(s.Ticket)
    s.Ticket = None
    s.Pending.append(ev)


def exitSeen(s):
    drain(s.ExitPipe[0])
    s.Selector.unregister(s.ExitPipe[0])
    s.ExitSeen = True


def awaitExit(s, limit):
    """True when the broker's exit was seen within `limit` seconds (None:
    no limit), through its wake-up pipe: no polling."""
    if s.ExitSeen:
        return True
    with selectors.DefaultSelector() as sel:
        sel.register(s.ExitPipe[0], selectors.EVENT_READ)
        if not sel.select(limit):
            return False
    drain(s.ExitPipe[0])
    s.ExitSeen = True
    return True


def send(s, data):
    """Writes one line in one write; a problem when the broker has gone."""
    if s.Conn is None:
        return problem("gone", "no control channel")
    try:
        s.Conn.setblocking(True)
        s.Conn.sendall(data + b"\n")
        return None
    except OSError as e:
        return problem("gone", "the broker closed the control channel (%s)" % e.strerror)
    finally:
        try:
            s.Conn.setblocking(False)
        except OSError:
            pass


def sendList(s):
    """Line 2, in the "proved" state; then "idle"."""
    if s.State != "proved":
        return problem("input", "the list goes right after line 1, not in the state %s" % s.State)
    p = send(s, s.List)
    s.State = "ended" if p else "idle"
    return p


def sendProfile(s, line):
    """A profile, in the "idle" state; then "running"."""
    if s.State != "idle":
        return problem("input", "a profile goes only while idle, not in the state %s" % s.State)
    p = send(s, line)
    s.State, s.Ready = ("ended" if p else "running"), False
    return p


def sendStop(s):
    """"stop", in the "running" state; then "stopping" until "idle"."""
    if s.State != "running":
        return problem("input", "stop goes only while a profile runs, not in the state %s" % s.State)
    p = send(s, STOP)
    s.State = "ended" if p else "stopping"
    return p


def nextEvent(s, deadline):
    """Waits for the first of: a line from the broker ("line", bytes), the
    channel's end ("closed",), the broker's exit ("exit", status), a signal
    ("signal", number), the deadline ("timeout",); deadline None: no limit.
    "ready" marks the run ready; "idle" makes the state "idle"; the close
    and the exit make it "ended". Before the broker has proved itself, and
    after the close, there is no channel: ("state", state) at once."""
    if s.State in ("waiting", "closed"):
        return ("state", s.State)
    while True:
        if s.Watch.Queue:
            return ("signal", s.Watch.Queue.pop(0))
        if s.Conn is not None and b"\n" in s.Buffer:
            line, _, s.Buffer = s.Buffer.partition(b"\n")
            if line == READY and s.State in ("running", "stopping"):
                s.Ready = True
            elif line == IDLE and s.State in ("running", "stopping"):
                s.State = "idle"
            return ("line", line)
        if s.Conn is not None and not s.Closed and len(s.Buffer) > MAX_BROKER_LINE:
            line, s.Buffer = s.Buffer, b""
            return ("line", line)
        if s.Closed:
            s.Closed = False
            s.Selector.unregister(s.Conn)
            s.State = "ended"
            return ("closed",)
        timeout = None
        if deadline is not None:
            timeout = deadline - time.monotonic()
            if timeout <= 0:
                return ("timeout",)
        for key, _ in s.Selector.select(timeout):
            if key.data == "conn":
                try:
                    chunk = s.Conn.recv(RECEIVE_BYTES)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    chunk = b""
                if chunk:
                    s.Buffer += chunk
                else:
                    s.Closed = True
            elif key.data == "exit":
                exitSeen(s)
                s.State = "ended"
                return ("exit", s.Exited)
            elif key.data == "signal":
                drain(s.Watch.Pipe[0])


def unregisterQuietly(sel, what):
    try:
        sel.unregister(what)
    except (KeyError, ValueError):
        pass


def shutdownBoth(sock):
    """Shuts each side with its own call, tolerating errors: after SHUT_RD,
    SHUT_RDWR fails with ENOTCONN on macOS without shutting the write side,
    and a write side left open could hold a blocked send."""
    for how in (socket.SHUT_RD, socket.SHUT_WR):
        try:
            sock.shutdown(how)
        except OSError:
            pass


def closeSession(s, grace=CLOSE_GRACE_SECONDS):
    """(status, killed): the one way out, in any state. Closes the channel
    (the broker stops a run, removes its override and ends), ends a broker
    that never showed the ticket digest (SIGTERM), waits up to `grace`
    seconds for the broker to end and kills it (our own child) after that;
    removes the ticket and the private directories. Quit signals that come
    meanwhile are dropped: this is already the way out. status is the
    broker's exit status (negative: the signal that ended it), or None if
    there was no broker."""
    killed = False
    if s.State == "closed":
        return s.Exited, killed
    proved = s.Conn is not None
    if s.Conn is not None:
        unregisterQuietly(s.Selector, s.Conn)
        shutdownBoth(s.Conn)
        s.Conn.close()
        s.Conn = None
    if s.Listener is not None:
        unregisterQuietly(s.Selector, s.Listener)
        s.Listener.close()
        s.Listener = None
    for p in list(s.Peers):
        s.Peers.remove(p)
        p.Sock.close()
    removeTicket(s.Ticket)
    s.Ticket = None
    if s.Broker is not None:
        if not proved and s.Exited is None:
            try:
                s.Broker.terminate()
            except OSError:
                pass
        if not awaitExit(s, grace):
            killed = True
            try:
                s.Broker.kill()
            except OSError:
                pass
            awaitExit(s, None)
    for d in s.Dirs:
        removeTree(d)
    s.Dirs = []
    s.Selector.close()
    for fd in s.ExitPipe:
        closeQuietly(fd)
    if s.OwnWatch:
        unwatchSignals(s.Watch, again=True)
    s.State = "closed"
    return s.Exited, killed


# -------------------------------------------------------------------- probe

def probeArgv(probe, command, netns=None):
    """The probe's command line; in a network namespace with `netns`
    (Linux labs: `ip netns exec`)."""
    argv = [os.path.abspath(probe), command]
    if netns:
        argv = ["ip", "netns", "exec", netns] + argv
    return argv


def measureRequest(index, targets, workers=None):
    """(request bytes, problem): the "measure" request. workers (1 to 64)
    lets that many targets be measured at once; None leaves the member out
    (the probe then measures three at a time)."""
    if isinstance(index, bool) or not isinstance(index, int):
        return None, problem("input", "the interface index must be an integer, not %r" % (index,))
    why = targetsProblem(targets)
    if why:
        return None, problem("input", why)
    doc = {"index": index, "targets": targets}
    if workers is not None:
        if isinstance(workers, bool) or not isinstance(workers, int) or not MIN_WORKERS <= workers <= MAX_WORKERS:
            return None, problem("input", "workers must be %d to %d, not %r" % (MIN_WORKERS, MAX_WORKERS, workers))
        doc["workers"] = workers
    return json.dumps(doc, separators=(",", ":")).encode(), None


def targetsProblem(targets):
    """Why the probe would refuse the whole request for these targets, or
    why their results could not be told apart; None when they are fine.
    Each target is an object {"id": text, "host": text, "port": integer}
    (never a "host:port" text, never a quoted port); the ids are distinct
    and valid UTF-8 (the probe reads an invalid byte as U+FFFD, so ids that
    differ only there would come back as one)."""
    if not isinstance(targets, list):
        return "the targets must be a list"
    seen = set()
    for n, t in enumerate(targets, 1):
        if not isinstance(t, dict):
            return "target %d is %r, not an object with id, host and port" % (n, t)
        tid, host, port = t.get("id", ""), t.get("host", ""), t.get("port", 0)
        if not isinstance(tid, str) or not isinstance(host, str):
            return "target %d: its id and host must be strings" % n
        if isinstance(port, bool) or not isinstance(port, int) or not 1 <= port <= 65535:
            return "target %d: the port must be an integer 1 to 65535, not %r" % (n, port)
        try:
            tid.encode("utf-8")
            host.encode("utf-8")
        except UnicodeEncodeError:
            return "target %d: its id or host is not valid UTF-8 (a lone surrogate)" % n
        if tid in seen:
            return "target %d: the id %r is given twice" % (n, tid)
        seen.add(tid)
    return None


class child:
    """A started helper child: Proc (subprocess.Popen) and what waitChild
    needs."""

    def __init__(self, proc, data):
        self.Proc, self.Data = proc, data


def startChild(argv, data=b"", env=None, cwd="/", merge=False):
    """(child, problem): a helper child (the probe, a command) in a process
    group of its own, `data` for its standard input, its standard output
    (and error, with merge) read by waitChild. env: its whole environment
    (default: PATH only: the probe reads none, and nothing of ours, such as
    resolver or loader settings, reaches it)."""
    try:
        proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT if merge else None,
                                env=dict(BROKER_ENV if env is None else env), cwd=cwd, close_fds=True,
                                start_new_session=True)
    except OSError as e:
        return None, problem("os", "cannot run %s: %s" % (argv[0], e.strerror))
    return child(proc, data), None


def waitChild(c, limit, watch=None, tick=None):
    """(status, output, ending): feeds the child its input and reads its
    output until it has ended. ending is None when it ended by itself,
    "signal" (the signal stays queued in watch.Queue for the caller) or
    "timeout" (after `limit` seconds). Either way its process group is
    killed before the child is collected, so nothing it started in its
    group is left running. `tick(seconds)` is called about once a second."""
    proc = c.Proc
    exitRead, exitWrite = wakePipe()

    def wait():
        # Waits for the end without collecting it: until the collection the
        # child's process id, and so its group, cannot be reused.
        try:
            if hasattr(os, "waitid"):
                os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT)
            else:
                proc.wait()  # collected here: its group is then not signalled
        except OSError:
            pass
        try:
            os.write(exitWrite, b"x")
        except OSError:
            pass
    watcher = threading.Thread(target=wait, daemon=True)
    watcher.start()
    sel = selectors.DefaultSelector()
    output = b""
    ending = None
    started = time.monotonic()

    def read():
        """Reads what is there; False at the end of the output."""
        nonlocal output
        while True:
            try:
                chunk = os.read(proc.stdout.fileno(), RECEIVE_BYTES)
            except BlockingIOError:
                return True
            except OSError:
                return False
            if not chunk:
                return False
            output += chunk

    try:
        if watch is not None:
            sel.register(watch.Pipe[0], selectors.EVENT_READ, "signal")
        sel.register(exitRead, selectors.EVENT_READ, "exit")
        os.set_blocking(proc.stdout.fileno(), False)
        sel.register(proc.stdout, selectors.EVENT_READ, "out")
        pending = memoryview(c.Data)
        if pending:
            os.set_blocking(proc.stdin.fileno(), False)
            sel.register(proc.stdin, selectors.EVENT_WRITE, "in")
        else:
            proc.stdin.close()
        nextTick = started + 1
        exited = False
        while not exited:
            if watch is not None and watch.Queue:
                ending = "signal"
                break
            now = time.monotonic()
            if now >= started + limit:
                ending = "timeout"
                break
            if tick and now >= nextTick:
                tick(now - started)
                nextTick += 1
            wake = min(started + limit, nextTick if tick else started + limit)
            for key, _ in sel.select(max(0.0, wake - now)):
                if key.data == "signal":
                    drain(watch.Pipe[0])
                elif key.data == "exit":
                    exited = True
                elif key.data == "in":
                    try:
                        n = os.write(proc.stdin.fileno(), pending[:RECEIVE_BYTES])
                        pending = pending[n:]
                    except BlockingIOError:
                        continue
                    except OSError:  # the child stopped reading
                        pending = pending[:0]
                    if not pending:
                        sel.unregister(proc.stdin)
                        proc.stdin.close()
                elif key.data == "out" and not read():
                    sel.unregister(proc.stdout)
        if exited:
            # What it wrote before its end; a process it left behind in its
            # group may still hold the pipe, so nothing more is awaited.
            read()
    finally:
        sel.close()
        if proc.returncode is None:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except OSError:
                pass
        for f in (proc.stdin, proc.stdout):
            if not f.closed:
                f.close()
        watcher.join()
        proc.wait()
        closeQuietly(exitRead)
        closeQuietly(exitWrite)
    return proc.returncode, output, ending


def _childProblem(ending, what, limit):
    if ending == "signal":
        return problem("signal", "a signal came while %s ran; it was ended and collected" % what)
    return problem("timeout", "%s gave no answer within %.0f s; it was ended" % (what, limit))


def runProbe(probe, command, request=b"", netns=None, watch=None):
    """(output, problem): runs `probe COMMAND` with `request` on its
    standard input to its end, within its time limit. Without a watch of
    the caller's, the quit signals are watched for the call and raised again
    once the probe is ended and collected."""
    limit = ROUTE_SECONDS if command == "route" else PROBE_SECONDS
    own = None
    if watch is None:
        own, _ = watchSignals()  # None off the main thread: then unwatched
        watch = own
    try:
        c, p = startChild(probeArgv(probe, command, netns), request)
        if p:
            return None, p
        _, out, ending = waitChild(c, limit, watch)
        if ending:
            return None, _childProblem(ending, "probe " + command, limit)
        return out, None
    finally:
        if own is not None:
            unwatchSignals(own, again=True)


def route(probe, netns=None, watch=None):
    """(index, problem): `probe route`, the interface index to measure
    through (0: no physical interface carries the default route)."""
    out, p = runProbe(probe, "route", netns=netns, watch=watch)
    return (None, p) if p else routeIndex(out)


def routeIndex(out):
    """(index, problem) of what `probe route` printed."""
    try:
        index = json.loads(out)["index"]
        if isinstance(index, bool) or not isinstance(index, int):
            raise TypeError()
    except (ValueError, KeyError, TypeError):
        return None, problem("gone", "route printed %r, not a route answer" % out[:SHOWN_BYTES])
    return index, None


def measure(probe, index, targets, workers=None, netns=None, watch=None):
    """(result, problem): `probe measure` over targets ({"id","host","port"}
    objects): a dict from each admitted id to milliseconds or None. A
    request the probe rejects (nothing printed) is a problem of kind
    "input"."""
    request, p = measureRequest(index, targets, workers)
    if p:
        return None, p
    out, p = runProbe(probe, "measure", request, netns, watch)
    return (None, p) if p else measureResult(out)


def measureResult(out):
    """(result, problem) of what `probe measure` printed."""
    if not out:
        return None, problem("input", "the probe printed nothing: the request was rejected (over %d bytes, "
                             "over %d targets, or not a valid request)" % (MAX_REQUEST_BYTES, MAX_TARGETS))
    try:
        result = json.loads(out)
        if not isinstance(result, dict):
            raise ValueError()
    except ValueError:
        return None, problem("gone", "the probe printed something that is not a JSON object")
    return result, None

