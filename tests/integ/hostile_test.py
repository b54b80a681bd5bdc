"""The reference controller against a hostile neighbour and hostile input,
end to end: other processes (of another user, in a network namespace made
here) that connect to the controller's port before the broker; the
environment the broker and its children get; SIGTERM and SIGHUP in both
modes; control characters in outside text."""
import hashlib
import json
import os
import resource
import select
import shutil
import signal
import socket
import subprocess
import sys
import unicodedata
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import common  # noqa: E402

zc = common.loadLib()

PROFILE = {"log": {"access": "none"}, "inbounds": [{"protocol": "tun"}], "outbounds": [{}]}


def writeFile(d, name, text, mode=None):
    path = os.path.join(d, name)
    with open(path, "w") as f:
        f.write(text)
    if mode is not None:
        os.chmod(path, mode)
    return path


def field(line):
    """(tag, text) of a transcript line."""
    return line[10:19].strip(), line[20:].rstrip("\n")


def release(go, wait=False):
    """Lets a held broker go on: waits for it, or only if one still waits."""
    try:
        fd = os.open(go, os.O_WRONLY | (0 if wait else os.O_NONBLOCK))
    except OSError:  # nobody waits
        return
    os.write(fd, b"go\n")
    os.close(fd)


def heldBroker(test, d):
    """A directory with a broker that starts only once a line is written
    to its `go` pipe: the test broker (as broker-real, beside a copy of the
    stand-in core) behind a small wrapper. Returns (broker path, go path)."""
    os.symlink(common.BROKER, os.path.join(d, "broker-real"))
    shutil.copy2(common.CORE, os.path.join(d, "xray"))
    go = os.path.join(d, "go")
    os.mkfifo(go)
    test.addCleanup(release, go)
    wrapper = writeFile(d, "broker", '#!/bin/sh\nread go < "%s"\nexec "%s/broker-real" "$@"\n' % (go, d), 0o755)
    return wrapper, go


class controller:
    """A controller run whose transcript is read line by line."""

    def __init__(self, test, argv, env=None):
        self.P = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        test.addCleanup(self.end)
        self.Lines = []

    def until(self, tag):
        """Reads up to the first line with this tag and returns its text."""
        for line in self.P.stdout:
            self.Lines.append(line)
            if field(line)[0] == tag:
                return field(line)[1]
        raise AssertionError("no %r line:\n%s" % (tag, "".join(self.Lines)))

    def finish(self):
        out, err = self.P.communicate(timeout=120)
        self.Lines += out.splitlines(True)
        return self.P.returncode, err

    def text(self):
        return "".join(self.Lines)

    def values(self, tag):
        return [field(l)[1] for l in self.Lines if field(l)[0] == tag]

    def end(self):
        # Its pipes may be held by what it started: they are closed, not read.
        if self.P.poll() is None:
            self.P.kill()
        self.P.wait()
        self.P.stdout.close()
        self.P.stderr.close()


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def sessionArgs(d, *extra):
    store = os.path.join(d, "store")
    os.makedirs(store, exist_ok=True)
    return [common.python(), common.CTL, "session", "--env", "ZAVLEN_TEST_STORE=" + store] + list(extra), store


# A stranger: connects, misbehaves as asked, reports its own port, and
# holds its end until its standard input ends.
STRANGER = r"""
import socket, struct, sys
c = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
port = c.getsockname()[1]
if sys.argv[2] == "wrong":
    c.sendall(b"0" * 64 + b"\n")
elif sys.argv[2] == "reset":
    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.close()
print(port, flush=True)
sys.stdin.read()
"""


