#!/usr/bin/python3
"""The application opening Music itself: the stand-in is closed, its desktop
entry installed, and the page asks for Music twice.

Runs inside scripts/desktop-session --wm --music-bin PATH (the stand-in's
entry, no stand-in running).
"""
import os
import signal
import stat
import subprocess
import unittest

from test_app import APP, HERE, SUPPORT, read, wait_for


def stand_ins():
    """The stand-in Music processes of this session."""
    music = os.path.realpath(os.environ["VELMORA_MUSIC_BIN"])
    bus = os.environ["DBUS_SESSION_BUS_ADDRESS"].encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.path.realpath(f"/proc/{entry}/exe") != music:
                continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                environment = f.read().split(b"\0")
        except OSError:
            continue
        if b"DBUS_SESSION_BUS_ADDRESS=" + bus in environment:
            found.append(int(entry))
    return found


class ConnectWhileClosedTest(unittest.TestCase):
    def setUp(self):
        self.assertEqual(stand_ins(), [], "the stand-in must be closed")
        for name in ("status.json", "health.json"):
            try:
                os.remove(os.path.join(SUPPORT, name))
            except OSError:
                pass
        # The session's entry for Music, through a wrapper that notes each
        # launch: a second instance of the stand-in could hand over to the
        # first and be gone before anyone counts processes.
        session = os.environ["VELMORA_SESSION_DIR"]
        self.launches = os.path.join(session, "music-launches")
        wrapper = os.path.join(session, "music-launcher")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\necho $$ >>"%s"\nexec "%s" "$@"\n' % (self.launches, os.environ["VELMORA_MUSIC_BIN"]))
        os.chmod(wrapper, stat.S_IRWXU)
        entry = os.path.join(os.environ["XDG_DATA_HOME"], "applications", "com.apple.Music.desktop")
        with open(entry) as f:
            lines = f.read().splitlines()
        with open(entry, "w") as f:
            f.write("\n".join('Exec="%s" %%F' % wrapper if line.startswith("Exec=") else line for line in lines) + "\n")
        self.app = subprocess.Popen(
            [APP, "--diagnostics", "--development", "--web-root", os.path.join(HERE, "pages", "connect")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def tearDown(self):
        if self.app.poll() is None:
            self.app.kill()
            self.app.wait()
        for pid in stand_ins():
            os.kill(pid, signal.SIGKILL)

    def launched(self):
        try:
            with open(self.launches) as f:
                return [int(line) for line in f.read().split()]
        except OSError:
            return []

    def test_two_connects_launch_music_once(self):
        def states():
            status = read("status.json")
            visual = status.get("visual") if status else None
            return visual.get("musicStates") if isinstance(visual, dict) else None

        # The stand-in starts paused; "launching" comes first.
        try:
            seen = wait_for(lambda: (s := states()) and "launching" in s and s[-1] == "paused" and s, 60,
                            "\"launching\", then the stand-in's state")
        except AssertionError as error:
            raise AssertionError("%s; the page saw %s" % (error, states())) from None
        self.assertNotEqual(seen[0], "launching", seen)  # the page saw Music closed before
        self.assertIn("paused", seen[seen.index("launching") + 1:], seen)
        health = read("health.json")
        self.assertEqual(health["connectRequests"], 2, health)
        self.assertEqual(health["musicState"], "paused", health)
        launched = self.launched()
        self.assertEqual(len(launched), 1, launched)
        self.assertEqual(stand_ins(), launched)
        self.assertIsNone(self.app.poll())


if __name__ == "__main__":
    unittest.main(verbosity=2)
