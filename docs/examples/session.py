# A session through the controller library: tools/zavlenctl.py.
import sys, time
sys.path.insert(0, "tools")
import zavlenctl as zc

profile = zc.compactJSON(open("docs/examples/profile.json", "rb").read())
allowed, _ = zc.listLine([zc.hexDigest(profile)])
s, p = zc.startBroker(sys.argv[1], allowed, env={"PATH": zc.BROKER_PATH, "ZAVLEN_TEST_STORE": sys.argv[2]})
if p:
    sys.exit(p.Text)
try:
    deadline = time.monotonic() + 10
    ev = zc.awaitBroker(s, deadline)
    while ev[0] == "stranger":             # another local process: closed, keep waiting
        ev = zc.awaitBroker(s, deadline)
    if ev[0] == "broker" and not zc.sendList(s) and not zc.sendProfile(s, profile):
        print(zc.nextEvent(s, time.monotonic() + 30), s.State)   # ready
        zc.sendStop(s)
        print(zc.nextEvent(s, time.monotonic() + 30), s.State)   # idle
finally:
    print(zc.closeSession(s))              # the broker's exit status, and whether it had to be killed