@unittest.skipUnless(common.namespacesWork(), "needs root and `ip netns`")
class Strangers(unittest.TestCase):
    def test_strangers_first_do_not_decide_the_session(self):
        ns = "zvstranger%d" % os.getpid()
        subprocess.run(["ip", "netns", "add", ns], check=True)
        self.addCleanup(subprocess.run, ["ip", "netns", "del", ns])
        subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
        d = common.workDir(self)
        broker, go = heldBroker(self, d)
        profile = writeFile(d, "p.json", json.dumps(PROFILE))
        argv, store = sessionArgs(d, "--broker", broker, "--hold", "0", profile)
        c = controller(self, ["ip", "netns", "exec", ns] + argv)
        port = c.until("listen").split(":")[1]
        # Each as the user nobody, and each in the listen queue before the
        # broker is let go.
        ports = {}
        for mode in ("silent", "wrong", "reset"):
            s = subprocess.Popen(["ip", "netns", "exec", ns, "setpriv", "--reuid=65534", "--regid=65534",
                                  "--clear-groups", common.python(), "-c", STRANGER, port, mode],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            self.addCleanup(s.wait)
            self.addCleanup(s.stdout.close)
            self.addCleanup(s.stdin.close)
            ports[mode] = s.stdout.readline().strip()
            self.assertTrue(ports[mode].isdigit(), "the stranger %s did not connect" % mode)
        # All three are told apart from the broker (the silent one after
        # its time is up) while the listener stays open for the broker.
        for _ in ports:
            c.until("stranger")
        release(go, wait=True)
        code, err = c.finish()
        self.assertEqual(code, 0, c.text() + err)
        self.assertIn("<- ready", c.text())
        reports = c.values("stranger")
        self.assertEqual(len(reports), 3, c.text())
        for mode, words in (("silent", "sent no line 1 within 2 s"), ("wrong", "not the ticket digest"),
                            ("reset", "")):
            mine = [r for r in reports if r.startswith("127.0.0.1:%s " % ports[mode])]
            self.assertEqual(len(mine), 1, "%s: %s" % (mode, c.text()))
            self.assertIn(words, mine[0])
            self.assertIn("another process, not the broker", mine[0])
        # The reset one was either reset or closed when it was read.
        self.assertRegex([r for r in reports if ports["reset"] in r][0], "reset|closed the connection")
        digest = c.values("<- digest")
        self.assertEqual(len(digest), 1)
        self.assertNotIn(":%s:" % ports["silent"], digest[0])
        self.assertEqual(os.listdir(store), [n for n in os.listdir(store) if not n.startswith("key-")])


def enoughDescriptors(n):
    """Raises the soft descriptor limit (which children inherit) so that
    this process and the controller can hold n connections each and the
    controller's own bound, half its limit, is not below n; False when
    the hard limit does not allow it."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 2 * n + 64
    if soft != resource.RLIM_INFINITY and soft < want:
        if hard != resource.RLIM_INFINITY and hard < want:
            return False
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    return True


def closedByPeer(sock, seconds):
    """True when the other end closed the connection within `seconds`."""
    sock.settimeout(seconds)
    try:
        return sock.recv(1) == b""
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True


class Accept(unittest.TestCase):
    """The controller's accept rules, each with the broker getting through."""

    def test_the_oldest_of_256_unproven_connections_is_closed(self):
        if not enoughDescriptors(zc.MAX_PEERS + 2):
            self.skipTest("the hard descriptor limit is below %d" % (2 * zc.MAX_PEERS + 68))
        d = common.workDir(self)
        broker, go = heldBroker(self, d)
        profile = writeFile(d, "p.json", json.dumps(PROFILE))
        argv, _ = sessionArgs(d, "--broker", broker, "--hold", "0", profile)
        c = controller(self, argv)
        port = int(c.until("listen").split(":")[1])
        socks = []
        for _ in range(zc.MAX_PEERS + 1):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            self.addCleanup(s.close)
            socks.append(s)
        # The one beyond the bound pushes out the oldest, at once (long
        # before the oldest's time is up) ...
        self.assertTrue(closedByPeer(socks[0], zc.PEER_SECONDS * 5), "the oldest connection was not closed")
        first = c.until("stranger")
        self.assertEqual(first, "127.0.0.1:%d was the oldest of %d connections without line 1: another process, "
                         "not the broker; closed" % (socks[0].getsockname()[1], zc.MAX_PEERS))
        # ... and only the oldest: the other 256 are still held.
        readable, _, _ = select.select(socks[1:], [], [], 0)
        self.assertEqual(readable, [], "connections closed beside the oldest")
        # The broker comes while the controller holds its bound of strangers.
        release(go, wait=True)
        code, err = c.finish()
        self.assertEqual(code, 0, c.text() + err)
        self.assertIn("<- ready", c.text())
        self.assertIn("%d connections from other processes in all, each closed" % len(socks), c.values("stranger"))
        for s in socks:
            self.assertTrue(closedByPeer(s, 10), "a stranger's connection was left open")

    def test_a_line_1_that_is_not_the_digest_and_a_newline_is_closed(self):
        d = common.workDir(self)
        broker, go = heldBroker(self, d)
        profile = writeFile(d, "p.json", json.dumps(PROFILE))
        argv, _ = sessionArgs(d, "--broker", broker, "--hold", "0", profile)
        c = controller(self, argv)
        ticket = c.until("ticket").split(" ")[0]
        port = int(c.until("listen").split(":")[1])
        # These strangers know the digest (they can read the ticket, as the
        # controller's own user can), but send it in the wrong form.
        with open(ticket, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest().encode()
        self.assertRegex(digest, rb"[a-f]", "a digest without letters cannot show the case rule")
        cases = [
            ("65 bytes with no newline", b"0" * 65, "sent more than 64 bytes without a newline"),
            ("the digest, then more on the line", digest + b"0\n", "sent more than 64 bytes without a newline"),
            ("the digest ended by CR LF", digest + b"\r\n", "sent more than 64 bytes without a newline"),
            ("the digest in upper case", digest.upper() + b"\n", "not the ticket digest"),
            ("63 digits", digest[:63] + b"\n", "not the ticket digest"),
            ("an empty line", b"\n", "not the ticket digest"),
        ]
        for name, sent, words in cases:
            with self.subTest(name):
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
                self.addCleanup(s.close)
                s.sendall(sent)
                # Closed on what it sent, not for its silence: the report
                # names the rule, and it comes before the time is up.
                self.assertTrue(closedByPeer(s, zc.PEER_SECONDS * 5), "still open")
                report = c.until("stranger")
                self.assertTrue(report.startswith("127.0.0.1:%d " % s.getsockname()[1]), report)
                self.assertIn(words, report)
        release(go, wait=True)
        code, err = c.finish()
        self.assertEqual(code, 0, c.text() + err)
        self.assertIn("<- ready", c.text())
        self.assertEqual(len(c.values("<- digest")), 1)


class Environment(unittest.TestCase):
    def test_the_broker_gets_a_fixed_environment_and_signals_stop_the_run(self):
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal.Signals(sig).name):
                d = common.workDir(self)
                record = os.path.join(d, "record")
                profile = writeFile(d, "p.json", json.dumps(dict(PROFILE, standin={"record": record})))
                argv, store = sessionArgs(d, "--broker", common.BROKER, "--core", common.CORE,
                                          "--env", "ZAVLEN_TEST_SCUTIL_FAIL=0", profile)
                caller = dict(os.environ, LD_LIBRARY_PATH="/nonexistent", ZAVLEN_CALLER_ONLY="1",
                              HOME="/home/nobody-here", PATH="/tmp/nowhere:" + os.environ.get("PATH", ""))
                c = controller(self, argv, env=caller)
                broker = int(c.until("pid").split()[-1])
                c.until("running")
                publisher = None
                with open(os.path.join(store, "events")) as f:
                    for e in f.read().splitlines():
                        if e.startswith("publisher "):
                            publisher = int(e.split()[1])
                want = ["PATH=/usr/bin:/bin:/usr/sbin:/sbin", "ZAVLEN_TEST_STORE=" + store,
                        "ZAVLEN_TEST_SCUTIL_FAIL=0"]
                # What the broker started with, and what its system-tool child got.
                for pid in (broker, publisher):
                    with open("/proc/%d/environ" % pid, "rb") as f:
                        got = [e.decode() for e in f.read().split(b"\0") if e]
                    self.assertEqual(sorted(got), sorted(want), pid)
                self.assertEqual(os.readlink("/proc/%d/cwd" % broker), "/")
                with open(record) as f:
                    core = int([l for l in f.read().splitlines() if l.startswith("pid\t")][0].split("\t")[1])
                c.P.send_signal(sig)
                code, err = c.finish()
                self.assertEqual(code, 0, c.text() + err)
                tags = [field(l)[0] for l in c.Lines]
                self.assertLess(tags.index("signal"), tags.index("-> stop"))
                self.assertLess(tags.index("-> stop"), tags.index("<- idle"))
                for pid in (broker, publisher, core):
                    self.assertFalse(alive(pid), "%d still running" % pid)
                ticket = c.values("ticket")[0].split(" ")[0]
                self.assertFalse(os.path.exists(os.path.dirname(ticket)))

    def test_a_signal_before_the_broker_connects(self):
        d = common.workDir(self)
        broker, _ = heldBroker(self, d)
        profile = writeFile(d, "p.json", json.dumps(PROFILE))
        argv, _ = sessionArgs(d, "--broker", broker, profile)
        c = controller(self, argv)
        pid = int(c.until("pid").split()[-1])
        ticket = c.values("ticket")[0].split(" ")[0]
        c.P.send_signal(signal.SIGTERM)
        code, err = c.finish()
        self.assertEqual(code, 130, c.text() + err)
        self.assertIn("SIGTERM before the broker had shown the ticket digest", c.text())
        self.assertFalse(alive(pid))
        self.assertFalse(os.path.exists(os.path.dirname(ticket)))


@unittest.skipUnless(common.namespacesWork(), "needs the namespace lab (root)")
class ProbeSignals(unittest.TestCase):
    lab = "zvsig%d" % os.getpid()

    @classmethod
    def setUpClass(cls):
        cls.addClassCleanup(subprocess.run, [common.DEMO, "lab-down", cls.lab], capture_output=True)
        subprocess.run([common.DEMO, "lab-up", cls.lab], check=True)

    def test_a_signal_ends_and_collects_the_probe(self):
        d = common.workDir(self)
        # Addresses in the lab's subnet that nobody holds: each connect waits
        # for its budget, so the measurement runs for seconds.
        servers = writeFile(d, "servers.json", json.dumps(["1.2.3.%d:443" % n for n in range(20, 29)]))
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal.Signals(sig).name):
                c = controller(self, [common.python(), common.CTL, "probe", "--probe", common.PROBE,
                                      "--netns", self.lab + "-p", servers])
                pid = int(c.until("pid").split()[-1])
                c.P.send_signal(sig)
                code, err = c.finish()
                self.assertEqual(code, 130, c.text() + err)
                self.assertIn("the probe was ended and collected", c.text())
                self.assertFalse(alive(pid))
                left = subprocess.run(["ip", "netns", "pids", self.lab + "-p"], capture_output=True, text=True)
                self.assertEqual(left.stdout.split(), [])


