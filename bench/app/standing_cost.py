#!/usr/bin/python3
"""Velmora's standing cost beside cava's, in one session: compact and
listening, expanded and listening, compact and not listening, hidden and
listening, against cava drawing 20 bars at 60 frames a second from the same
sound server (and velmora-analyze --live, the capture and analysis alone).

    bench/run [--build DIR] app.cost [--seconds N] [--rounds N] [--json FILE]

(or, inside a session of your own with the stand-in Music playing:
bench/app/standing_cost.py BUILD/resources/velmora --analyze BUILD/tools/analyze/velmora-analyze)

Each round takes the items in an order rotated by one from the round before,
so no item always follows the same one or sits at the same point of a warm or
cold machine. Velmora runs on the real page with Music connected; the
phases next to each other in a round share one launch, and cava or the
analyser run while Velmora is not running. Every item is measured over
--seconds after --settle seconds in its state:
  - Velmora's process: CPU % of one core (utime + stime), and wake-ups a
    second: the voluntary and involuntary context switches of all its
    threads (/proc/PID/task/*/status, added up per thread every 0.25 s, so
    threads that come and go are counted too);
  - WebKit's web process that Velmora started: CPU % and wake-ups the same way;
  - packets a second the page received and frames a second it drew, counted
    on the page (cava: frames it wrote; the analyser: lines it printed).
The table gives each item's median over the rounds and its ratio to cava's
figure, with the load average before and after; --json writes every round's
figures too.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from cpu_share import SUPPORT, cpu_seconds, status  # beside this file
from memory_growth import driven_page, stop, web_processes

HERE = os.path.dirname(os.path.abspath(__file__))

VELMORA_PHASES = ("compact", "expanded", "idle", "hidden")
ITEMS = VELMORA_PHASES + ("cava", "analyze")
LABELS = {
    "compact": "compact, listening",
    "expanded": "expanded, listening",
    "idle": "compact, not listening",
    "hidden": "hidden, listening",
    "cava": "cava, 60 fps, 20 bars",
    "analyze": "`velmora-analyze --live`",
}
# How often the threads' context switches are looked at.
LOOK_SECONDS = 0.25
CAVA_CONFIG = """[general]
framerate = 60
bars = 20
sleep_timer = 0

[input]
method = pulse
source = %(source)s

