#!/usr/bin/python3
"""The unattended runs on the desktop: the live check with Music playing,
closed or without a sound server, and the self-test's separate settings and
its end when the page never says ready.

Runs inside scripts/desktop-session; the CTest entry names the case and the
session it needs (see CMakeLists.txt).
"""
import json
import os
import signal
import subprocess
import sys
import time
import unittest

import waits  # noqa: E402  (scripts/desktop, on the session's PYTHONPATH)
from waits import read_json  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
APP = os.environ["VELMORA_APP"]
SUPPORT = os.path.join(os.environ["XDG_DATA_HOME"], "Velmora")
SETTINGS = os.path.join(os.environ["XDG_CONFIG_HOME"], "Velmora")
USER_SETTINGS = os.path.join(SETTINGS, "com.tallowmere.velmora.json")
VALIDATION_SETTINGS = os.path.join(SETTINGS, "com.tallowmere.velmora.validation.json")
NOTE = "No permission requested; no playback command sent; PCM only if existing desktop permissions allow it."


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def run(arguments, timeout, env=None):
    """Runs velmora to its end; its exit status, output and running time."""
    started = time.monotonic()
    app = subprocess.Popen([APP] + arguments, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                           env=env)
    try:
        output, _ = app.communicate(timeout=waits.scaled(timeout))
    except subprocess.TimeoutExpired:
        app.kill()
        output, _ = app.communicate()
        raise AssertionError(f"velmora {' '.join(arguments)} did not end by itself:\n{output}")
    return app.returncode, output, time.monotonic() - started


class LiveCheck(unittest.TestCase):
    """`velmora --live-check` ends by itself with its report written."""

    expected_state = None

    def live_check(self):
        try:
            os.remove(os.path.join(SUPPORT, "live-validation.json"))
        except OSError:
            pass
        status, output, _ = run(["--live-check"], 90)
        self.assertEqual(status, 0, output)
        report = read_json(os.path.join(SUPPORT, "live-validation.json"))
        self.assertIsInstance(report, dict, output)
        self.assertEqual(len(report), 11, report)
        self.assertEqual(report["note"], NOTE)
        self.assertEqual(report["controlBackend"], "accessibility")
        self.assertTrue(report["screenCapturePreflight"])
        samples = report["samples"]
        self.assertEqual(len(samples), 12)
        for sample in samples:
            self.assertEqual(sorted(sample), ["buffers", "db", "field", "fps", "rms", "spectrum", "state"])
        # The page draws in the expanded capsule and says how fast.
        self.assertTrue(any(isinstance(s["fps"], (int, float)) for s in samples), samples)
        return report, samples

    def test_music_playing(self):
        report, samples = self.live_check()
        states = [s["state"] for s in samples]
        print("live check states:", " ".join(states), file=sys.stderr)
        # The capture starts 1.7 s in and hears Music within a block or two
        # (a few more in a sanitized build).
        heard = [s for s in samples if s["state"] == "signal"]
        self.assertGreaterEqual(len(heard), 6, states)
        self.assertEqual(states[-4:], ["signal"] * 4, states)
        for sample in heard:
            self.assertEqual(len(sample["spectrum"]), 20, sample)
            self.assertGreater(max(sample["spectrum"]), 0, sample)
            self.assertGreater(sample["db"], -100, sample)
            self.assertGreater(sample["buffers"], 0, sample)
        self.assertEqual(report["musicState"] != "unknown", True, report)

    def test_music_closed(self):
        _, samples = self.live_check()
        self.assertEqual([s["state"] for s in samples], ["sourceUnavailable"] * 12, samples)
        for sample in samples:
            self.assertEqual((sample["rms"], sample["db"], sample["buffers"]), (0, -100, 0), sample)

    def test_no_sound_server(self):
        _, samples = self.live_check()
        self.assertEqual([s["state"] for s in samples], ["captureError"] * 12, samples)


def bus_name_owned(name):
    result = subprocess.run(
        ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
         "--method", "org.freedesktop.DBus.NameHasOwner", name], capture_output=True, text=True)
    return result.returncode == 0 and "true" in result.stdout


class SelfTest(unittest.TestCase):
    def test_beside_a_running_instance_leaves_the_users_settings_alone(self):
        os.makedirs(SETTINGS, exist_ok=True)
        user = {"shape": 2, "capsuleOpacity": 0.42, "visualPaused": True, "floatingAnchorX": 300.5,
                "floatingAnchorTop": 120.25, "musicEnabled": False}
        with open(USER_SETTINGS, "w") as f:
            f.write(json.dumps(user, indent=4) + "\n")
        before = read_bytes(USER_SETTINGS)
        normal = subprocess.Popen([APP], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        selftest = None
        try:
            waits.wait_until(lambda: bus_name_owned("com.tallowmere.velmora"), 30, what="the running instance")
            selftest = subprocess.Popen([APP, "--self-test"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        text=True)
            # Its page is loaded and its run has begun once it reports.
            waits.wait_until(lambda: selftest.poll() is not None
                             or read_json(os.path.join(SUPPORT, "validation-status.json")),
                             60, what="the self-test's page")
            self.assertIsNone(normal.poll())
            # Its whole run when it ends by itself in time, else what it did
            # until then.
            try:
                selftest.wait(timeout=waits.scaled(60))
            except subprocess.TimeoutExpired:
                selftest.send_signal(signal.SIGTERM)
                selftest.wait(timeout=waits.scaled(10))
            output = selftest.stdout.read()
            self.assertNotIn("Local resources", output)
            self.assertIsNone(normal.poll(), "the running instance ended")
            preset = read_json(VALIDATION_SETTINGS)
            self.assertIsInstance(preset, dict)
            self.assertEqual(preset.get("capsuleOpacity"), 0.1, preset)
            self.assertEqual(read_bytes(USER_SETTINGS), before)
        finally:
            if selftest and selftest.poll() is None:
                selftest.kill()
                selftest.wait()
            if selftest:
                selftest.stdout.close()
            if normal.poll() is None:
                normal.send_signal(signal.SIGTERM)
                normal.wait(timeout=waits.scaled(10))
        self.assertEqual(normal.returncode, 0)
        self.assertEqual(read_bytes(USER_SETTINGS), before)

    def test_a_page_that_never_says_ready_ends_the_run_at_the_deadline(self):
        deadline = 3
        env = dict(os.environ, VELMORA_READY_DEADLINE=str(deadline))
        status, output, took = run(["--self-test", "--development", "--web-root", os.path.join(HERE, "pages", "silent")],
                                   60, env=env)
        self.assertNotEqual(status, 0, output)
        self.assertIn(f"Local resources: the page did not say ready within {deadline} s", output)
        self.assertGreaterEqual(took, deadline)
        self.assertFalse(os.path.exists(os.path.join(SUPPORT, "native-validation.json")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
