#!/usr/bin/python3
"""`velmora --self-test` on the desktop: every check passes, the report and
the three pictures are written, the capsule's own image carries the capsule
opacity as its alpha, and a run killed after it moved the capsule leaves the
next run nothing to trip over.

Runs inside scripts/desktop-session with a window manager (see
CMakeLists.txt).
"""
import json
import os
import signal
import struct
import subprocess
import time
import unittest
import zlib

import waits  # noqa: E402  (scripts/desktop, on the session's PYTHONPATH)
from waits import read_json  # noqa: E402

APP = os.environ["VELMORA_APP"]
SUPPORT = os.path.join(os.environ["XDG_DATA_HOME"], "Velmora")
REPORT = os.path.join(SUPPORT, "native-validation.json")
PICTURES = ["native-compact.png", "native-expanded.png", "native-transparency.png"]
SUITE = os.path.join(os.environ["XDG_CONFIG_HOME"], "Velmora", "com.tallowmere.velmora.validation.json")
CHECKS = 45


def png_alpha(path, fx, fy):
    """The alpha (0 to 1) of an 8-bit RGBA PNG's pixel at fractions of its
    width and height."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", path
    pos, idat = 8, b""
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert (depth, colour) == (8, 6), (depth, colour)
        elif kind == b"IDAT":
            idat += body
    raw, stride = zlib.decompress(idat), width * 4
    x, y = int(width * fx), int(height * fy)
    previous = bytearray(stride)
    for row in range(y + 1):
        start = row * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = line[i - 4] if i >= 4 else 0
            up = previous[i]
            corner = previous[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        previous = line
    return previous[x * 4 + 3] / 255.0


class SelfTest(unittest.TestCase):
    def setUp(self):
        for name in ["native-validation.json"] + PICTURES:
            try:
                os.remove(os.path.join(SUPPORT, name))
            except OSError:
                pass

    def self_test(self):
        """Runs the self-test to its end: its exit status, output and report."""
        started = time.monotonic()
        app = subprocess.Popen([APP, "--self-test"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            output, _ = app.communicate(timeout=waits.scaled(120))
        except subprocess.TimeoutExpired:
            app.kill()
            output, _ = app.communicate()
            self.fail(f"the self-test did not end by itself:\n{output}")
        print(f"self-test: exit {app.returncode} after {time.monotonic() - started:.1f} s")
        return app.returncode, output, read_json(REPORT)

    def assert_passed(self, status, output, report, essential):
        """Every check passed. The self-test's own waits are fixed, which a
        sanitized build, several times slower, cannot keep: there only the
        essential checks must pass, and the exit status must tell the rest."""
        self.assertIsInstance(report, dict, output)
        self.assertEqual(len(report["checks"]), CHECKS)
        failed = [c["name"] for c in report["checks"] if not c["passed"]]
        if waits.SCALE > 1:
            print("failed in this sanitized build:", failed)
            self.assertEqual([name for name in essential if name in failed], [], output)
            self.assertEqual(status == 0, not failed, output)
            return
        self.assertEqual(failed, [], output)
        self.assertEqual(status, 0, output)

    def test_every_check_passes_and_the_pictures_are_written(self):
        status, output, report = self.self_test()
        self.assert_passed(status, output, report,
                           ["Bundled companion page loaded", "Compact width is 220 points",
                            "In-process asset listener configured"])
        self.assertEqual(len(report), 11)
        for name in PICTURES:
            self.assertTrue(os.path.getsize(os.path.join(SUPPORT, name)) > 0, name)
        alpha = png_alpha(os.path.join(SUPPORT, "native-transparency.png"), 0.4, 0.85)
        if waits.SCALE == 1:
            self.assertLess(abs(alpha - 0.1), 0.02, alpha)
        for name in ("opening", "interrupted"):
            print(name, json.dumps(report["transitions"][name], sort_keys=True))

    def test_a_run_killed_after_moving_the_capsule_leaves_the_next_one_passing(self):
        try:
            os.remove(SUITE)
        except OSError:
            pass
        first = subprocess.Popen([APP, "--self-test"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            # The capsule's moved position reaches the suite's file.
            waits.wait_until(lambda: "floatingAnchorX" in (read_json(SUITE) or {}), timeout=60,
                             what="the first run to remember the moved capsule")
        finally:
            first.send_signal(signal.SIGKILL)
            first.wait()
        self.assertIn("floatingAnchorTop", read_json(SUITE))
        self.assert_passed(*self.self_test(), ["Reset returns the capsule to its default top placement"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
