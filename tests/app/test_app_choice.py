#!/usr/bin/python3
"""The tools take the automatic choice from the running application: player
doubles (tests/support/mpris_player_double.py) play, pause and quit in
the orders the README describes while velmora runs, and
velmora-music-control's `players` names the source velmora follows, which a
tool alone, seeing the bus once, cannot tell.

Runs inside scripts/desktop-session --wm, without Music.
"""
import json
import os
import signal
import subprocess
import sys
import unittest

from test_app import APP, wait_for

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from mpris_player_double import PlayerDouble  # noqa: E402

TOOL = os.environ["VELMORA_MUSIC_CONTROL"]


def choice():
    out = subprocess.run([TOOL, "--json", "players"], capture_output=True, text=True, timeout=60).stdout
    listed = json.loads(out)
    return listed["automatic"], listed["automaticFrom"]


def velmora_on_the_bus():
    answer = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                             "--object-path", "/org/freedesktop/DBus", "--method",
                             "org.freedesktop.DBus.NameHasOwner", "com.tallowmere.velmora"],
                            capture_output=True, text=True, timeout=10).stdout
    return "true" in answer


class ChoiceWithVelmoraTest(unittest.TestCase):
    # Velmora as a user starts it: without options it owns its bus name (a
    # run with options runs alone, apart from the session's instance).
    def setUp(self):
        self.app = subprocess.Popen([APP], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: self.app.poll() is None and velmora_on_the_bus(), 60, "velmora on the session bus")

    def tearDown(self):
        self.app.send_signal(signal.SIGTERM)
        try:
            self.app.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.app.kill()
            self.app.wait()

    def test_the_tool_names_the_source_velmora_follows_in_every_order(self):
        # Each step (start NAME, a new playback status of NAME, or NAME
        # quits) with the source velmora follows once it has seen it.
        one, two = "velmoraone", "velmoratwo"
        cases = [
            ("started playing last", [("one", "start", one), ("two", "start", two)]),
            ("played last", [("one", "start", one), ("one", "Paused", one), ("two", "start", two),
                             ("two", "Paused", two)]),
            ("paused in turn", [("one", "start", one), ("two", "start", two), ("one", "Paused", two),
                                ("two", "Paused", two)]),
            ("paused in turn, the other way", [("one", "start", one), ("two", "start", two),
                                               ("two", "Paused", one), ("one", "Paused", one)]),
            ("one quits", [("one", "start", one), ("two", "start", two), ("two", "quit", one)]),
        ]
        for what, steps in cases:
            with self.subTest(what):
                players = {}
                try:
                    for name, step, followed in steps:
                        if step == "start":
                            players[name] = PlayerDouble("velmora" + name, "Velmora " + name.title())
                        elif step == "quit":
                            players.pop(name).close()
                        else:
                            players[name].publish({"PlaybackStatus": step})
                        wait_for(lambda: choice() == (followed, "velmora"), 30,
                                 "velmora's choice %s after %s %s; the tool says %s"
                                 % (followed, name, step, choice()))
                finally:
                    for double in players.values():
                        double.close()
                # Nothing left playing from this case when the next begins.
                wait_for(lambda: choice()[1] != "velmora" or choice()[0] not in (one, two), 30,
                         "velmora to see the doubles go")


if __name__ == "__main__":
    unittest.main(verbosity=2)
