#!/usr/bin/python3
"""Velmora's own CPU share of one core while compact and listening, expanded
and hidden, with the stand-in Music playing.

    bench/run [--build DIR] app.cpu [--runs N] [--perf PHASE]

(or, inside a session of your own: bench/app/cpu_share.py BUILD/resources/velmora)

The probe page (bench/app/pages/figures) starts the capture, waits 3 s, then holds each
phase for 10 s: compact, expanded, hidden. Only the velmora process counts, not
WebKit's web or network process. Each phase is also split by thread (the main
thread, the capture's threads, GLib's and WebKit's helpers), so a change shows
where it saved. With --perf PHASE, `perf record` samples the process for the
middle 8 s of that phase and its report is written next to the figures.
"""
import argparse
import collections
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(os.environ["XDG_DATA_HOME"], "Velmora")
TICKS = os.sysconf("SC_CLK_TCK")
PHASES = ("compact", "expanded", "hidden")


def status():
    try:
        with open(os.path.join(SUPPORT, "status.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def stat_fields(path):
    with open(path) as f:
        text = f.read()
    name = text[text.index("(") + 1:text.rindex(")")]
    fields = text.rsplit(")", 1)[1].split()
    return name, (int(fields[11]) + int(fields[12])) / TICKS


def cpu_seconds(pid):
    return stat_fields(f"/proc/{pid}/stat")[1]


def thread_seconds(pid):
    """CPU seconds per thread name (threads of one name summed)."""
    totals = collections.Counter()
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            name, seconds = stat_fields(f"/proc/{pid}/task/{tid}/stat")
        except OSError:
            continue
        totals[name] += seconds
    return totals


def start(app):
    try:
        os.remove(os.path.join(SUPPORT, "status.json"))
    except OSError:
        pass
    arguments = [app, "--diagnostics", "--development", "--web-root", os.path.join(HERE, "pages", "figures")]
    return subprocess.Popen(arguments, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def one_run(app, perf_phase, perf_out):
    process = start(app)
    cpu, threads = {}, {}
    phase, since, cpu_since, threads_since = None, None, None, None
    perf = None
    perf_stop = None
    s = None
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        s = status()
        now_phase = ((s or {}).get("visual") or {}).get("phase")
        now = time.monotonic()
        if now_phase != phase:
            if phase in PHASES:
                cpu[phase] = (cpu_seconds(process.pid) - cpu_since) / (now - since) * 100
                after = thread_seconds(process.pid)
                threads[phase] = {name: (after[name] - threads_since.get(name, 0)) / (now - since) * 100
                                  for name in after}
            phase, since = now_phase, now
            cpu_since, threads_since = cpu_seconds(process.pid), thread_seconds(process.pid)
            if phase == perf_phase and perf is None:
                perf = subprocess.Popen(["perf", "record", "-g", "-F", "999", "-o", perf_out, "-p",
                                         str(process.pid), "--", "sleep", "8"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if phase == "done":
                break
        time.sleep(0.1)
    listening = ((s or {}).get("audio") or {}).get("state")
    if perf:
        perf.wait(timeout=30)
    process.terminate()
    process.wait(timeout=20)
    return cpu, threads, listening


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("app")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--perf", choices=PHASES)
    parser.add_argument("--perf-out", default="perf.data")
    options = parser.parse_args()
    if options.perf and not shutil.which("perf"):
        raise SystemExit("--perf needs perf (Debian: linux-perf)")

    shares = collections.defaultdict(list)
    per_thread = collections.defaultdict(lambda: collections.defaultdict(list))
    for run in range(options.runs):
        cpu, threads, listening = one_run(options.app, options.perf if run == 0 else None, options.perf_out)
        print("run %d: %s; audio %s" % (run + 1, ", ".join("%s %.2f %%" % (p, cpu[p]) for p in PHASES if p in cpu),
                                       listening), flush=True)
        for phase in PHASES:
            if phase in cpu:
                shares[phase].append(cpu[phase])
                for name, share in threads[phase].items():
                    per_thread[phase][name].append(share)
    for phase in PHASES:
        if not shares[phase]:
            print("%s: no figure" % phase)
            continue
        values = shares[phase]
        print("native CPU %s: median %.2f %% of a core (min %.2f, max %.2f, n=%d)"
              % (phase, statistics.median(values), min(values), max(values), len(values)))
        ranked = sorted(per_thread[phase].items(), key=lambda item: -statistics.median(item[1]))
        for name, values in ranked:
            median = statistics.median(values)
            if median >= 0.05:
                print("    %-18s %.2f %%" % (name, median))
    if options.perf:
        print("perf samples of the first run's %s phase: %s" % (options.perf, os.path.abspath(options.perf_out)))


if __name__ == "__main__":
    sys.exit(main())
