#!/usr/bin/python3
"""The self-test as a user runs it on a bare headless machine, N times in a row.

    bench/run app.self-test [RUNS]

Each run gets a fresh HOME and nothing else (no sound server, no stand-in, no
status area): `xvfb-run -a -s "-screen 0 1440x900x24" dbus-run-session -- sh -c
'openbox & velmora --self-test'`. Prints one line per run (exit status, checks
passed, launch to exit, the checks that failed), then how many runs failed,
the median and longest launch to exit, and the "opening" and "interrupted"
motion metrics of every run that wrote a report (median of each figure).
"""
import json
import os
import shlex
import statistics
import subprocess
import sys
import tempfile
import time

APP = os.path.abspath(sys.argv[1])
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 20
FIGURES = ["durationMs", "frames", "maxIntervalMs", "intervalsOver25Ms"]


def one_run(index):
    # The session bus may start the document portal, which mounts itself under
    # the home's .cache and outlives the run: leave what cannot be removed.
    with tempfile.TemporaryDirectory(prefix="velmora-self-test-", ignore_cleanup_errors=True) as home:
        env = {"PATH": "/usr/bin:/bin", "HOME": home}
        command = ["xvfb-run", "-a", "-s", "-screen 0 1440x900x24", "dbus-run-session", "--", "sh", "-c",
                   f"openbox & {shlex.quote(APP)} --self-test"]
        started = time.monotonic()
        done = subprocess.run(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
        took = time.monotonic() - started
        try:
            with open(os.path.join(home, ".local", "share", "Velmora", "native-validation.json")) as f:
                report = json.load(f)
        except (OSError, ValueError):
            report = None
    failed = [c["name"] for c in report["checks"] if not c["passed"]] if report else ["(no report)"]
    passed = len(report["checks"]) - len(failed) if report else 0
    total = len(report["checks"]) if report else 0
    print(f"run {index + 1:2}: exit {done.returncode}, {passed}/{total} passed, {took:.1f} s {failed or ''}",
          flush=True)
    return done.returncode == 0 and not failed and total == 45, took, report


def main():
    results = [one_run(i) for i in range(RUNS)]
    times = [took for _, took, _ in results]
    print(f"failed runs: {sum(1 for ok, _, _ in results if not ok)} of {RUNS}")
    print(f"launch to exit: median {statistics.median(times):.1f} s, longest {max(times):.1f} s")
    for name in ("opening", "interrupted"):
        metrics = [r["transitions"][name] for _, _, r in results if r and name in r.get("transitions", {})]
        if metrics:
            figures = ", ".join(f"{k} {statistics.median(m[k] for m in metrics):.1f}" for k in FIGURES)
            print(f"{name} (median of {len(metrics)}): {figures}")


if __name__ == "__main__":
    main()
