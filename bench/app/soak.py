#!/usr/bin/python3
"""A long run as a user has it: the real companion page, listening, expanded
and compact in turn, the track changing, Music quitting and coming back, and
the sound server going and coming back once.

    bench/run [--build DIR] app.soak [--minutes 30]

(or, inside a session of your own without Music running:
bench/app/soak.py BUILD/resources/velmora)

Prints, every --sample seconds, the memory of Velmora and of its web process
(PSS and private), Velmora's descriptors and threads, the capture's state and
whether the capsule is expanded; and for every outage, how long the capture
took from the source's audio being back (Music's sink input seen again) to
"signal". Ends with the memory's growth after the first --settle minutes.
Exit status 1 when Velmora or its web process died, or when the capture did
not come back within 10 s of the audio.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "music"))

import standin  # noqa: E402  (tests/music)
from cpu_share import status  # noqa: E402
from memory_growth import driven_page, growth, memory_kib, megabytes, music_control, stop, web_processes  # noqa: E402

SUPPORT = os.path.join(os.environ["XDG_DATA_HOME"], "Velmora")

# Added to the real page: connects Music, listens, and turns between the
# expanded panel and the compact capsule every `toggle` seconds.
DRIVER = """
const post = (action) => window.webkit.messageHandlers.native.postMessage({ action });
let expanded = true;
post('expand');
post('connectMusic');
post('start');
setInterval(() => { expanded = !expanded; post(expanded ? 'expand' : 'collapse'); }, %(toggle)d * 1000);
"""


def web_root(page, folder, toggle):
    return driven_page(page, folder, {"soak_driver.js": DRIVER % {"toggle": toggle}}, "soak_driver.js")


def audio_state():
    return ((status() or {}).get("audio") or {}).get("state")


def recovery(pid, what, deadline=30):
    """Seconds from the sink input of `pid` appearing to "signal"."""
    standin.wait_until(lambda: standin.music_inputs(pid), deadline, interval=0.02, what=f"{what}: Music's audio")
    back = time.monotonic()
    while time.monotonic() - back < 10:
        if audio_state() == "signal":
            return time.monotonic() - back
        time.sleep(0.02)
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("app")
    parser.add_argument("--minutes", type=float, default=30)
    parser.add_argument("--settle", type=float, default=5)
    parser.add_argument("--sample", type=float, default=30)
    parser.add_argument("--toggle", type=int, default=150, help="seconds between expanding and collapsing")
    parser.add_argument("--track-seconds", type=float, default=20)
    options = parser.parse_args()
    total = options.minutes * 60
    # Outages at fixed fractions of the run: Music quits twice, the server once.
    outages = sorted([(0.27 * total, "music"), (0.6 * total, "server"), (0.77 * total, "music")])

    page = os.path.join(os.path.dirname(os.path.realpath(options.app)), "Web", "companion")
    control = music_control()
    music = standin.Music("--playing").__enter__()
    servers = []
    failed = False
    samples = []
    recoveries = []
    with tempfile.TemporaryDirectory() as folder:
        process = subprocess.Popen([options.app, "--diagnostics", "--development", "--web-root",
                                    web_root(page, folder, options.toggle)],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            standin.wait_until(lambda: web_processes(process.pid), 60, what="the web process")
            web = web_processes(process.pid)
            started = time.monotonic()
            next_sample, next_track = started, started + options.track_seconds
            while True:
                now = time.monotonic()
                t = now - started
                if process.poll() is not None:
                    print("velmora exited with %s at %.1f min" % (process.returncode, t / 60))
                    failed = True
                    break
                if outages and t >= outages[0][0]:
                    _, what = outages.pop(0)
                    if what == "music":
                        music.__exit__(None, None, None)
                        time.sleep(5)
                        gone = audio_state()
                        music = standin.Music("--playing").__enter__()
                        took = recovery(music.pid, "Music restarted")
                        recoveries.append(("Music quit and started again", gone, took))
                    else:
                        subprocess.run(["pactl", "exit"], capture_output=True)
                        standin.wait_until(lambda: not standin.server_alive(), 10, what="the sound server to go")
                        time.sleep(5)
                        gone = audio_state()
                        servers.append(standin.start_server())
                        took = recovery(music.pid, "the sound server restarted")
                        recoveries.append(("sound server gone and started again", gone, took))
                    print("%-40s state while out %-18s signal %s" % (
                        recoveries[-1][0], gone, "after %.2f s" % took if took is not None else "NOT within 10 s"),
                        flush=True)
                    failed |= took is None
                    continue
                if now >= next_sample:
                    current = web_processes(process.pid)
                    if current != web:
                        print("the web process changed (%s -> %s) at %.1f min" % (web, current, t / 60))
                        failed = True
                        web = current
                    pages = [memory_kib(p) for p in current]
                    own = memory_kib(process.pid)
                    s = status() or {}
                    sample = {"t": t, "web": sum(p[0] for p in pages), "web private": sum(p[1] for p in pages),
                              "velmora": own[0], "velmora private": own[1]}
                    samples.append(sample)
                    print("%5.1f min: web %6.1f MB (private %6.1f), velmora %5.1f MB (private %5.1f), "
                          "%d fds, %d threads; audio %s, expanded %s" % (
                              t / 60, megabytes(sample["web"]), megabytes(sample["web private"]),
                              megabytes(sample["velmora"]), megabytes(sample["velmora private"]),
                              len(os.listdir(f"/proc/{process.pid}/fd")),
                              len(os.listdir(f"/proc/{process.pid}/task")),
                              (s.get("audio") or {}).get("state"), (s.get("visual") or {}).get("expanded")),
                          flush=True)
                    next_sample += options.sample
                if t >= total:
                    break
                if control and now >= next_track:
                    subprocess.run([control, "next"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   timeout=20)
                    next_track += options.track_seconds
                time.sleep(0.2)
        finally:
            stop(process)
            music.__exit__(None, None, None)
            for server in servers:
                server.terminate()
    for key in ("web", "web private", "velmora", "velmora private"):
        g = growth(samples, options.settle * 60, key)
        if g:
            print("%-16s after %g min: %+.1f MB end to end, %+.1f MB along the fitted line (%+.2f MB/min), "
                  "between %.1f and %.1f MB" % (key, options.settle, g["ends"], g["fitted"], g["per_minute"],
                                                g["low"], g["high"]))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
