"""The protocol guide, tried from itself.

Without arguments: the example files shown are the files in docs/examples,
the digests shown are recomputed, every console block marked `run` is run
verbatim (from a directory where tools/, docs/ and build/ are this tree's
and this build's) and must print what it shows, and the protocol rules the
guide states are tried against the broker.

With --measure (root): the blocks marked `run lab` are run the same way in
the demo's namespace lab, under a lab name of this test's own in place of
the guide's `zvlab`. Exit status 77 when the lab cannot be made.

Output is compared line by line after the variable parts are written alike:
the transcript's times, digits, paths and shortened digests. A `...` line
in the guide stands for any number of lines.
"""
import hashlib
import json
import os
import re
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import common  # noqa: E402

zc = common.loadLib()
EXAMPLES = os.path.join(common.REPO, "docs", "examples")


def guideBlocks():
    """(kind, argument, text) of each block marked <!-- kind: argument -->
    or <!-- kind argument --> right before it."""
    with open(common.GUIDE) as f:
        text = f.read()
    return [(m.group(1), m.group(2).strip(), m.group(3))
            for m in re.finditer(r"<!-- (example|file|run)[: ]?([^>]*?) -->\n```[a-z]*\n(.*?)```", text, re.S)]


BLOCKS = guideBlocks()
EX = {arg: text for kind, arg, text in BLOCKS if kind == "example"}
FILES = [(arg, text) for kind, arg, text in BLOCKS if kind == "file"]


def commands(block):
    """[(command, expected status, shown lines)] of a console block: a
    command starts with "$ ", goes on over lines ending in a backslash,
    and may end in "# exit status N"; the lines after it are its output."""
    out = []
    lines = block.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("$ "):
            cmd = [line[2:]]
            while cmd[-1].endswith("\\") and i + 1 < len(lines):
                i += 1
                cmd.append(lines[i])
            m = re.search(r"#\s*exit status (\d+)\s*$", cmd[-1])
            out.append(("\n".join(cmd), int(m.group(1)) if m else 0, []))
        else:
            out[-1][2].append(line)
        i += 1
    return out


def runBlocks(kind, lab=None):
    return [c for k, arg, text in BLOCKS if k == "run" and arg == kind for c in commands(text)]


def normal(line):
    """A line with what varies from run to run written alike."""
    line = re.sub(r"^\[ *[0-9.]+\] ", "[T] ", line)
    line = re.sub(r"\S*/\S*", "P", line)
    line = re.sub(r"[0-9a-f]{12}\.\.\.", "H...", line)
    line = re.sub(r"[0-9]+", "N", line)
    return re.sub(r"\s+", " ", line).strip()


def matches(shown, got):
    """True when the normalised output lines fit the shown ones, "..."
    standing for any run of lines. Notes (which depend on who runs it) are
    left out on both sides."""
    def keep(lines):
        return [normal(l) for l in lines if not normal(l).startswith("[T] note ")]
    want, have = keep(shown), keep(got)

    def fit(i, j):
        if i == len(want):
            return j == len(have)
        if want[i] == "...":
            return any(fit(i + 1, k) for k in range(j, len(have) + 1))
        return j < len(have) and want[i] == have[j] and fit(i + 1, j + 1)
    return fit(0, 0)


def verbatimDir(test):
    """A directory where the guide's relative paths lead to this tree and
    this build; TMPDIR points inside it, so what the commands make goes."""
    d = common.workDir(test)
    for name, target in (("tools", os.path.join(common.REPO, "tools")), ("docs", os.path.join(common.REPO, "docs")),
                         ("include", os.path.join(common.REPO, "include")), ("build", common.BUILD)):
        os.symlink(target, os.path.join(d, name))
    os.makedirs(os.path.join(d, "tmp"))
    # Others may enter it (nothing in it is secret: the tickets lie in
    # private directories of their own), so that the guide's probe run as
    # an unprivileged user reaches the copy it is given.
    for path in (d, os.path.join(d, "tmp")):
        os.chmod(path, 0o755)
    return d


