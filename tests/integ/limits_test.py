"""The controller library's copies of the broker's and the probe's limits
against the C++ definitions.

Each constant is found by its name anywhere under broker/, probe/ and lib/
(the files move; the names stay), in the form `constexpr TYPE NAME = VALUE;`
(also `inline constexpr`, `static constexpr`), and its value is evaluated:
integer literals (with digit separators and suffixes), `std::size_t{4}`,
`<<`, `*`, `+`, `-`, parentheses, `std::chrono::seconds(12)` and the other
duration types, `12s` / `300ms` literals, and string literals. A constant
that is not defined yet is skipped with a message; one whose value differs
fails the test.
"""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import common  # noqa: E402

zc = common.loadLib()

SOURCES = [os.path.join(common.REPO, d) for d in ("broker", "probe", "lib")]

# The library's name, the C++ name, and the unit of the library's value
# ("s": seconds; otherwise the value as it stands).
PAIRS = [
    ("TICKET_MAGIC", "ticketMagic", None),
    ("TICKET_PREFIX", "ticketPrefix", None),
    ("TICKET_BYTES", "ticketSize", None),
    ("CONTROL_BUFFER_BYTES", "controlBuffer", None),
    ("MAX_LINE_BYTES", "maxLine", None),
    ("MAX_LIST_BYTES", "maxListLine", None),
    ("MAX_LIST_ENTRIES", "maxListEntries", None),
    ("CONNECT_SECONDS", "connectTimeout", "s"),
    ("HANDSHAKE_SECONDS", "handshakeTime", "s"),
    ("START_SECONDS", "startLimit", "s"),
    ("KILL_AFTER_SECONDS", "killAfter", "s"),
    ("MAX_REQUEST_BYTES", "maxInput", None),
    ("MAX_TARGETS", "maxTargets", None),
    ("MAX_ID_BYTES", "maxIDLength", None),
    ("PROBE_DEADLINE_SECONDS", "overallLimit", "s"),
    ("TARGET_BUDGET_SECONDS", "budgetLimit", "s"),
    ("DEFAULT_WORKERS", "defaultWorkers", None),
    ("MAX_WORKERS", "maxWorkers", None),
]

DURATIONS = {"hours": 3600, "minutes": 60, "seconds": 1, "milliseconds": 1e-3, "microseconds": 1e-6,
             "nanoseconds": 1e-9}
LITERAL_UNITS = {"h": 3600, "min": 60, "s": 1, "ms": 1e-3, "us": 1e-6, "ns": 1e-9}


class duration:
    """A value in seconds that came from a duration type or literal."""

    def __init__(self, seconds):
        self.Seconds = seconds


TOKEN = re.compile(r"""\s*(?:
    (?P<string>"(?:[^"\\]|\\.)*")
  | (?P<number>(?:0[xX][0-9a-fA-F']+|[0-9][0-9']*)(?P<suffix>[A-Za-z_]*))
  | (?P<name>[A-Za-z_][A-Za-z0-9_]*(?:::[A-Za-z_][A-Za-z0-9_]*)*)
  | (?P<op><<|>>|[-+*/(){}]))""", re.X)


def tokens(text):
    out, pos = [], 0
    text = text.strip()
    while pos < len(text):
        m = TOKEN.match(text, pos)
        if not m or m.end() == pos:
            raise ValueError("cannot read %r at %r" % (text, text[pos:]))
        pos = m.end()
        if m.group("string"):
            out.append(("str", m.group("string")[1:-1].encode().decode("unicode_escape")))
        elif m.group("number") is not None:
            digits = m.group("number")[:len(m.group("number")) - len(m.group("suffix"))].replace("'", "")
            value = int(digits, 16) if digits[:2] in ("0x", "0X") else int(digits, 10)
            suffix = m.group("suffix")
            if suffix in LITERAL_UNITS:
                out.append(("num", duration(value * LITERAL_UNITS[suffix])))
            elif re.fullmatch(r"[uUlLzZ]*", suffix):
                out.append(("num", value))
            else:
                raise ValueError("unknown suffix %r in %r" % (suffix, text))
        elif m.group("name"):
            out.append(("name", m.group("name")))
        else:
            out.append(("op", m.group("op")))
    return out


