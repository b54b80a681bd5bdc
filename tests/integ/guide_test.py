"""The protocol guide's examples, checked against the programs.

Without arguments: the digests shown are recomputed, the profile line is the
compacted profile, the example profile is approved and run by the broker,
and every measure request parses as the guide says.

With --measure (root): each measure request is piped into `probe measure`
in the demo's namespace lab and must give the output shown, with any
positive integer where the guide shows a number; `probe route` there must
give the route answer shown. Exit status 77 when the lab cannot be made.
"""
import hashlib
import json
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import common  # noqa: E402

ctl = common.loadCtl()


def examples():
    """name -> the text of the fenced block right after <!-- example: name -->."""
    with open(common.GUIDE) as f:
        text = f.read()
    found = {}
    for m in re.finditer(r"<!-- example: ([^>]+?) -->\n```[a-z]*\n(.*?)```", text, re.S):
        found[m.group(1)] = m.group(2)
    return found


EX = examples()


def pairs():
    names = sorted(k.split(" ", 1)[1] for k in EX if k.startswith("measure-request "))
    return [(n, EX["measure-request " + n], EX["measure-result " + n]) for n in names]


def shape(text):
    """The output with every number written as N, so that any time matches."""
    return re.sub(r'(":)[0-9]+(?=[,}])', r"\1N", text)


class Guide(unittest.TestCase):
    def test_digests(self):
        ticket = EX["ticket"].rstrip("\n").encode()
        self.assertRegex(ticket, rb"\Azavlen-v1:[0-9a-f]{64}\Z")
        self.assertEqual(EX["ticket-digest"].strip(), hashlib.sha256(ticket).hexdigest())
        line = ctl.compactJSON(EX["profile"].encode())
        self.assertEqual(EX["profile-line"].rstrip("\n").encode(), line)
        digest = hashlib.sha256(line).hexdigest()
        self.assertEqual(EX["profile-digest"].strip(), digest)
        listLine = ctl.listLine([digest])
        self.assertEqual(EX["list"].rstrip("\n").encode(), listLine)
        self.assertEqual(EX["commitment"].strip(), hashlib.sha256(listLine).hexdigest())

    def test_example_profile_runs(self):
        d = common.workDir(self)
        path = os.path.join(d, "profile.json")
        with open(path, "w") as f:
            f.write(EX["profile"])
        store = os.path.join(d, "store")
        os.makedirs(store)
        p = subprocess.run([common.python(), common.CTL, "session", "--broker", common.BROKER,
                            "--core", common.CORE, "--env", "ZAVLEN_TEST_STORE=" + store,
                            "--hold", "0", path], capture_output=True, text=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertIn("<- ready", p.stdout)
        # The commitment the controller put on the command line is the guide's.
        self.assertIn(EX["commitment"].strip()[:12], p.stdout)

    def test_requests_are_what_they_claim(self):
        self.assertGreaterEqual(len(pairs()), 1)
        for name, request, result in pairs():
            with self.subTest(name):
                doc = json.loads(request)
                if result.strip() == "":
                    # Rejected: it parses, but some value has the wrong type.
                    ports = [t.get("port") for t in doc.get("targets", [])]
                    self.assertTrue(any(not isinstance(p, int) for p in ports))
                else:
                    self.assertIsInstance(json.loads(result), dict)


class Lab(unittest.TestCase):
    lab = "zvguide%d" % os.getpid()

    @classmethod
    def setUpClass(cls):
        # Removed again even when the making fails halfway.
        cls.addClassCleanup(subprocess.run, [common.DEMO, "lab-down", cls.lab], capture_output=True)
        subprocess.run([common.DEMO, "lab-up", cls.lab], check=True)

    def probe(self, command, stdin=b""):
        return subprocess.run(["ip", "netns", "exec", self.lab + "-p", common.PROBE, command],
                              input=stdin, capture_output=True, timeout=60)

    def test_route(self):
        out = self.probe("route")
        self.assertEqual(out.stdout.decode(), EX["route-result"])
        self.assertEqual(out.stderr, b"")

    def test_measure_examples(self):
        for name, request, result in pairs():
            with self.subTest(name):
                out = self.probe("measure", request.encode())
                self.assertEqual(out.returncode, 0)
                self.assertEqual(out.stderr, b"")
                got = out.stdout.decode()
                self.assertEqual(shape(got), shape(result), "request %s:\n%s" % (name, request))
                for v in json.loads(got or "{}").values():
                    self.assertTrue(v is None or v >= 1)


if __name__ == "__main__":
    if "--measure" in sys.argv:
        sys.argv.remove("--measure")
        if not common.namespacesWork():
            print("skipped: the namespace lab needs root and `ip netns`")
            sys.exit(77)
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(Lab)
    else:
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(Guide)
    ok = unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful()
    sys.exit(0 if ok else 1)