def runVerbatim(test, cmds, lab=None):
    """Runs the commands in one shell, in order, as a reader would, and
    checks each one's status and output."""
    d = verbatimDir(test)
    script = ""
    for cmd, _, _ in cmds:
        script += (cmd.replace("zvlab", lab) if lab else cmd) + "\nprintf '\\036%s\\n' \"$?\"\n"
    env = dict(os.environ, TMPDIR=os.path.join(d, "tmp"))
    p = subprocess.run(["bash", "-c", script], cwd=d, env=env, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=600)
    parts = p.stdout.decode("utf-8", "backslashreplace").split("\x1e")
    outputs = []
    for k, (cmd, status, shown) in enumerate(cmds):
        got = parts[k]
        if k > 0:
            got = got.partition("\n")[2]
        code = parts[k + 1].partition("\n")[0]
        if lab:
            got = got.replace(lab, "zvlab")
        outputs.append(got)
        with test.subTest(cmd):
            test.assertEqual(code, str(status), "%s\n%s" % (cmd, got))
            test.assertTrue(matches(shown, got.splitlines()),
                            "%s\n--- shown:\n%s\n--- got:\n%s" % (cmd, "\n".join(shown), got))
    return outputs


# ---------------------------------------------------------- a raw client

class channel:
    """The controller's side of one broker session, by hand."""

    def __init__(self, test, listLine, commitment=None, broker=None):
        d = common.workDir(test)
        store = os.path.join(d, "store")
        os.makedirs(store)
        if broker is None:
            broker = os.path.join(d, "broker")
            os.symlink(common.BROKER, broker)
            subprocess.run(["cp", common.CORE, os.path.join(d, "xray")], check=True)
        t, why = zc.makeTicket()
        test.assertIsNone(why)
        test.addCleanup(zc.removeTicket, t)
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(30)
        self.Broker = subprocess.Popen([broker, str(listener.getsockname()[1]), t.Path,
                                        commitment or zc.hexDigest(listLine)],
                                       env={"PATH": zc.BROKER_PATH, "ZAVLEN_TEST_STORE": store})
        test.addCleanup(self.close)
        self.Sock, _ = listener.accept()
        listener.close()
        self.Sock.settimeout(60)
        self.In = self.Sock.makefile("rb")
        self.Line1 = self.In.readline()
        self.Sock.sendall(listLine + b"\n")

    def send(self, data):
        self.Sock.sendall(data)

    def line(self):
        """The next line, or None when the broker closed the channel."""
        got = self.In.readline()
        return got.rstrip(b"\n").decode() if got else None

    def close(self):
        if self.Sock is not None:
            self.In.close()
            self.Sock.close()
            self.Sock = None
            self.Broker.wait(timeout=60)


PROFILE = b'{"log":{"access":"none"},"inbounds":[{"protocol":"tun"}],"outbounds":[{}]}'


def listOf(*profiles):
    line, why = zc.listLine([zc.hexDigest(p) for p in profiles])
    assert why is None, why
    return line


class Guide(unittest.TestCase):
    def test_example_files(self):
        shown = {path for path, _ in FILES}
        used = " ".join(c for k, _, text in BLOCKS if k == "run" for c, _, _ in commands(text))
        for name in sorted(os.listdir(EXAMPLES)):
            with self.subTest(name):
                path = "docs/examples/" + name
                self.assertIn(path, used, "no command of the guide uses it")
        for path, text in FILES:
            with self.subTest(path):
                with open(os.path.join(common.REPO, path)) as f:
                    self.assertEqual(f.read(), text)
        self.assertIn("docs/examples/profile.json", shown)

    def test_digests(self):
        ticket = EX["ticket"].rstrip("\n").encode()
        self.assertRegex(ticket, rb"\Azavlen-v1:[0-9a-f]{64}\Z")
        self.assertEqual(EX["ticket-digest"].strip(), hashlib.sha256(ticket).hexdigest())
        with open(os.path.join(EXAMPLES, "profile.json"), "rb") as f:
            line = zc.compactJSON(f.read())
        self.assertEqual(EX["profile-line"].rstrip("\n").encode(), line)
        digest = hashlib.sha256(line).hexdigest()
        self.assertEqual(EX["profile-digest"].strip(), digest)
        listLine, _ = zc.listLine([digest])
        self.assertEqual(EX["list"].rstrip("\n").encode(), listLine)
        self.assertEqual(EX["commitment"].strip(), hashlib.sha256(listLine).hexdigest())

    def test_commands(self):
        outputs = runVerbatim(self, runBlocks(""))
        # The example profile ran, under the commitment the guide shows.
        self.assertIn(EX["commitment"].strip()[:12], "".join(outputs))

    def test_requests_are_what_they_claim(self):
        for name in sorted(os.listdir(EXAMPLES)):
            if name.startswith("measure-"):
                with self.subTest(name):
                    with open(os.path.join(EXAMPLES, name)) as f:
                        self.assertIsInstance(json.load(f), dict)


