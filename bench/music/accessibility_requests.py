#!/usr/bin/python3
"""Velmora's requests on the accessibility bus a second while compact and
listening, with Music connected and the stand-in playing, and how soon a
play/pause done in Music itself shows in Velmora's status record.

    bench/run [--build DIR] music.requests [--seconds N] [--presses N]

(or, inside a session of your own with the stand-in Music playing:
bench/music/accessibility_requests.py BUILD/resources/velmora)

Velmora runs on its real page with a small driver added that connects Music,
starts listening and collapses the panel. After --settle seconds, the method
calls on the accessibility bus are counted for --seconds by the connection
that sends them (dbus-monitor, so every message counts, batched or not);
Velmora's connection is the one whose process is Velmora. Then the stand-in's
own "Play"/"Pause" menu item is pressed --presses times, and the time until
the status record shows the new state is printed for each.
"""
import argparse
import collections
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app"))
from cpu_share import SUPPORT, status  # noqa: E402  the application benchmarks' status reader

STANDIN = os.path.join(HERE, "..", "..", "tests", "music")

DRIVER = """
const post = (action) => window.webkit.messageHandlers.native.postMessage({ action });
post('expand');
post('connectMusic');
post('start');
setTimeout(() => post('collapse'), 5000);
"""


def music_state():
    return ((status() or {}).get("music") or {}).get("state")


def driven_page(page, folder):
    target = os.path.join(folder, "companion")
    shutil.copytree(page, target)
    with open(os.path.join(target, "requests_driver.js"), "w") as f:
        f.write(DRIVER)
    index = os.path.join(target, "index.html")
    with open(index) as f:
        html = f.read()
    with open(index, "w") as f:
        f.write(html.replace("</body>", '<script type="module" src="requests_driver.js"></script>\n</body>'))
    return folder


def gdbus(*arguments):
    return subprocess.run(["gdbus", "call", *arguments], capture_output=True, text=True).stdout.strip()


def accessibility_bus():
    reply = gdbus("--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                  "--method", "org.a11y.Bus.GetAddress")
    return reply[reply.index("'") + 1:reply.rindex("'")]


def pid_of(address, name):
    reply = gdbus("--address", address, "--dest", "org.freedesktop.DBus", "--object-path",
                  "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", name)
    # "(uint32 1234,)"
    words = reply.strip("(),").split()
    return int(words[-1]) if len(words) == 2 and words[-1].isdigit() else None


def count_calls(address, seconds, pid):
    # Into a file, line by line: a pipe nobody reads stalls the monitor once
    # it is full, and a monitor stopped with its buffer full loses the rest.
    with tempfile.TemporaryFile("w+") as log:
        monitor = subprocess.Popen(["stdbuf", "-oL", "dbus-monitor", "--address", address, "--profile",
                                    "type='method_call'"], stdout=log, text=True)
        time.sleep(seconds)
        monitor.terminate()
        monitor.wait()
        log.seek(0)
        out = log.read()
    calls = collections.Counter()
    methods = collections.Counter()
    for line in out.splitlines():
        fields = line.split("\t")
        if len(fields) >= 8 and fields[0] == "mc":
            calls[fields[3]] += 1
            methods[(fields[3], fields[6] + "." + fields[7])] += 1
    ours = [name for name in calls if pid_of(address, name) == pid]
    total = sum(calls[name] for name in ours)
    return total, [(n, method) for (name, method), n in methods.most_common() if name in ours]


def presses(count):
    sys.path.insert(0, STANDIN)
    import standin  # the stand-in's own reader, over pyatspi's library
    music = standin.attach(int(os.environ["VELMORA_MUSIC_PID"]))
    item = music.controls().get_child_at_index(0)
    seen = []
    for _ in range(count):
        before = music_state()
        began = time.monotonic()
        standin.press(item)
        after = before
        while time.monotonic() - began < 6:
            after = music_state()
            if after != before and after in ("playing", "paused"):
                break
            time.sleep(0.01)
        seen.append((before, after, time.monotonic() - began))
        time.sleep(2.5)
    return seen


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("velmora")
    parser.add_argument("--seconds", type=float, default=40)
    parser.add_argument("--settle", type=float, default=15)
    parser.add_argument("--presses", type=int, default=4)
    args = parser.parse_args()
    page = os.path.join(os.path.dirname(os.path.realpath(args.velmora)), "Web", "companion")
    folder = tempfile.mkdtemp()
    try:
        os.remove(os.path.join(SUPPORT, "status.json"))
    except OSError:
        pass
    process = subprocess.Popen([args.velmora, "--diagnostics", "--development", "--web-root",
                                driven_page(page, folder)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        address = accessibility_bus()
        time.sleep(args.settle)
        print(f"Music: {music_state()}; capture: {((status() or {}).get('audio') or {}).get('state')}")
        total, methods = count_calls(address, args.seconds, process.pid)
        load = " ".join(open("/proc/loadavg").read().split()[:3])
        print(f"requests on the accessibility bus: {total} in {args.seconds:.0f} s = "
              f"{total / args.seconds:.2f}/s (load average {load})")
        for n, method in methods[:6]:
            print(f"  {n:5d} {method}")
        for before, after, seconds in presses(args.presses):
            print(f"play/pause in Music: {before} -> {after} in the status record after {seconds * 1000:.0f} ms")
    finally:
        process.terminate()
        process.wait()
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
