#!/usr/bin/python3
"""How much the memory of WebKit's web process and of Velmora itself grows
while the companion page shows Music's artwork: compact and listening with
the track changing, then expanded.

    bench/run [--build DIR] app.memory [--minutes N] [--phases compact,expanded]

(or, inside a session of your own with the stand-in Music playing:
bench/app/memory_growth.py BUILD/resources/velmora)

Each phase starts the application afresh on the real companion page, with a
small driver added beside it that does what a user would: expand, connect
Music, listen, and, for the compact phase, collapse once the artwork is shown
(or after 20 s without).
The track changes every --track-seconds (velmora-music-control next), so new
artwork keeps arriving. The proportional set size (PSS) of both processes is
sampled every --sample seconds, with their private part beside it (PSS also
moves when other processes that share a library start or end); growth counts
from the end of the first --settle minutes, when the page, its caches and the
capture have reached their working size, along the least-squares line through
the samples (the web process's collector swings it by tens of megabytes) and
end to end. Each run of a phase starts a velmora of its own: run it in a
session of its own, not beside another instance.

    bench/run app.memory --minutes 4 --verbose    # a short look, every sample printed
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from cpu_share import status  # beside this file

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(os.environ["XDG_DATA_HOME"], "Velmora")

# Added to the real page: acts once the page's own code has run (module
# scripts run in order, after the document is parsed).
DRIVER = """
const post = (action) => window.webkit.messageHandlers.native.postMessage({ action });
const compact = %(compact)s;
post('expand');
post('connectMusic');
post('start');
const since = Date.now();
const timer = setInterval(() => {
  const shown = document.getElementById('artwork')?.classList.contains('shown');
  if (!shown && Date.now() - since < 20000) return;
  clearInterval(timer);
  if (compact) post('collapse');
}, 500);
"""


def memory_kib(pid):
    """PSS and private (unshared) memory of a process, in KiB. A process's
    PSS also moves when others start or end that share its libraries; the
    private figure does not."""
    fields = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 2 and parts[1].isdigit():
                    fields[parts[0].rstrip(":")] = int(parts[1])
    except OSError:
        pass
    return fields.get("Pss", 0), fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0)


def web_processes(pid):
    """WebKit's web processes that the application started."""
    found = subprocess.run(["pgrep", "-P", str(pid), "^WebKitWebProces"], capture_output=True, text=True)
    return sorted(int(p) for p in found.stdout.split())


def driven_page(page, folder, files, module):
    """The companion page copied into `folder`, with `files` (name: text)
    beside it and `module` run after the page's own scripts."""
    target = os.path.join(folder, "companion")
    shutil.copytree(page, target)
    for name, text in files.items():
        with open(os.path.join(target, name), "w") as f:
            f.write(text)
    index = os.path.join(target, "index.html")
    with open(index) as f:
        html = f.read()
    with open(index, "w") as f:
        f.write(html.replace("</body>", '<script type="module" src="%s"></script>\n</body>' % module))
    return folder


def web_root(page, folder, compact):
    """The companion page with the driver added."""
    return driven_page(page, folder, {"memory_driver.js": DRIVER % {"compact": "true" if compact else "false"}},
                       "memory_driver.js")


def music_control():
    if os.environ.get("VELMORA_MUSIC_CONTROL"):
        return os.environ["VELMORA_MUSIC_CONTROL"]
    music = os.environ.get("VELMORA_MUSIC_BIN")
    if music:
        beside = os.path.join(os.path.dirname(os.path.dirname(music)), "music-control", "velmora-music-control")
        if os.path.exists(beside):
            return beside
    return shutil.which("velmora-music-control")


def megabytes(kib):
    return kib / 1024


