"""scripts/run without a display: the pictures of the capsule and the expanded
panel, and Ctrl-C ending everything it started."""
import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

ARGS = None
SCALE = float(os.environ.get("VELMORA_WAIT_SCALE", "1") or 1)


def image_size(path):
    out = subprocess.run(["identify", "-format", "%w %h", path], capture_output=True, text=True, check=True)
    w, h = out.stdout.split()
    return int(w), int(h)


def pixel(path, x, y):
    out = subprocess.run(["convert", path, "-format", "%%[pixel:p{%d,%d}]" % (x, y), "info:"],
                         capture_output=True, text=True, check=True)
    return out.stdout.strip()


def session_processes(sid):
    rows = subprocess.run(["ps", "-eo", "sid=,comm="], capture_output=True, text=True).stdout.splitlines()
    return [r.split(None, 1)[1] for r in rows if r.split() and r.split()[0] == str(sid)]


class RunWithoutDisplay(unittest.TestCase):
    def test_pictures_then_ctrl_c(self):
        shots = tempfile.mkdtemp(prefix="velmora-run-")
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        start = time.monotonic()
        run = subprocess.Popen([os.path.join(ARGS.root, "scripts", "run"), "--no-build", "--build", ARGS.build,
                                "--screenshots", shots], env=env, start_new_session=True,
                               stdout=subprocess.PIPE, text=True)
        try:
            capsule, expanded = os.path.join(shots, "capsule.png"), os.path.join(shots, "expanded.png")
            seen = {}
            deadline = start + 60 * SCALE
            while time.monotonic() < deadline and len(seen) < 2 and run.poll() is None:
                for path in (capsule, expanded):
                    if path not in seen and os.path.exists(path):
                        seen[path] = time.monotonic() - start
                time.sleep(0.05)
            self.assertEqual(len(seen), 2, "pictures within 60 s: %s" % seen)
            print("from scripts/run to capsule.png %.1f s, to expanded.png %.1f s"
                  % (seen[capsule], seen[expanded]), flush=True)
            time.sleep(0.5)  # the file is written whole
            self.assertEqual(image_size(capsule), (220, 80))
            self.assertEqual(image_size(expanded), (560, 660))
            self.assertNotEqual(pixel(capsule, 110, 40), pixel(capsule, 1, 1), "the pill's centre is drawn")
            with open(capsule, "rb") as a, open(expanded, "rb") as b:
                self.assertNotEqual(a.read(), b.read())

            stopped = time.monotonic()
            run.send_signal(signal.SIGINT)
            status = run.wait(timeout=5 * SCALE + 5)
            took = time.monotonic() - stopped
            output = run.stdout.read()
            self.assertEqual(status, 0, output)
            self.assertLess(took, 5 * SCALE, "Ctrl-C ended it in %.1f s" % took)
            self.assertIn(capsule, output)
            self.assertIn(expanded, output)
            started = ("velmora", "velmora-music", "Xvfb", "dbus-daemon", "pulseaudio", "openbox")
            left = [c for c in session_processes(run.pid) if c.strip() in started]
            self.assertEqual(left, [], "left running: %s" % left)
        finally:
            if run.poll() is None:
                os.killpg(run.pid, signal.SIGKILL)
                run.wait()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--build", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