[output]
method = raw
raw_target = /dev/stdout
data_format = ascii
"""


def thread_switches(pid):
    """Context switches so far of each thread of the process, by thread id."""
    counts = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                counts[tid] = sum(int(line.split()[1]) for line in f
                                  if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
        except OSError:
            continue
    return counts


class WakeUps:
    """The context switches of all a process's threads since it was made.
    The kernel shows them per thread only, and a thread that ends takes its
    count along (helpers' and the web process's threads come and go all the
    time), so each look adds what every thread did since the one before: an
    ended thread loses only what it did after the last look."""

    def __init__(self, pid):
        self.pid = pid
        self.seen = thread_switches(pid)
        self.total = 0

    def look(self):
        now = thread_switches(self.pid)
        self.total += sum(count - self.seen.get(tid, 0) for tid, count in now.items())
        self.seen = now
        return self.total


def load_average():
    with open("/proc/loadavg") as f:
        return [float(v) for v in f.read().split()[:3]]


class Sample:
    """What one process has used so far (its wake-ups as counted by the
    process's WakeUps, looked at often in between)."""

    def __init__(self, pid, wake_ups):
        self.pid = pid
        self.at = time.monotonic()
        self.cpu = cpu_seconds(pid)
        self.wake_ups = wake_ups.look()

    def rates(self, later):
        seconds = later.at - self.at
        return {"cpu": (later.cpu - self.cpu) / seconds * 100, "wake_ups": (later.wake_ups - self.wake_ups) / seconds}


def monitor_of_music_sink():
    """The monitor source of the sink the stand-in Music plays on (the
    session's default sink when its stream is not found)."""
    fallback = os.environ.get("VELMORA_TEST_SINK", "velmora_test") + ".monitor"
    music = os.environ.get("VELMORA_MUSIC_PID")
    try:
        inputs = json.loads(subprocess.run(["pactl", "-f", "json", "list", "sink-inputs"], capture_output=True,
                                           text=True, timeout=10).stdout or "[]")
        sinks = json.loads(subprocess.run(["pactl", "-f", "json", "list", "sinks"], capture_output=True,
                                          text=True, timeout=10).stdout or "[]")
    except (OSError, ValueError, subprocess.TimeoutExpired):
        return fallback
    for stream in inputs:
        if music and (stream.get("properties") or {}).get("application.process.id") == music:
            for sink in sinks:
                if sink.get("index") == stream.get("sink"):
                    return sink.get("monitor_source") or sink["name"] + ".monitor"
    return fallback


def counted_process(arguments, settle, seconds, folder):
    """Runs a program that writes one line a frame, measures it after
    `settle` seconds for `seconds`, and ends it."""
    process = subprocess.Popen(arguments, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                               cwd=folder)
    lines = [0]

    def count():
        for _ in process.stdout:
            lines[0] += 1

    reader = threading.Thread(target=count, daemon=True)
    reader.start()
    try:
        time.sleep(settle)
        if process.poll() is not None:
            raise RuntimeError("%s ended with status %s" % (arguments[0], process.returncode))
        counter = WakeUps(process.pid)
        before, lines_before = Sample(process.pid, counter), lines[0]
        until = before.at + seconds
        while time.monotonic() < until:
            time.sleep(max(0.0, min(LOOK_SECONDS, until - time.monotonic())))
            counter.look()
        after, lines_after = Sample(process.pid, counter), lines[0]
    finally:
        stop(process)
        reader.join(timeout=5)
    figures = before.rates(after)
    figures["frames"] = (lines_after - lines_before) / (after.at - before.at)
    figures["load_average"] = load_average()[0]
    return figures


def run_cava(settle, seconds):
    cava = shutil.which("cava")
    if not cava:
        raise SystemExit("app.cost needs cava (Debian: cava)")
    source = monitor_of_music_sink()
    with tempfile.TemporaryDirectory() as folder:
        config = os.path.join(folder, "config")
        with open(config, "w") as f:
            f.write(CAVA_CONFIG % {"source": source})
        figures = counted_process([cava, "-p", config], settle, seconds, folder)
    return {"process": {"cpu": figures["cpu"], "wake_ups": figures["wake_ups"]}, "fps": figures["frames"],
            "source": source, "load_average": figures["load_average"]}


def run_analyze(analyze, settle, seconds):
    with tempfile.TemporaryDirectory() as folder:
        figures = counted_process([analyze, "--live"], settle, seconds, folder)
    # Its lines are its own reports, not packets to a page.
    return {"process": {"cpu": figures["cpu"], "wake_ups": figures["wake_ups"]}, "lines": figures["frames"],
            "load_average": figures["load_average"]}


def web_root(page, folder, plan):
    """The companion page with the driver added and told its plan."""
    with open(os.path.join(HERE, "cost_driver.js")) as f:
        driver = f.read()
    return driven_page(page, folder, {"cost_driver.js": driver,
                                      "cost_plan.js": "export const plan = %s;\n" % json.dumps(plan)},
                       "cost_driver.js")


def layout(app):
    if "visible" not in app:
        return None
    return "hidden" if not app["visible"] else "expanded" if app.get("expanded") else "compact"


GRACE_SECONDS = 2.5


def run_velmora(app, phases, options):
    """One launch through `phases`: the figures of each, by phase.

    The status record shows the driver's phase only as often as it is
    written, so the bench keeps its own time from the moment it sees a phase
    begin (the driver holds each state GRACE_SECONDS longer than the window
    for that late sight); the page's counts come with a later record."""
    plan = {"phases": list(phases), "seconds": options.seconds, "settleSeconds": options.settle,
            "graceSeconds": GRACE_SECONDS, "connectSeconds": 20}
    page = os.path.join(os.path.dirname(os.path.realpath(app)), "Web", "companion")
    figures = {}
    with tempfile.TemporaryDirectory() as folder:
        try:
            os.remove(os.path.join(SUPPORT, "status.json"))
        except OSError:
            pass
        process = subprocess.Popen([app, "--diagnostics", "--development", "--web-root",
                                    web_root(page, folder, plan)],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 60 + len(phases) * (options.seconds + options.settle + 10)
            # phase -> [window start, window end, samples at the start]
            windows = {}
            seen, results = None, {}
            counters = {process.pid: WakeUps(process.pid)}
            last_look = 0
            while time.monotonic() < deadline:
                now = time.monotonic()
                if now - last_look >= LOOK_SECONDS:
                    for pid in web_processes(process.pid):
                        counters.setdefault(pid, WakeUps(pid))
                    for counter in counters.values():
                        try:
                            counter.look()
                        except OSError:
                            pass
                    last_look = now
                s = status() or {}
                bench = (s.get("visual") or {}).get("bench") or {}
                seen = bench.get("phase") or seen
                results = bench.get("results") or results
                name = (seen or "").removeprefix("settling ")
                if name in phases and name not in windows:
                    settle = options.settle if seen.startswith("settling ") else 0
                    windows[name] = [now + settle, now + settle + options.seconds, None]
                for name, window in windows.items():
                    if window[2] is None and now >= window[0]:
                        web = [pid for pid in web_processes(process.pid) if pid in counters]
                        window[2] = (Sample(process.pid, counters[process.pid]),
                                     Sample(web[0], counters[web[0]]) if web else None)
                    elif name not in figures and window[2] is not None and now >= window[1]:
                        own, page_process = window[2]
                        web = web_processes(process.pid)
                        figures[name] = {"process": own.rates(Sample(process.pid, counters[process.pid])),
                                         "audio": (s.get("audio") or {}).get("state"),
                                         "music": (s.get("music") or {}).get("state"),
                                         "layout": layout(s.get("app") or {}),
                                         "load_average": load_average()[0]}
                        if page_process and web and web[0] == page_process.pid:
                            figures[name]["web"] = page_process.rates(Sample(web[0], counters[web[0]]))
                if seen == "done" and len(figures) == len(windows):
                    break
                if process.poll() is not None:
                    raise RuntimeError("velmora ended with status %s" % process.returncode)
                time.sleep(0.05)
            for name, counted in results.items():
                if name in figures and counted.get("seconds"):
                    figures[name]["packets"] = counted["packets"] / counted["seconds"]
                    figures[name]["fps"] = counted["frames"] / counted["seconds"]
                    figures[name]["page_seconds"] = counted["seconds"]
        finally:
            stop(process)
    missing = [p for p in phases if p not in figures]
    if missing:
        print("  no figure for %s (last status phase: %s)" % (", ".join(missing), seen), flush=True)
    return figures


def segments(order):
    """The order cut into what runs on its own: a run of Velmora's phases
    shares one launch; cava and the analyser stand alone."""
    cut, current = [], []
    for item in order:
        if item in VELMORA_PHASES:
            current.append(item)
            continue
        if current:
            cut.append(current)
            current = []
        cut.append([item])
    if current:
        cut.append(current)
    return cut


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def figure(value, form):
    return "–" if value is None else form % value


def quotient(value, reference):
    return None if value is None or not reference else value / reference


def ratio(value, reference):
    return figure(quotient(value, reference), "%.1f×")


def summary(runs):
    """Median of each figure over the rounds."""
    def pick(*path):
        values = []
        for run in runs:
            value = run
            for key in path:
                value = (value or {}).get(key) if isinstance(value, dict) else None
            values.append(value)
        return median(values)

    return {"cpu": pick("process", "cpu"), "wake_ups": pick("process", "wake_ups"),
            "web_cpu": pick("web", "cpu"), "web_wake_ups": pick("web", "wake_ups"),
            "packets": pick("packets"), "fps": pick("fps")}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("app")
    parser.add_argument("--analyze", help="velmora-analyze, measured with --live beside cava")
    parser.add_argument("--seconds", type=float, default=20, help="the measured window of each item")
    parser.add_argument("--settle", type=float, default=3, help="seconds in a state before it is measured")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--json", help="write the figures of every round and their medians here")
    options = parser.parse_args()

    items = [i for i in ITEMS if i != "analyze" or options.analyze]
    load_before = load_average()
    runs = {item: [] for item in items}
    orders = []
    for round_index in range(options.rounds):
        shift = round_index % len(items)
        order = items[shift:] + items[:shift]
        orders.append(order)
        print("round %d: %s" % (round_index + 1, ", ".join(order)), flush=True)
        for part in segments(order):
            if part == ["cava"]:
                runs["cava"].append(run_cava(options.settle, options.seconds))
            elif part == ["analyze"]:
                runs["analyze"].append(run_analyze(options.analyze, options.settle, options.seconds))
            else:
                measured = run_velmora(options.app, part, options)
                for phase in part:
                    runs[phase].append(measured.get(phase, {}))
    load_after = load_average()

    medians = {item: summary(runs[item]) for item in items}
    cava = medians["cava"]
    print()
    during = [r["load_average"] for item in items for r in runs[item] if r.get("load_average") is not None]
    print("%d rounds, %.0f s windows; load average %s before, %s after, %s during the windows"
          % (options.rounds, options.seconds, " ".join("%.2f" % v for v in load_before),
             " ".join("%.2f" % v for v in load_after),
             "%.2f to %.2f" % (min(during), max(during)) if during else "none"))
    print()
    print("| Phase | Velmora's process | ratio to cava | its web process | wake-ups/s (Velmora) "
          "| ratio to cava | web wake-ups/s | packets/s | fps |")
    print("|---|---|---|---|---|---|---|---|---|")
    for item in items:
        m = medians[item]
        print("| %s | %s | %s | %s | %s | %s | %s | %s | %s |"
              % (LABELS[item], figure(m["cpu"], "%.2f %%"), ratio(m["cpu"], cava["cpu"]),
                 figure(m["web_cpu"], "%.1f %%"), figure(m["wake_ups"], "%.0f"),
                 ratio(m["wake_ups"], cava["wake_ups"]), figure(m["web_wake_ups"], "%.0f"),
                 figure(m["packets"], "%.1f"), figure(m["fps"], "%.1f")))
    print()
    print("at each phase's end, Music / the capture / the page's layout:")
    for phase in VELMORA_PHASES:
        print("    %-24s %s" % (LABELS[phase], ", ".join(
            "%s / %s / %s" % (r.get("music"), r.get("audio"), r.get("layout"))
            for r in runs[phase])))
    if options.json:
        with open(options.json, "w") as f:
            json.dump({"seconds": options.seconds, "settle": options.settle, "rounds": options.rounds,
                       "load_average": {"before": load_before, "after": load_after}, "orders": orders,
                       "labels": {i: LABELS[i] for i in items}, "runs": runs, "medians": medians,
                       "ratios_to_cava": {i: {key: quotient(medians[i][key], cava[key])
                                              for key in ("cpu", "wake_ups")} for i in items}},
                      f, indent=2)
        print("figures written to %s" % os.path.abspath(options.json))
    missing = [p for p in items if any(not r for r in runs[p])]
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
