"""Host programs sharing their belts with kavtel-bridge, end to end: the
real bridge with a [share] section, a real Mosquitto, kavtel-sim treadmills,
and two hosts with the share switched on through the environment only:
kavtelctl running a workout script and a Python host on the binding.

usage: run_share_test.py KAVTEL_BRIDGE KAVTEL_SIM KAVTELCTL LIBKAVTEL PYTHON_SOURCES
"""
import json
import os
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fleet_harness import GENEROUS, ROOT, Site, Treadmill, check, fail, wait_until  # noqa: E402

BRIDGE, SIM, CTL, LIBRARY, PYTHON_SOURCES = sys.argv[1:6]

# The Python host: opens its port, starts the belt, prints every state it
# reads, until it is ended.
PY_HOST = r"""
import sys, kavtel
with kavtel.Treadmill(port=int(sys.argv[1])) as t:
    t.wait_identified(timeout=60)
    t.set_speed(1.5)
    print("driving", flush=True)
    while True:
        t.wait_change(timeout=1.0)
        print("state", t.read().state.name, flush=True)
"""

# kavtelctl's workout: the belt runs until someone else stops it; the
# program stays a while after, as a host does, so that the bridge sees the
# belt stand for as long as its confirmation takes.
CTL_SCRIPT = """speed 2.0
expect state = run within 60
expect state = stop within 120
wait 15
"""


class Host:
    def __init__(self, command, env, user=None):
        if user is not None:
            command = ["setpriv", "--reuid", str(user), "--regid", str(user), "--clear-groups"] + command
        self.process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = []
        import threading
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line.rstrip("\n"))

    def kill(self, sig=signal.SIGKILL):
        if self.process.poll() is None:
            os.kill(self.process.pid, sig)
        self.process.wait(timeout=GENEROUS)


# A Python host's program is its interpreter.
PYTHON = os.path.basename(os.path.realpath("/usr/bin/python3"))


