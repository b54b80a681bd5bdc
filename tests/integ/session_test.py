"""The reference controller's session logic, end to end against the test
broker with the stand-in proxy core and system-configuration tool, and its
own functions (ticket, compaction, acceptance precheck, result table)."""
import json
import os
import re
import signal
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import common  # noqa: E402

ctl = common.loadCtl()
zc = common.loadLib()

START = "2026/01/01 00:00:00 [Warning] core: Xray 1.8.24 started\n"


def profile(**extra):
    """An acceptable profile; `standin` steers the stand-in core."""
    doc = {"log": {"access": "none", "loglevel": "warning"},
           "inbounds": [{"protocol": "tun", "tag": "tun-in"}],
           "outbounds": [{"protocol": "freedom"}]}
    doc.update(extra)
    return json.dumps(doc, indent=2)


def writeFile(d, name, text):
    path = os.path.join(d, name)
    with open(path, "w") as f:
        f.write(text)
    return path


class sessionRun:
    def __init__(self, proc, out, err, store):
        self.Code, self.Out, self.Err, self.Store = proc.returncode, out, err, store

    def tags(self):
        return [l[10:19].strip() for l in self.Out.splitlines() if l.startswith("[")]

    def value(self, tag):
        for l in self.Out.splitlines():
            if l.startswith("[") and l[10:19].strip() == tag:
                return l[20:]
        return None

    def storeEvents(self):
        try:
            with open(os.path.join(self.Store, "events")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []


def session(test, d, files, *args, broker=None, core=None):
    store = os.path.join(d, "store")
    os.makedirs(store, exist_ok=True)
    argv = [common.python(), common.CTL, "session", "--broker", broker or common.BROKER,
            "--env", "ZAVLEN_TEST_STORE=" + store]
    if core is not False:
        argv += ["--core", core or common.CORE]
    p = subprocess.run(argv + list(args) + list(files), capture_output=True, text=True, timeout=120)
    return sessionRun(p, p.stdout, p.stderr, store)


class leftovers:
    """What a session must not leave behind."""

    @staticmethod
    def check(test, r):
        ticket = r.value("ticket")
        if ticket:
            path = ticket.split(" ")[0]
            test.assertFalse(os.path.exists(os.path.dirname(path)), "ticket directory left behind")
        start = r.value("start")
        core = os.path.dirname(start.split(" ")[0]) if start else ""
        if os.path.basename(core).startswith("zavlen-ctl-core-"):
            test.assertFalse(os.path.exists(core), "core directory left behind")
        pid = r.value("pid")
        if pid:
            test.assertFalse(os.path.exists("/proc/%s" % pid.split()[-1]), "broker still running")
        keys = [n for n in os.listdir(r.Store) if n.startswith("key-")]
        test.assertEqual(keys, [], "DNS override left in the store")


class EndToEnd(unittest.TestCase):
    def test_profiles_run_in_turn_and_the_core_gets_the_compacted_line(self):
        d = common.workDir(self)
        rec = os.path.join(d, "record")
        a = writeFile(d, "a.json", profile(standin={"record": rec}))
        b = writeFile(d, "b.json", profile(note="second profile \t with  blanks"))
        r = session(self, d, [a, b], "--hold", "0", "--run", "1", "--run", "b.json", "--run", "1")
        self.assertEqual(r.Code, 0, r.Out)
        self.assertEqual(r.Err, "", "the broker and the controller print nothing on stderr")
        self.assertEqual(r.tags().count("<- ready"), 3, r.Out)
        self.assertEqual(r.tags().count("<- idle"), 3, r.Out)
        self.assertIn("exit status 0", r.value("exited"))
        # The core got exactly the line whose digest was on the list.
        with open(rec + ".stdin", "rb") as f:
            got = f.read()
        with open(a, "rb") as f:
            want = zc.compactJSON(f.read())
        self.assertEqual(got, want)
        self.assertNotIn(b"\n", got)
        self.assertIn(zc.hexDigest(want)[:12], r.value("profile"))
        ev = r.storeEvents()
        self.assertEqual(sum(e.startswith("add ") for e in ev), 3, ev)
        self.assertEqual(sum(e.startswith("remove ") for e in ev), 3, ev)
        leftovers.check(self, r)

    def test_ctrl_c_sends_stop_and_waits_for_idle(self):
        d = common.workDir(self)
        events = os.path.join(d, "core-events")
        a = writeFile(d, "a.json", profile(standin={"events": events}))
        store = os.path.join(d, "store")
        os.makedirs(store)
        p = subprocess.Popen([common.python(), common.CTL, "session", "--broker", common.BROKER,
                              "--core", common.CORE, "--env", "ZAVLEN_TEST_STORE=" + store, a],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        seen = []
        for line in p.stdout:
            seen.append(line)
            if "press Ctrl-C" in line:
                p.send_signal(signal.SIGINT)
                break
        rest, err = p.communicate(timeout=60)
        r = sessionRun(p, "".join(seen) + rest, err, store)
        self.assertEqual(r.Code, 0, r.Out + err)
        tags = r.tags()
        self.assertLess(tags.index("<- ready"), tags.index("-> stop"))
        self.assertLess(tags.index("-> stop"), tags.index("<- idle"))
        self.assertEqual(err, "")
        with open(events) as f:
            self.assertIn("core-sigterm", f.read())
        leftovers.check(self, r)

    def test_every_way_a_session_ends(self):
        d = common.workDir(self)
        good = writeFile(d, "good.json", profile())
        two = writeFile(d, "two.json", json.dumps({"log": {"access": "none"}, "outbounds": [{}],
                                                   "inbounds": [{"protocol": "tun"}, {"protocol": "tun"}]}))
        early = writeFile(d, "early.json", profile(standin={"steps": ["x:1"]}))
        ends = writeFile(d, "ends.json", profile(standin={"steps": ["1:" + START, "s:200", "x:0"]}))
        silent = writeFile(d, "silent.json", profile(standin={"steps": ["s:60000"]}))
        other = writeFile(d, "other-core", "#!/bin/sh\nexit 0\n")
        os.chmod(other, 0o755)
        # A peer that connects but cannot show the ticket digest.
        fake = writeFile(d, "fake-broker", "#!%s\nimport socket, sys\n"
                         "c = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
                         "c.sendall(b'0' * 64 + b'\\n')\nc.recv(1)\n" % common.python())
        os.chmod(fake, 0o755)
        cases = [
            # name, files, args, keyword args, exit status, tag, words in the message
            ("unlisted profile", [good], ["--unlisted", good + ".copy", "--run", "2"], {}, 3, "refused",
             "not on the list"),
            ("listed but unacceptable", [two], ["--no-precheck", "--hold", "0"], {}, 3, "refused", "acceptance"),
            ("precheck stops it locally", [two], [], {}, 2, "error", "2 inbounds"),
            ("core ends before its start line", [early], ["--hold", "0"], {}, 7, "<- idle", "without ready"),
            ("core ends after ready", [ends], ["--hold", "30"], {}, 8, "<- idle", "by itself"),
            ("no answer in time", [silent], ["--ready-timeout", "1"], {}, 5, "timeout", "neither ready nor idle"),
            ("core refused by its digest", [good], ["--hold", "0"], {"core": other}, 7, "<- idle",
             "refused (its digest)"),
            ("not a broker", [good], [], {"broker": "/bin/true"}, 4, "gone", "without connecting"),
            ("wrong ticket digest", [good], [], {"broker": fake}, 6, "handshake",
             "no connection showed that it read our ticket"),
        ]
        with open(good + ".copy", "w") as f:
            f.write(profile(note="not listed"))
        for name, files, args, kw, code, tag, words in cases:
            with self.subTest(name):
                r = session(self, d, files, *args, **kw)
                self.assertEqual(r.Code, code, r.Out + r.Err)
                self.assertIn(words, r.value(tag) or "", r.Out)
                self.assertEqual(r.Err, "")
                if name == "precheck stops it locally":
                    self.assertNotIn("start", r.tags())
                leftovers.check(self, r)

    def test_precheck_agrees_with_the_broker(self):
        # Each document goes through the real broker with the precheck off:
        # the broker's verdict (ready, or the close) must be the precheck's.
        d = common.workDir(self)
        tun = [{"protocol": "tun"}]
        out = [{}]
        docs = [
            {"log": {"access": "none"}, "inbounds": tun, "outbounds": out},
            {"LOG": {"Access": "none"}, "Inbounds": [{"PROTOCOL": "tun"}], "OUTBOUNDS": [None]},
            {"log": {"access": "none", "error": ""}, "inbounds": tun, "outbounds": out, "extra": {"x": [1]}},
            {"log": {"access": "none", "error": None}, "inbounds": tun, "outbounds": out},
            {"log": {"access": "none", "error": "/var/log/x"}, "inbounds": tun, "outbounds": out},
            {"log": {"access": "None"}, "inbounds": tun, "outbounds": out},
            {"log": {"access": "none"}, "inbounds": [{"protocol": "TUN"}], "outbounds": out},
            {"log": {"access": "none"}, "inbounds": tun, "outbounds": []},
            {"log": {"access": "none"}, "inbounds": tun, "outbounds": None},
            {"log": {"access": "none"}, "inbounds": tun},
            {"log": {"access": "none"}, "inbounds": [{"protocol": 1}], "outbounds": out},
            {"log": {"access": "none"}, "inbounds": {"protocol": "tun"}, "outbounds": out},
            None,
            [1],
        ]
        texts = [json.dumps(x) for x in docs]
        # Repeated members: the later one wins; a repeated object changes
        # only what it names; null leaves a text unchanged.
        texts += [
            '{"log":{"access":"none"},"inbounds":[{"protocol":"tun"}],"inbounds":[],"outbounds":[{}]}',
            '{"log":{"access":"none"},"Log":{"error":""},"inbounds":[{"protocol":"tun"}],"outbounds":[{}]}',
            '{"log":{"access":"none","access":null},"inbounds":[{"protocol":"tun"}],"outbounds":[{}]}',
            '{"log":{"access":"none"},"inbounds":[{"protocol":"tun"}],"outbounds":[{}]} {}',
            # Names fold as the core folds them: a long s is s (raw or
            # escaped); a dotless i is no i.
            '{"log":{"access":"none","acce\u017fs":"/x"},"inbounds":[{"protocol":"tun"}],"outbounds":[{}]}',
            '{"log":{"access":"none"},"inbounds":[{"protocol":"tun"}],"outbounds":[{}],"inbound\\u017f":[]}',
            '{"log":{"access":"none"},"inbounds":[{"protocol":"tun"}],"outbounds":[{}],'
            '"\u0131nbounds":[]}',
        ]
        for i, text in enumerate(texts):
            with self.subTest(text):
                path = writeFile(d, "p%d.json" % i, text)
                with open(path, "rb") as f:
                    verdict = zc.profileProblem(zc.compactJSON(f.read()))
                r = session(self, d, [path], "--no-precheck", "--hold", "0")
                self.assertEqual(r.Code, 0 if verdict is None else 3, "precheck: %s\n%s" % (verdict, r.Out))


class StandInStore(unittest.TestCase):
    def test_a_missing_store_is_named(self):
        d = common.workDir(self)
        good = writeFile(d, "good.json", profile())
        missing = os.path.join(d, "no-such-store")
        # The controller says it before starting anything...
        p = subprocess.run([common.python(), common.CTL, "session", "--broker", common.BROKER, "--core",
                            common.CORE, "--env", "ZAVLEN_TEST_STORE=" + missing, good],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(p.returncode, 2, p.stdout)
        self.assertIn("ZAVLEN_TEST_STORE=%s: no such directory" % missing, p.stdout)
        self.assertNotIn("] start", p.stdout)
        # ...and the stand-in itself, run without the variable or with it,
        # says what is wrong, fails, and makes no directory anywhere.
        tmp = os.path.join(d, "tmp")
        os.makedirs(tmp)
        for env, words in (({}, "ZAVLEN_TEST_STORE is not set"),
                           ({"ZAVLEN_TEST_STORE": missing}, "the store directory %s (ZAVLEN_TEST_STORE) does not "
                            "exist" % missing)):
            with self.subTest(words):
                p = subprocess.run([common.SCUTIL], input="show State:/x\n", capture_output=True, text=True,
                                   env=dict(env, TMPDIR=tmp, PATH="/usr/bin:/bin"), timeout=60)
                self.assertEqual(p.returncode, 1)
                self.assertIn(words, p.stderr)
                self.assertEqual(os.listdir(tmp), [])
                self.assertFalse(os.path.exists(missing))

    def test_a_session_without_a_store(self):
        d = common.workDir(self)
        good = writeFile(d, "good.json", profile())
        p = subprocess.run([common.python(), common.CTL, "session", "--broker", common.BROKER, "--core",
                            common.CORE, "--hold", "0", good], capture_output=True, text=True, timeout=120)
        self.assertEqual(p.returncode, 7, p.stdout)
        self.assertIn("no --env ZAVLEN_TEST_STORE=DIR", p.stdout)


class Functions(unittest.TestCase):
    def test_ticket(self):
        # Mode 0600 whatever the umask: the broker refuses a ticket that
        # group or others may read or write.
        for umask in (0o022, 0o000, 0o777):
            with self.subTest(umask=oct(umask)):
                old = os.umask(umask)
                try:
                    t, why = zc.makeTicket()
                finally:
                    os.umask(old)
                self.assertIsNone(why)
                try:
                    self.assertEqual(stat.S_IMODE(os.stat(t.Dir).st_mode), 0o700)
                    st = os.lstat(t.Path)
                    self.assertTrue(stat.S_ISREG(st.st_mode))
                    self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
                    self.assertTrue(os.path.basename(t.Path).startswith("zavlen-session-"))
                    with open(t.Path, "rb") as f:
                        self.assertEqual(f.read(), t.Content)
                    self.assertRegex(t.Content, rb"\Azavlen-v1:[0-9a-f]{64}\Z")
                    other, _ = zc.makeTicket()
                    zc.removeTicket(other)
                    self.assertNotEqual(t.Content, other.Content)
                finally:
                    zc.removeTicket(t)
                self.assertFalse(os.path.exists(t.Dir))
        # A failure is a value, and leaves nothing behind.
        t, why = zc.makeTicket(parent="/nonexistent/zavlen")
        self.assertIsNone(t)
        self.assertEqual(why.Kind, "os")

    def test_a_failed_launch_leaves_nothing(self):
        d = common.workDir(self)
        tmp = os.path.join(d, "tmp")
        os.makedirs(tmp)
        p = subprocess.run([common.python(), "-c", "import sys; sys.path.insert(0, %r); import zavlenctl as zc; "
                            "s, why = zc.startBroker(%r, b'[]'); print(s, why.Kind)"
                            % (os.path.dirname(common.LIB), os.path.join(d, "no-broker"))],
                           capture_output=True, text=True, env=dict(os.environ, TMPDIR=tmp), timeout=60)
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, "None os\n", ""))
        self.assertEqual(os.listdir(tmp), [], "the ticket was left behind")

    def test_compaction_keeps_strings(self):
        cases = [
            (b'{\n  "a" : [ 1 ,\t2 ]\r\n}\n', b'{"a":[1,2]}'),
            (b'{"s": "two  blanks\\n and \\" quote " }', b'{"s":"two  blanks\\n and \\" quote "}'),
            (b'{"s": "back\\\\" , "t" : " x "}', b'{"s":"back\\\\","t":" x "}'),
            (b'{"a":1,"a":2}', b'{"a":1,"a":2}'),
        ]
        for raw, want in cases:
            self.assertEqual(zc.compactJSON(raw), want)

    def test_list_line_limits(self):
        d = ["%064x" % i for i in range(500)]
        line, why = zc.listLine(d)
        self.assertIsNone(why)
        self.assertEqual(len(line), 33501)
        self.assertEqual(json.loads(line), d)
        # Duplicates count toward the 500, and an entry that could approve
        # nothing (upper case, another length) is refused here.
        for bad in ([], d + ["%064x" % 500], d[:250] * 2 + d[:1], ["%064X" % 10], ["%063x" % 1]):
            with self.subTest(len(bad)):
                line, why = zc.listLine(bad)
                self.assertIsNone(line)
                self.assertEqual(why.Kind, "input")
        self.assertIsNone(zc.listLine(d[:250] * 2)[1])

    def test_line_one(self):
        digest = ("%064x" % 0xabcdef).encode()
        for sent, verdict in ((b"", "wait"), (digest, "wait"), (digest + b"\n", "proved"),
                              (digest + b"\nready\n", "proved"), (digest.upper() + b"\n", "wrong"),
                              (digest + b"\r\n", "wrong"), (digest[:63] + b"\n", "wrong"),
                              (b"\n", "wrong"), (digest + b"0", "wrong"), (b"0" * 200 + b"\n", "wrong")):
            with self.subTest(sent):
                self.assertEqual(zc.lineOne(sent, digest)[0], verdict)
        self.assertEqual(zc.lineOne(digest + b"\nready\n", digest), ("proved", b"ready\n"))

    def test_measure_request(self):
        targets = [{"id": "a", "host": "1.2.3.4", "port": 443}]
        self.assertEqual(json.loads(zc.measureRequest(2, targets)[0]), {"index": 2, "targets": targets})
        self.assertEqual(json.loads(zc.measureRequest(2, targets, 32)[0])["workers"], 32)
        for bad in (0, 65, -1, True, "3", 3.0):
            with self.subTest(bad):
                self.assertEqual(zc.measureRequest(2, targets, bad)[1].Kind, "input")
        # What would make the probe refuse the whole request, or collapse two
        # ids into one, is refused before it starts.
        t = {"id": "a", "host": "1.2.3.4", "port": 443}
        for index, bad in ((2, ["1.2.3.4:443"]), (2, [dict(t, port="443")]), (2, [dict(t, port=True)]),
                           (2, [dict(t, port=0)]), (2, [dict(t, port=65536)]), (2, [dict(t, id=7)]),
                           (2, [dict(t, host=None)]), (2, [dict(t, id="\udcff")]), (2, [t, dict(t, host="1.2.3.5")]),
                           ("2", [t]), (True, [t]), (2.0, [t]), (2, "a")):
            with self.subTest(index=index, targets=bad):
                self.assertEqual(zc.measureRequest(index, bad)[1].Kind, "input")

    def test_durations_are_finite_and_not_negative(self):
        for opt in ("--hold", "--connect-timeout", "--ready-timeout", "--stop-timeout"):
            for value in ("nan", "-3", "inf", "-inf", "1e400", "soon"):
                with self.subTest(opt=opt, value=value):
                    p = subprocess.run([common.python(), common.CTL, "session", opt, value, "profile.json"],
                                       capture_output=True, text=True, timeout=60)
                    self.assertEqual(p.returncode, 2, p.stderr)
                    self.assertNotIn("Traceback", p.stderr)
                    self.assertIn(opt, p.stderr)

    def test_help_names_the_programs_and_the_statuses(self):
        for sub in ([], ["session"], ["probe"]):
            with self.subTest(sub):
                p = subprocess.run([common.python(), common.CTL] + sub + ["--help"], capture_output=True, text=True,
                                   timeout=60)
                self.assertEqual(p.returncode, 0)
                for words in ("/Library/PrivilegedHelperTools/broker", "/Applications/Zavlen.app/Contents/MacOS/probe",
                              "exit statuses:", "  6 ", "  130 "):
                    self.assertIn(words, p.stdout)
                if sub == ["probe"]:
                    self.assertIn("--workers N", p.stdout)
                    self.assertIn("1 to 64", p.stdout)
                if sys.platform.startswith("linux"):
                    self.assertIn("On Linux these paths do not exist", p.stdout)
                    self.assertIn("--broker build/tests/bin/broker --core build/standin/xray", p.stdout)
                    self.assertIn("--probe build/bin/probe", p.stdout)

    def test_servers_files(self):
        d = common.workDir(self)
        good = '[{"ID":"a","Host":"h.example","PORT":443},{"id":"b","host":"h.example"},"1.2.3.5:443"]'
        self.assertEqual(ctl.loadServers(writeFile(d, "good.json", good)),
                         [{"id": "a", "host": "h.example", "port": 443}, {"id": "b", "host": "h.example", "port": 0},
                          {"id": "1.2.3.5:443", "host": "1.2.3.5", "port": 443}])
        for text, words in (('{"index":2,"targets":[]}', "holds a measure request"),
                            ('{"servers":[]}', "expected a JSON array of servers"),
                            ('[{"id":"a","host":"h","port":"443"}]', "server 1: \"port\" is \"443\""),
                            ('[{"id":"a","host":"h","port":443.0}]', "without quotation marks, a fraction"),
                            ('[{"id":"a","host":"h","port":99999999999999999999}]', "not a number"),
                            ('[{"id":1,"host":"h","port":443}]', "\"id\" is 1, not a string"),
                            ('["ok:1", "h:x"]', "server 2: \"h:x\" is not host:port"),
                            ('[null]', "neither an object nor a string"),
                            ('[1,', "not JSON")):
            with self.subTest(text):
                with self.assertRaises(ValueError) as e:
                    ctl.loadServers(writeFile(d, "bad.json", text))
                self.assertIn(words, str(e.exception))

    def test_workers_reach_the_request(self):
        # A stand-in probe that records the request it is given.
        d = common.workDir(self)
        record = os.path.join(d, "request")
        fake = writeFile(d, "probe", '#!/bin/sh\nif [ "$1" = route ]; then echo \'{"index":2}\'; '
                         'else cat > "%s"; echo \'{"a":1}\'; fi\n' % record)
        os.chmod(fake, 0o755)
        servers = writeFile(d, "servers.json", '["1.2.3.4:443"]')
        for args, want in (([], None), (["--workers", "1"], 1), (["--workers", "64"], 64)):
            with self.subTest(args):
                p = subprocess.run([common.python(), common.CTL, "probe", "--probe", fake] + args + [servers],
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                with open(record) as f:
                    request = json.load(f)
                self.assertEqual(request.get("workers"), want)
                self.assertEqual("workers" in request, want is not None)
        # --json: the results as one document on standard output, sorted by
        # latency, nulls last; the transcript on standard error.
        answering = writeFile(d, "answering-probe", '#!/bin/sh\nif [ "$1" = route ]; then echo \'{"index":2}\'; '
                              'else cat >/dev/null; echo \'{"b":9,"a":null,"c":3}\'; fi\n')
        os.chmod(answering, 0o755)
        several = writeFile(d, "several.json", json.dumps([{"id": i, "host": "1.2.3.%d" % n, "port": n}
                                                           for n, i in enumerate("abcd", 4)]))
        p = subprocess.run([common.python(), common.CTL, "probe", "--probe", answering, "--json", several],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertIn("<- route", p.stderr)
        doc = json.loads(p.stdout)
        self.assertEqual(doc["index"], 2)
        self.assertEqual([(r["id"], r["ms"]) for r in doc["results"]], [("c", 3), ("b", 9), ("a", None)])
        self.assertEqual(doc["results"][0]["server"], "1.2.3.6:6")
        self.assertEqual(doc["not_admitted"], ["d"])
        # The library's calls under it: values, and failures as values.
        self.assertEqual(zc.route(fake), (2, None))
        result, why = zc.measure(fake, 2, [{"id": "a", "host": "1.2.3.4", "port": 443}], workers=8)
        self.assertEqual((result, why), ({"a": 1}, None))
        with open(record) as f:
            self.assertEqual(json.load(f)["workers"], 8)
        silent = writeFile(d, "silent-probe", "#!/bin/sh\ncat > /dev/null\n")
        os.chmod(silent, 0o755)
        for call, kind in ((lambda: zc.route(silent), "gone"), (lambda: zc.measure(silent, 2, []), "input"),
                           (lambda: zc.route(os.path.join(d, "none")), "os"),
                           (lambda: zc.measure(fake, 2, [], workers=65), "input")):
            value, why = call()
            self.assertIsNone(value)
            self.assertEqual(why.Kind, kind, why)
        # Out of range: refused before the probe is started at all.
        os.remove(record)
        for bad in ("0", "65", "-3"):
            with self.subTest(bad):
                p = subprocess.run([common.python(), common.CTL, "probe", "--probe", fake, "--workers", bad, servers],
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual(p.returncode, 2, p.stdout)
                self.assertIn("--workers %s: give 1 to 64" % bad, p.stdout)
                self.assertNotIn("] probe ", p.stdout)
                self.assertFalse(os.path.exists(record))

    def test_a_quit_signal_during_a_probe_call_ends_the_probe_first(self):
        # Without a watch of the caller's, measure() watches the quit signals
        # for the call: the probe is ended and collected, then the signal
        # takes its default course and ends the caller.
        d = common.workDir(self)
        pidfile = os.path.join(d, "pid")
        slow = writeFile(d, "probe", '#!/bin/sh\necho $$ > "%s.new"\nmv "%s.new" "%s"\nexec sleep 60\n'
                         % (pidfile, pidfile, pidfile))
        os.chmod(slow, 0o755)
        caller = subprocess.Popen([common.python(), "-c", "import sys; sys.path.insert(0, %r); import zavlenctl as zc; "
                                   "print(zc.measure(%r, 2, []))" % (os.path.dirname(common.LIB), slow)],
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(caller.kill)
        deadline = time.monotonic() + 30
        while not os.path.exists(pidfile):
            self.assertLess(time.monotonic(), deadline, "the stand-in probe did not start")
            time.sleep(0.01)
        with open(pidfile) as f:
            pid = int(f.read())
        caller.send_signal(signal.SIGTERM)
        out, _ = caller.communicate(timeout=30)
        self.assertEqual(caller.returncode, -signal.SIGTERM, out)
        self.assertEqual(out, "")
        self.assertFalse(os.path.exists("/proc/%d" % pid), "the probe was left running or uncollected")

    def test_result_table_sorts_nulls_last(self):
        targets = [{"id": i, "host": "h", "port": 1} for i in ("slow", "none", "fast", "", "fast", "mid")]
        rows, skipped = ctl.resultTable(targets, {"slow": 40, "none": None, "fast": 3, "mid": 12})
        self.assertEqual([r[0] for r in rows], ["fast", "mid", "slow", "none"])
        self.assertEqual([t["id"] for t in skipped], ["", "fast"])


if __name__ == "__main__":
    for f in (common.BROKER, common.CORE, common.SCUTIL):
        if not os.path.exists(f):
            sys.exit("missing %s: build first" % f)
    unittest.main(verbosity=2)