def rawControls(text):
    return [ch for ch in text if ch != "\n" and unicodedata.category(ch) in ("Cc", "Cf", "Zl", "Zp")]


class Escapes(unittest.TestCase):
    NASTY = ["\x1b[2J\x1b[H", "\x1b]0;owned\x07", "\r\x1b[K", "\u202egnp.exe", "\x9b1m", "\u2028", "\x00"]

    def test_servers_are_printed_escaped(self):
        d = common.workDir(self)
        servers = [{"id": "id" + n, "host": "h" + n + ".example", "port": 443} for n in self.NASTY]
        servers += ["\x1b[31mred:443", {"id": "", "host": "\x1b[5mblink", "port": 1}]
        path = writeFile(d, "servers.json", json.dumps(servers))
        p = subprocess.run([common.python(), common.CTL, "probe", "--probe", common.PROBE, "--index", "0", path],
                           capture_output=True, timeout=120)
        out = p.stdout.decode("utf-8")
        self.assertEqual(p.returncode, 0, out)
        self.assertEqual(rawControls(out), [], out)
        for shown in ("id\\x1b[2J\\x1b[H", "\\x1b]0;owned\\x07", "\\u202egnp", "\\x9b1m", "\\u2028", "\\x00",
                      "\\x1b[31mred:443", '"" is empty'):
            self.assertIn(shown, out)

    def test_file_names_and_broker_lines_are_printed_escaped(self):
        d = common.workDir(self)
        bad = writeFile(d, "bad\x1b[2J.json", '{"inbounds":[]}')
        argv, _ = sessionArgs(d, "--broker", common.BROKER, "--core", common.CORE, bad)
        p = subprocess.run(argv, capture_output=True, timeout=120)
        out = p.stdout.decode("utf-8")
        self.assertEqual(p.returncode, 2, out)
        self.assertIn("bad\\x1b[2J.json", out)
        self.assertEqual(rawControls(out), [], out)
        # A peer that shows the ticket digest, then sends a title sequence.
        # It reads until the controller closes: ending with the profile line
        # unread would reset the connection, and a reset can take the title
        # line with it before the controller has read it.
        fake = writeFile(d, "fake-broker", "#!%s\nimport hashlib, socket, sys\n"
                         "c = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
                         "t = open(sys.argv[2], 'rb').read()\n"
                         "c.sendall(hashlib.sha256(t).hexdigest().encode() + b'\\n')\n"
                         "c.makefile('rb').readline()\n"
                         "c.sendall(b'\\x1b]0;owned\\x07\\n')\n"
                         "while c.recv(65536):\n    pass\n" % common.python(), 0o755)
        good = writeFile(d, "good.json", json.dumps(PROFILE))
        argv, _ = sessionArgs(d, "--broker", fake, "--core", common.CORE, good)
        p = subprocess.run(argv, capture_output=True, timeout=120)
        out = p.stdout.decode("utf-8")
        self.assertEqual(p.returncode, 4, out)
        self.assertIn('unexpected line from the broker: "\\x1b]0;owned\\x07"', out)
        self.assertEqual(rawControls(out), [], out)


if __name__ == "__main__":
    for f in (common.BROKER, common.CORE, common.SCUTIL, common.PROBE):
        if not os.path.exists(f):
            sys.exit("missing %s: build first" % f)
    unittest.main(verbosity=2)
