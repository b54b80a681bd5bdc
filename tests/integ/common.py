"""Paths and helpers shared by the integration tests.

ZAVLEN_BUILD names the build directory (ctest sets it); the tests run the
programs built there: the test broker (which expects the stand-in core),
the stand-in core and system-configuration tool, and the probe.
"""
import importlib.machinery
import importlib.util
import os
import subprocess
import sys
import tempfile

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.path.abspath(os.environ.get("ZAVLEN_BUILD", os.path.join(REPO, "build")))
CTL = os.path.join(REPO, "tools", "zavlen-ctl")
LIB = os.path.join(REPO, "tools", "zavlenctl.py")
DEMO = os.path.join(REPO, "tools", "demo")
GUIDE = os.path.join(REPO, "docs", "protocol.md")
BROKER = os.path.join(BUILD, "tests", "bin", "broker")
CORE = os.path.join(BUILD, "standin", "xray")
SCUTIL = os.path.join(BUILD, "bin", "scutil-standin")
PROBE = os.path.join(BUILD, "bin", "probe")


def loadCtl():
    """The controller as a module, for its functions."""
    loader = importlib.machinery.SourceFileLoader("zavlen_ctl", CTL)
    found = importlib.util.spec_from_loader("zavlen_ctl", loader)
    mod = importlib.util.module_from_spec(found)
    loader.exec_module(mod)
    return mod


def loadLib():
    """The controller library, tools/zavlenctl.py."""
    sys.path.insert(0, os.path.dirname(LIB))
    import zavlenctl
    return zavlenctl


def isRoot():
    return os.geteuid() == 0


def namespacesWork():
    """True when this process can make network namespaces."""
    if not isRoot():
        return False
    name = "zvintegprobe%d" % os.getpid()
    ok = subprocess.run(["ip", "netns", "add", name], capture_output=True).returncode == 0
    if ok:
        subprocess.run(["ip", "netns", "del", name], capture_output=True)
    return ok


def workDir(test):
    d = tempfile.mkdtemp(prefix="zavlen-integ-")
    test.addCleanup(subprocess.run, ["rm", "-rf", d])
    return d


def python():
    return sys.executable
