#!/usr/bin/python3
"""What velmora says and does when the display it is given cannot be had:
one sentence and exit status 1, never a signal.

Runs inside scripts/desktop-session (an X server at DISPLAY, no compositor).
"""
import os
import subprocess
import unittest

import waits  # noqa: E402  (scripts/desktop, on the session's PYTHONPATH)

APP = os.environ["VELMORA_APP"]
NOWHERE = os.path.join(os.environ["VELMORA_SESSION_DIR"], "no-compositor-here")


def run(**changes):
    environment = {k: v for k, v in os.environ.items() if k not in ("GDK_BACKEND", "VELMORA_BACKEND")}
    for key, value in changes.items():
        if value is None:
            environment.pop(key, None)
        else:
            environment[key] = value
    return subprocess.run([APP, "--self-test"], env=environment, capture_output=True, text=True, timeout=60)


class DisplayChoiceTest(unittest.TestCase):
    def test_a_display_that_cannot_be_had_is_one_sentence_and_status_1(self):
        cases = [
            ("no display at all", dict(DISPLAY=None, WAYLAND_DISPLAY=NOWHERE), "neither a Wayland compositor"),
            ("wayland asked for, none running", dict(VELMORA_BACKEND="wayland", WAYLAND_DISPLAY=NOWHERE),
             "VELMORA_BACKEND=wayland"),
            ("x11 asked for without DISPLAY", dict(VELMORA_BACKEND="x11", DISPLAY=None), "DISPLAY is not set"),
            ("a backend that does not exist", dict(VELMORA_BACKEND="mir"), "must be x11 or wayland"),
            ("the user's GDK_BACKEND, which GDK cannot open", dict(GDK_BACKEND="wayland", WAYLAND_DISPLAY=NOWHERE),
             "GDK_BACKEND=wayland"),
        ]
        for name, changes, sentence in cases:
            with self.subTest(name):
                result = run(**changes)
                self.assertEqual(result.returncode, 1, result.stderr)
                lines = [line for line in result.stderr.splitlines() if line.startswith("velmora: ")]
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertIn(sentence, lines[0])

    def test_velmora_backend_wins_over_the_user_s_gdk_backend(self):
        # Here only X11 can work: GDK_BACKEND=wayland alone fails (above),
        # VELMORA_BACKEND=x11 beside it opens the capsule.
        data = os.path.join(os.environ["VELMORA_SESSION_DIR"], "override-data")
        environment = dict(os.environ, VELMORA_BACKEND="x11", GDK_BACKEND="wayland", WAYLAND_DISPLAY=NOWHERE,
                           XDG_DATA_HOME=data)
        app = subprocess.Popen([APP, "--diagnostics"], env=environment, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True)
        try:
            waits.wait_until(lambda: app.poll() is None and (waits.read_json(os.path.join(data, "Velmora", "status.json"))
                                                             or {}).get("app", {}).get("visible"),
                             timeout=60, what="the capsule on screen")
        finally:
            app.terminate()
            _, errors = app.communicate(timeout=30)
        self.assertEqual(app.returncode, 0, errors[-2000:])


if __name__ == "__main__":
    unittest.main(verbosity=2)
