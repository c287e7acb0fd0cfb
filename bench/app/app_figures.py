#!/usr/bin/python3
"""The application's figures under Xvfb with the stand-in Music playing.

    bench/run app.figures

Launch to "ready" (median of 10 launches: from the process's start until the
page's "ready" has been answered with the first status report), the bridge
round trip from the echoed "nativeTime" (median and p95 over the samples of
one run: every tenth packet echoed at once, while compact and expanded), and the native CPU share of one core
while compact and listening, expanded, and hidden.
"""
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
APP = sys.argv[1]
SUPPORT = os.path.join(os.environ["XDG_DATA_HOME"], "Velmora")
TICKS = os.sysconf("SC_CLK_TCK")


def status():
    try:
        with open(os.path.join(SUPPORT, "status.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def start(web_root=None):
    try:
        os.remove(os.path.join(SUPPORT, "status.json"))
    except OSError:
        pass
    arguments = [APP, "--diagnostics"]
    if web_root:
        arguments += ["--development", "--web-root", web_root]
    return subprocess.Popen(arguments, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop(app):
    app.terminate()
    app.wait(timeout=20)


def launch_to_ready():
    times = []
    for _ in range(10):
        started = time.monotonic()
        app = start()
        while status() is None:
            if time.monotonic() - started > 60:
                raise SystemExit("no ready within 60 s")
            time.sleep(0.005)
        times.append((time.monotonic() - started) * 1000)
        stop(app)
    return times


def phases():
    app = start(os.path.join(HERE, "pages", "figures"))
    seen = {}
    cpu = {}
    phase, since, cpu_since = None, None, None
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        s = status()
        visual = (s or {}).get("visual") or {}
        now_phase = visual.get("phase")
        # One sample per echoed packet, while packets flow at their full rate.
        if "bridgeRoundTripMs" in visual and now_phase in ("compact", "expanded"):
            seen[visual["nativeTime"]] = visual["bridgeRoundTripMs"]
        if now_phase != phase:
            now = time.monotonic()
            if phase in ("compact", "expanded", "hidden"):
                cpu[phase] = (cpu_seconds(app.pid) - cpu_since) / (now - since) * 100
            phase, since, cpu_since = now_phase, now, cpu_seconds(app.pid)
            if phase == "done":
                break
        time.sleep(0.1)
    listening = ((s or {}).get("audio") or {}).get("state")
    stop(app)
    return list(seen.values()), cpu, listening


def main():
    times = launch_to_ready()
    print("launch to ready: median %.0f ms (min %.0f, max %.0f, n=%d)"
          % (statistics.median(times), min(times), max(times), len(times)))
    trips, cpu, listening = phases()
    trips.sort()
    if trips:
        p95 = trips[int(0.95 * (len(trips) - 1))]
        print("bridge round trip: median %.1f ms, p95 %.1f ms (n=%d)" % (statistics.median(trips), p95, len(trips)))
    print("audio state at the end: %s" % listening)
    for phase in ("compact", "expanded", "hidden"):
        if phase in cpu:
            print("native CPU %s: %.1f %% of a core" % (phase, cpu[phase]))


if __name__ == "__main__":
    main()