def main():
    site = Site(BRIDGE, SIM, [])
    folder = site.folder
    endpoint = os.path.join(folder, "share.sock")
    with open(site.config, "a") as f:
        f.write("\n[share]\nlisten = %s\n\n[station front-desk]\nhost = %s\ncom = 5\n" % (endpoint, PYTHON.upper()))
    belts = {com: Treadmill(SIM, folder, com) for com in (4, 5, 6)}
    base = dict(os.environ, KAVTEL_SHARE="1", KAVTEL_SHARE_ENDPOINT=endpoint, KAVTEL_LIBRARY=LIBRARY,
                PYTHONPATH=PYTHON_SOURCES)
    for com, belt in belts.items():
        base["KAVTEL_COM%d" % com] = belt.link
    script = os.path.join(folder, "workout.txt")
    with open(script, "w") as f:
        f.write(CTL_SCRIPT)
    py_host = os.path.join(folder, "PyHost.py")
    with open(py_host, "w") as f:
        f.write(PY_HOST)
    hosts = []
    try:
        site.start_bridge()
        watcher = site.client("watcher", [ROOT + "/#"])
        panel = site.client("panel")
        wait_until(lambda: os.path.exists(endpoint), "the bridge's share socket")

        ctl = Host([CTL, "--library", LIBRARY, "script", "--port", "4", script], base)
        py = Host(["/usr/bin/python3", py_host, "5"], base)
        hosts += [ctl, py]

        # Each host's port is a station: named by the configuration, or by
        # the program and its port; driven by the host, in the schema.
        def states(station):
            return watcher.json_on("%s/%s/state" % (ROOT, station))
        wait_until(lambda: [s for s in states("kavtelctl-com4") if s["state"] == "run"], "kavtelctl's belt running")
        wait_until(lambda: [s for s in states("front-desk") if s["state"] == "run"], "the Python host's belt running")
        last = states("front-desk")[-1]
        check(last["source"] == "host" and last["program"] == PYTHON, "front-desk state: %s" % last)
        check(states("kavtelctl-com4")[-1]["program"] == "kavtelctl", "kavtelctl's state names it")

        # Only a stop is taken for a host's belt.
        panel.publish(ROOT + "/front-desk/cmd", json.dumps({"id": "fast", "cmd": "speed", "value": 3.0}))
        refused = wait_until(lambda: [r for r in watcher.json_on(ROOT + "/front-desk/result") if r["id"] == "fast"],
                             "the speed command's result")[0]
        check(refused["ok"] is False and refused["error"] == "remote_control_off", "speed for a host: %s" % refused)

        # A stop from an MQTT client reaches the wire, is confirmed as
        # today, and the host's own readers see the belt stop.
        before = len(belts[4].frames())
        panel.publish(ROOT + "/kavtelctl-com4/cmd", json.dumps({"id": "stop-ctl", "cmd": "stop"}))
        wait_until(lambda: ("U10", "SP") in belts[4].frames(before), "the stop key on kavtelctl's wire")
        result = wait_until(lambda: [r for r in watcher.json_on(ROOT + "/kavtelctl-com4/result")
                                     if r["id"] == "stop-ctl"], "the stop's result")[0]
        check(result["ok"] is True and result["confirmed"] is True, "stop result: %s" % result)
        ctl.process.wait(timeout=GENEROUS)  # its script expected the stop it did not send
        check(ctl.process.returncode == 0, "kavtelctl's workout ended %s:\n%s" % (ctl.process.returncode,
                                                                                 "\n".join(ctl.lines)))
        wait_until(lambda: [s for s in states("kavtelctl-com4") if s["link"] == "closed"] and
                   watcher.received(ROOT + "/kavtelctl-com4/online")[-1].payload == b"false",
                   "kavtelctl's station offline after its close")

        panel.publish(ROOT + "/front-desk/cmd", json.dumps({"id": "stop-py", "cmd": "stop"}))
        wait_until(lambda: "state STOP" in py.lines, "the Python host reading its belt stopped")

        # The bridge stalled: the host goes on reading; the bridge restarted
        # finds it again.
        os.kill(site.bridge.pid, signal.SIGSTOP)
        seen = len(py.lines)
        wait_until(lambda: len(py.lines) >= seen + 3, "the Python host reading while the bridge is stalled")
        os.kill(site.bridge.pid, signal.SIGCONT)
        site.kill_bridge()
        site.start_bridge()
        mark = len(states("front-desk"))
        wait_until(lambda: len(states("front-desk")) > mark + 1, "front-desk's state after the bridge's restart")

        # Garbage on the channel: the sender is dropped, the bridge goes on.
        junk = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        junk.connect(endpoint)
        junk.sendall(b"hello v=1 role=host\n\x00\xff garbage\n")
        junk.settimeout(GENEROUS)
        rest = b""
        while True:
            chunk = junk.recv(4096)
            if not chunk:
                break
            rest += chunk
        junk.close()
        mark = len(states("front-desk"))
        wait_until(lambda: len(states("front-desk")) > mark, "front-desk still published after the garbage")

        # A host of another account: refused by the bridge, and no station.
        if os.geteuid() == 0:
            os.chmod(endpoint, 0o666)
            os.chmod(belts[6].link if not os.path.islink(belts[6].link) else os.path.realpath(belts[6].link), 0o666)
            for path in (folder, script):
                os.chmod(path, 0o755)
            os.chmod(py_host, 0o644)
            other = Host(["/usr/bin/python3", py_host, "6"], base, user=65534)
            hosts.append(other)
            wait_until(lambda: "refused a host of account 65534" in site.bridge_output(),
                       "the bridge refusing a host of another account")
            check(not states(PYTHON.split(".")[0] + "-com6"), "a station for a refused host")

        # The host killed: its station goes offline.
        py.kill()
        wait_until(lambda: watcher.received(ROOT + "/front-desk/online")[-1].payload == b"false",
                   "front-desk offline after its host was killed")
        check(not any("Traceback" in l for l in py.lines), "the Python host failed:\n" + "\n".join(py.lines))
        print("PASS")
    finally:
        for h in hosts:
            h.kill()
        site.close()
        for belt in belts.values():
            belt.stop()


if __name__ == "__main__":
    main()