def evaluate(text):
    """The value of a constant's initialiser: an int, a str, or a duration."""
    toks = tokens(text)
    at = [0]

    def peek():
        return toks[at[0]] if at[0] < len(toks) else (None, None)

    def take(kind=None, value=None):
        t = peek()
        if t[0] is None or (kind and t[0] != kind) or (value and t[1] != value):
            raise ValueError("expected %s in %r" % (value or kind, text))
        at[0] += 1
        return t

    def primary():
        kind, value = peek()
        if kind in ("num", "str"):
            take()
            return value
        if kind == "op" and value == "(":
            take()
            v = shift()
            take("op", ")")
            return v
        if kind == "op" and value == "-":
            take()
            return -primary()
        if kind == "name":
            take()
            base = value.split("::")[-1]
            close = {"(": ")", "{": "}"}.get(peek()[1])
            if close is None:
                raise ValueError("a name %r in %r" % (value, text))
            take()
            v = shift()
            take("op", close)
            if base in DURATIONS:
                return duration(v * DURATIONS[base])
            return v  # a cast or construction of an integer type, std::size_t{4}
        raise ValueError("cannot evaluate %r" % text)

    def level(operand, operators):
        """Left to right over one precedence level."""
        def parse():
            v = operand()
            while peek()[0] == "op" and peek()[1] in operators:
                op = take()[1]
                v = operators[op](v, operand())
            return v
        return parse

    product = level(lambda: primary(), {"*": lambda a, b: a * b, "/": lambda a, b: a // b})
    total = level(product, {"+": lambda a, b: a + b, "-": lambda a, b: a - b})
    shift = level(total, {"<<": lambda a, b: a << b, ">>": lambda a, b: a >> b})

    v = shift()
    if at[0] != len(toks):
        raise ValueError("left over in %r: %r" % (text, toks[at[0]:]))
    return v


def definitions():
    """{name: [(file, initialiser)]} of every constexpr definition."""
    found = {}
    pattern = re.compile(r"\bconstexpr\s+[^;=(){}]*?\b([A-Za-z_][A-Za-z0-9_]*)\s*(?:\[\s*\])?\s*=\s*([^;]+);")
    for top in SOURCES:
        for d, _, files in os.walk(top):
            for f in sorted(files):
                if not f.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(d, f)
                with open(path, encoding="utf-8", errors="replace") as h:
                    text = re.sub(r"//[^\n]*", "", h.read())
                for m in pattern.finditer(text):
                    found.setdefault(m.group(1), []).append((os.path.relpath(path, common.REPO), m.group(2)))
    return found


class Evaluator(unittest.TestCase):
    def test_forms(self):
        for text, want in (("34000", 34000), ("1048576", 1048576), ("1'048'576", 1048576), ("0x10U", 16),
                           ("std::size_t{4} << 20", 4 << 20), ("std::size_t{64} * 1024", 65536),
                           ("1 << 20", 1 << 20), ("(2 + 1) * 3", 9), ('"zavlen-v1:"', "zavlen-v1:")):
            with self.subTest(text):
                self.assertEqual(evaluate(text), want)
        for text, want in (("std::chrono::seconds(12)", 12), ("12s", 12), ("300ms", 0.3),
                           ("std::chrono::milliseconds{1500}", 1.5)):
            with self.subTest(text):
                got = evaluate(text)
                self.assertIsInstance(got, duration)
                self.assertAlmostEqual(got.Seconds, want)
        for text in ("makeTable()", "a + b", "12q"):
            with self.subTest(text):
                with self.assertRaises(ValueError):
                    evaluate(text)


class Limits(unittest.TestCase):
    def test_the_library_copies_the_programs_limits(self):
        found = definitions()
        checked, missing = [], []
        for mine, theirs, unit in PAIRS:
            with self.subTest(mine):
                ours = getattr(zc, mine)
                if theirs not in found:
                    missing.append(theirs)
                    self.skipTest("%s is not defined under broker/, probe/ or lib/ yet" % theirs)
                values = set()
                for where, text in found[theirs]:
                    v = evaluate(text)
                    if unit == "s":
                        self.assertIsInstance(v, duration, "%s in %s is not a duration: %s" % (theirs, where, text))
                        v = v.Seconds
                    elif isinstance(v, duration):
                        self.fail("%s in %s is a duration, the library's %s is not" % (theirs, where, mine))
                    values.add(v)
                    if isinstance(ours, bytes):
                        ours = ours.decode()
                    self.assertEqual(ours, v, "%s = %r, but %s is %s in %s" % (mine, ours, theirs, text, where))
                self.assertEqual(len(values), 1, "%s defined with different values: %s" % (theirs, found[theirs]))
                checked.append(mine)
        # Most of them must be there, or the search itself is broken.
        self.assertGreaterEqual(len(checked), len(PAIRS) - 4, "found only %s" % checked)


if __name__ == "__main__":
    unittest.main(verbosity=2)