class Rules(unittest.TestCase):
    """What the guide says about the protocol, tried against the broker."""

    def test_any_64_byte_commitment_starts_the_broker(self):
        right = zc.hexDigest(listOf(PROFILE))
        for commitment in ("z" * 64, "\u00e9" * 32, right.upper()):
            with self.subTest(commitment):
                c = channel(self, listOf(PROFILE), commitment=commitment)
                self.assertRegex(c.Line1, rb"\A[0-9a-f]{64}\n\Z")
                c.send(PROFILE + b"\n")
                self.assertIsNone(c.line(), "closed right after line 2, nothing written")

    def test_profile_and_stop_together(self):
        slow = b'{"log":{"access":"none"},"inbounds":[{"protocol":"tun"}],"outbounds":[{}],' \
               b'"standin":{"steps":["s:10000","1:core: Xray 1 started\\n"]}}'
        c = channel(self, listOf(slow))
        c.send(slow + b"\nstop\n")
        self.assertEqual(c.line(), "idle")

    def test_only_whitespace_may_follow_the_document(self):
        for tail, ok in ((b" \t\r ", True), (b"\r", True), (b"x", False), (b"\x0c", False), (b" {}", False),
                         (b"\xc2\xa0", False)):
            with self.subTest(tail):
                p = PROFILE + tail
                c = channel(self, listOf(p))
                c.send(p + b"\n")
                self.assertEqual(c.line(), "ready" if ok else None)

    def test_which_limits_count_the_newline(self):
        for n, ok in ((34000, True), (34001, False)):
            with self.subTest("list of %d bytes" % n):
                lst = listOf(PROFILE)
                c = channel(self, lst + b" " * (n - len(lst)))
                c.send(PROFILE + b"\n")
                self.assertEqual(c.line(), "ready" if ok else None)
        for n, ok in ((1048575, True), (1048576, False)):
            with self.subTest("profile of %d bytes and a newline" % n):
                p = PROFILE + b" " * (n - len(PROFILE))
                c = channel(self, listOf(p))
                c.send(p + b"\n")
                self.assertEqual(c.line(), "ready" if ok else None)

    def test_what_the_list_may_hold(self):
        digest = zc.hexDigest(PROFILE)
        other = zc.hexDigest(b"another profile")
        quoted = '"%s"' % digest
        for name, text, ok in (
                ("a repeated digest", "[%s,%s]" % (quoted, quoted), True),
                ("whitespace around and between", ' \t[ %s ,\t"%s" ]\r' % (quoted, other), True),
                ("500 with repeats", "[%s]" % ",".join([quoted] * 500), True),
                ("501 with repeats", "[%s]" % ",".join([quoted] * 501), False),
                ("a blank inside an entry", '["%s "]' % digest[:63], False),
                ("upper case approves nothing", '["%s"]' % digest.upper(), False)):
            with self.subTest(name):
                c = channel(self, text.encode())
                c.send(PROFILE + b"\n")
                self.assertEqual(c.line(), "ready" if ok else None)

    def test_no_core_beside_the_broker(self):
        c = channel(self, listOf(PROFILE), broker=common.BROKER)
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(common.BROKER), "xray")))
        c.send(PROFILE + b"\n")
        self.assertEqual(c.line(), "idle")


class Lab(unittest.TestCase):
    lab = "zvguide%d" % os.getpid()

    def test_commands(self):
        # Removed again even when a command fails halfway.
        self.addCleanup(subprocess.run, [common.DEMO, "lab-down", self.lab], capture_output=True)
        cmds = runBlocks("lab")
        self.assertIn("lab-up", cmds[0][0])
        self.assertIn("lab-down", cmds[-1][0])
        outputs = runVerbatim(self, cmds, lab=self.lab)
        for (cmd, _, _), got in zip(cmds, outputs):
            if "probe measure" in cmd and got.strip():
                for v in json.loads(got).values():
                    self.assertTrue(v is None or v >= 1, cmd)


if __name__ == "__main__":
    if "--measure" in sys.argv:
        sys.argv.remove("--measure")
        if not common.namespacesWork():
            print("skipped: the namespace lab needs root and `ip netns`")
            sys.exit(77)
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(Lab)
    else:
        suite = unittest.TestSuite([unittest.defaultTestLoader.loadTestsFromTestCase(c) for c in (Guide, Rules)])
    ok = unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful()
    sys.exit(0 if ok else 1)