def sampled_run(app, page, compact, minutes, sample_seconds, track_seconds, report=None):
    """Samples (dictionaries: "t" seconds since the web process started, the
    memory of "web" and "velmora" and their "private" parts, in KiB) of one run on `page` (a folder; by default the application's
    own page). `report`, when given, hears each sample with the status
    report of the moment."""
    page = page or os.path.join(os.path.dirname(os.path.realpath(app)), "Web", "companion")
    with tempfile.TemporaryDirectory() as folder:
        try:
            os.remove(os.path.join(SUPPORT, "status.json"))
        except OSError:
            pass
        root = web_root(page, folder, compact)
        process = subprocess.Popen([app, "--diagnostics", "--development", "--web-root", root],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        control = music_control()
        samples = []
        try:
            deadline = time.monotonic() + 60
            web = []
            while not web and time.monotonic() < deadline:
                web = web_processes(process.pid)
                time.sleep(0.5)
            if not web:
                raise RuntimeError("no web process")
            started = time.monotonic()
            next_track = started + track_seconds
            next_sample = started
            end = started + minutes * 60
            while True:
                now = time.monotonic()
                if now >= next_sample:
                    current = web_processes(process.pid)
                    if current != web:
                        raise RuntimeError("the web process changed (%s -> %s)" % (web, current))
                    pages = [memory_kib(p) for p in web]
                    own = memory_kib(process.pid)
                    sample = {"t": now - started, "web": sum(p[0] for p in pages),
                              "web private": sum(p[1] for p in pages), "velmora": own[0], "velmora private": own[1]}
                    samples.append(sample)
                    if report:
                        report(sample, status() or {})
                    next_sample += sample_seconds
                if now >= end:
                    break
                if control and now >= next_track:
                    subprocess.run([control, "next"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   timeout=20)
                    next_track += track_seconds
                time.sleep(max(0.05, min(next_sample, next_track, end) - time.monotonic()))
        finally:
            stop(process)
    return samples


def stop(process):
    """Ends the application through its own termination path, or kills it."""
    process.terminate()
    try:
        process.wait(timeout=20)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def growth(samples, settle_seconds, key):
    """Growth after the settling time, in MB: from the first to the last
    sample, and along the least-squares line through all of them. The web
    process's collector lets it swing by tens of megabytes between
    collections, so the line, not the two ends, says whether it grows."""
    after = [(s["t"], megabytes(s[key])) for s in samples if s["t"] >= settle_seconds]
    if len(after) < 3:
        return None
    n = len(after)
    mean_t = sum(t for t, _ in after) / n
    mean_v = sum(v for _, v in after) / n
    spread = sum((t - mean_t) ** 2 for t, _ in after)
    slope = sum((t - mean_t) * (v - mean_v) for t, v in after) / spread if spread else 0
    span = after[-1][0] - after[0][0]
    return {"first": after[0][1], "last": after[-1][1], "ends": after[-1][1] - after[0][1],
            "fitted": slope * span, "per_minute": slope * 60,
            "low": min(v for _, v in after), "high": max(v for _, v in after)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("app")
    parser.add_argument("--minutes", type=float, default=30, help="length of each phase")
    parser.add_argument("--settle", type=float, help="minutes not counted at the start (default 5, "
                        "or a sixth of a shorter phase)")
    parser.add_argument("--phases", default="compact,expanded")
    parser.add_argument("--sample", type=float, default=30, help="seconds between samples")
    parser.add_argument("--track-seconds", type=float, default=20)
    parser.add_argument("--page", help="the companion page's folder (default: the application's own)")
    parser.add_argument("--verbose", action="store_true", help="print every sample")
    parser.add_argument("--samples", metavar="PREFIX", help="write each phase's samples to PREFIX.PHASE.json")
    options = parser.parse_args()
    settle = options.settle if options.settle is not None else min(5, options.minutes / 6)

    failed = False
    for phase in options.phases.split(","):
        def report(sample, s):
            print("  %s %5.1f min: web %7.1f MB (private %7.1f), velmora %6.1f MB (private %6.1f); "
                  "artwork %s, audio %s, expanded %s"
                  % (phase, sample["t"] / 60, megabytes(sample["web"]), megabytes(sample["web private"]),
                     megabytes(sample["velmora"]), megabytes(sample["velmora private"]),
                     (s.get("music") or {}).get("artworkDataLength"), (s.get("audio") or {}).get("state"),
                     (s.get("visual") or {}).get("expanded")), flush=True)
        samples = sampled_run(options.app, options.page, phase == "compact", options.minutes, options.sample,
                              options.track_seconds, report if options.verbose else None)
        if options.samples:
            with open("%s.%s.json" % (options.samples, phase), "w") as f:
                json.dump(samples, f)
        print("%s, %.0f min, growth after the first %.1f min:" % (phase, options.minutes, settle))
        for name, key, limit in (("web process", "web", 5), ("  private", "web private", 5),
                                 ("velmora", "velmora", 2), ("  private", "velmora private", 2)):
            figures = growth(samples, settle * 60, key)
            if figures is None:
                print("    %-11s no figure" % name)
                failed = True
                continue
            print("    %-11s %7.1f MB -> %7.1f MB (%.1f to %.1f): %+6.1f MB along the line "
                  "(%+.2f MB a minute), %+6.1f MB end to end; target under %d MB"
                  % (name, figures["first"], figures["last"], figures["low"], figures["high"], figures["fitted"],
                     figures["per_minute"], figures["ends"], limit), flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
