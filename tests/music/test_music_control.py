#!/usr/bin/python3
"""velmora-music-control against the MPRIS player double
(tests/support/mpris_player_double.py): the track in `status`, a
player's artwork from `nowplaying --source`, and the automatic choice taken
from a running Velmora's bus object (here a stand-in that answers, answers
nothing or never answers) or made by the tool itself, which says so.

    test_music_control.py [TestCase...]

Runs inside scripts/desktop-session; MusicStatusTest with the stand-in Music
playing, the others without Music.
"""
import base64
import json
import os
import subprocess
import sys
import tempfile
import unittest

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from mpris_player_double import PlayerDouble, png  # noqa: E402
from waits import wait_until  # noqa: E402  (scripts/desktop, on the session's PYTHONPATH)

TOOL = os.environ["VELMORA_MUSIC_CONTROL"]
WITHOUT_HISTORY = "chosen here without playback history: start Velmora for the choice it follows"

# A stand-in for the running Velmora's bus object: it owns the application's
# name and answers Followed and Setting, or holds every call unanswered.
VELMORA_STAND_IN = r'''
import sys
from gi.repository import Gio, GLib
followed, setting, mode = sys.argv[1:4]
XML = """<node><interface name="com.tallowmere.Velmora.Source">
  <property name="Followed" type="s" access="read"/><property name="Setting" type="s" access="read"/>
</interface></node>"""
held = []
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
interface = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
if mode == "hanging":
    bus.register_object("/com/tallowmere/velmora/Source", interface, lambda *call: held.append(call), None, None)
else:
    values = {"Followed": followed, "Setting": setting}
    bus.register_object("/com/tallowmere/velmora/Source", interface, None,
                        lambda c, s, p, i, name: GLib.Variant("s", values[name]), None)
loop = GLib.MainLoop()
Gio.bus_own_name_on_connection(bus, "com.tallowmere.velmora", Gio.BusNameOwnerFlags.NONE,
                               lambda *_: print("ready", flush=True), lambda *_: loop.quit())
loop.run()
'''


def run(*args):
    """The tool's exit status, stdout and stderr."""
    done = subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout, done.stderr


def packet(*args):
    status, out, err = run("--json", *args)
    try:
        return json.loads(out)
    except ValueError:
        raise AssertionError("%s printed no JSON (exit %d): %s %s" % (args, status, out, err))


def jpeg_of(path):
    """Width, height and centre pixel of the JPEG at path."""
    with open(path, "rb") as f:
        head = f.read(3)
    assert head == b"\xff\xd8\xff", "not a JPEG: %r" % head
    image = GdkPixbuf.Pixbuf.new_from_file(path)
    pixels = image.get_pixels()
    at = (image.get_height() // 2) * image.get_rowstride() + (image.get_width() // 2) * image.get_n_channels()
    return image.get_width(), image.get_height(), tuple(pixels[at:at + 3])


class Players(unittest.TestCase):
    """Starts player doubles and the Velmora stand-in, and ends them."""

    def player(self, name, identity, status="Playing"):
        double = PlayerDouble(name, identity)
        self.addCleanup(double.close)
        if status != "Playing":
            double.publish({"PlaybackStatus": status})
        return double

    def velmora(self, followed="", setting="automatic", mode="answering"):
        process = subprocess.Popen(["/usr/bin/python3", "-c", VELMORA_STAND_IN, followed, setting, mode],
                                   stdout=subprocess.PIPE, text=True)

        def stop():
            if process.poll() is None:
                process.kill()
                process.wait()
                process.stdout.close()
        self.addCleanup(stop)
        self.assertEqual(process.stdout.readline().strip(), "ready")
        return stop


class StatusTest(Players):
    TRACK = {"mpris:trackid": "/org/velmora/track/7", "xesam:title": "Red Sky", "xesam:artist": ["Ann", "Bo"],
             "xesam:album": "Colours", "mpris:length": 187_500_000}

    def test_status_carries_the_players_track_in_json_and_text(self):
        double = self.player("velmoraone", "Velmora One")
        double.publish(self.TRACK)
        double.publish({"Position": 42_000_000})
        status = packet("--source", "velmoraone", "status")
        self.assertEqual(status["state"], "playing")
        self.assertEqual((status["title"], status["artist"], status["album"]), ("Red Sky", "Ann, Bo", "Colours"))
        self.assertEqual(status["trackKey"], "Red Sky | Ann, Bo | Colours")
        self.assertIs(status["metadataAvailable"], True)
        self.assertEqual(status["lengthSeconds"], 187.5)
        self.assertEqual(status["positionSeconds"], 42.0)
        self.assertNotIn("automaticFrom", status, "a pinned source is no automatic choice")

        code, out, _ = run("--source", "velmoraone", "status")
        self.assertEqual(code, 0)
        for line in ("title: Red Sky", "artist: Ann, Bo", "album: Colours",
                     "track key: Red Sky | Ann, Bo | Colours", "length: 3:07", "position: 0:42"):
            self.assertIn(line, out.splitlines())

    def test_a_track_without_album_or_length_leaves_them_out(self):
        double = self.player("velmoraone", "Velmora One")
        double.publish({"mpris:trackid": "/org/velmora/track/8", "xesam:title": "Bare"})
        status = packet("--source", "velmoraone", "status")
        self.assertEqual(status["title"], "Bare")
        self.assertEqual(status["trackKey"], "Bare |  | ")
        self.assertNotIn("lengthSeconds", status)
        self.assertNotIn("length:", run("--source", "velmoraone", "status")[1])

    def test_a_player_that_is_not_running_has_no_track(self):
        status = packet("--source", "velmoragone", "status")
        self.assertEqual(status["state"], "notRunning")
        self.assertIs(status["metadataAvailable"], False)
        self.assertNotIn("title", status)


class NowPlayingTest(Players):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.out = os.path.join(self.folder, "out.jpg")
        self.cover = os.path.join(self.folder, "cover art.png")
        with open(self.cover, "wb") as f:
            f.write(png(64, 48, (200, 40, 30)))
        self.double = self.player("velmoraone", "Velmora One")

    def test_the_artwork_address_becomes_the_panels_jpeg_or_the_loaders_sentence(self):
        with open(self.cover, "rb") as f:
            data = "data:image/png;base64," + base64.b64encode(f.read()).decode()
        missing = os.path.join(self.folder, "missing.png")
        # (artUrl, exit status, the sentence on stderr)
        cases = [
            ("file://" + self.cover.replace(" ", "%20"), 0, ""),
            (data, 0, ""),
            ("file://" + missing, 1, "Artwork file not found: " + missing),
            (None, 1, "The player publishes no artwork"),
            ("https://example.org/cover.png", 1,
             "Artwork from the network is not fetched: Velmora makes no network requests"),
        ]
        for art, want_status, sentence in cases:
            with self.subTest(art=(art or "none")[:40]):
                if os.path.exists(self.out):
                    os.remove(self.out)
                track = {"mpris:trackid": "/org/velmora/track/1", "xesam:title": "Cover"}
                if art:
                    track["mpris:artUrl"] = art
                self.double.publish(track)
                code, out, err = run("--source", "velmoraone", "nowplaying", "--artwork", self.out)
                self.assertEqual(code, want_status, err)
                shown = json.loads(out)
                self.assertEqual(shown["state"], "ready")
                self.assertEqual(shown["player"], "org.mpris.MediaPlayer2.velmoraone")
                self.assertEqual(shown["metadata"]["title"], "Cover")
                self.assertEqual(len(shown["images"]), 1 if art else 0)
                if want_status == 0:
                    width, height, centre = jpeg_of(self.out)
                    self.assertEqual((width, height), (256, 256))
                    for got, want in zip(centre, (200, 40, 30)):
                        self.assertAlmostEqual(got, want, delta=8, msg=centre)
                else:
                    self.assertEqual(err.strip(), "velmora-music-control: " + sentence)
                    self.assertFalse(os.path.exists(self.out))

    def test_without_source_nowplaying_follows_the_automatic_choice(self):
        self.double.publish({"mpris:trackid": "/org/velmora/track/1", "xesam:title": "Chosen"})
        shown = packet("nowplaying")
        self.assertEqual(shown["player"], "org.mpris.MediaPlayer2.velmoraone")
        self.assertEqual(shown["metadata"]["trackKey"], "Chosen |  | ")

    def test_a_pinned_player_that_does_not_run_shows_no_artwork(self):
        code, out, err = run("--source", "velmoragone", "nowplaying", "--artwork", self.out)
        self.assertEqual(code, 1)
        self.assertEqual(json.loads(out)["state"], "unavailable")
        self.assertIn("velmoragone", err)


class ChoiceTest(Players):
    def choice(self):
        listed = packet("players")
        return listed["automatic"], listed["automaticFrom"]

    def test_without_velmora_the_tool_says_its_choice_has_no_history(self):
        # (players started in this order with their statuses, what the tool can know to choose)
        cases = [
            ([("velmoraone", "Paused"), ("velmoratwo", "Playing")], "velmoratwo"),
            ([("velmoraone", "Playing"), ("velmoratwo", "Paused")], "velmoraone"),
            ([("velmoraone", "Paused"), ("velmoratwo", "Paused")], None),
            # Found stopped, it has not been seen playing: Music, whose absence reads as always.
            ([("velmoraone", "Stopped")], "music"),
        ]
        for players, chosen in cases:
            with self.subTest(players=players):
                started = [self.player(name, name.title(), status) for name, status in players]
                automatic, source = self.choice()
                self.assertEqual(source, "this tool")
                if chosen:
                    self.assertEqual(automatic, chosen)
                else:
                    self.assertIn(automatic, [name for name, _ in players])
                text = run("players")[1].splitlines()[-1]
                self.assertTrue(text.startswith("automatic choice: ") and text.endswith("(%s)" % WITHOUT_HISTORY),
                                text)
                status = packet("status")
                self.assertEqual(status["automaticFrom"], "this tool")
                self.assertIn("source: " + WITHOUT_HISTORY, run("status")[1].splitlines())
                for double in started:
                    double.close()

    def test_a_running_velmoras_choice_is_the_tools(self):
        one = self.player("velmoraone", "Velmora One", "Playing")
        two = self.player("velmoratwo", "Velmora Two", "Paused")
        # Velmora saw Two play last, which the tool cannot know.
        self.velmora(followed="velmoratwo")
        self.assertEqual(self.choice(), ("velmoratwo", "velmora"))
        listed = packet("players")["players"]
        self.assertEqual([p["automatic"] for p in listed], [False, True])
        self.assertEqual(run("players")[1].splitlines()[-1],
                         "automatic choice: Velmora Two (org.mpris.MediaPlayer2.velmoratwo) (followed by Velmora)")
        status = packet("status")
        self.assertEqual((status["automaticFrom"], status["musicPID"]), ("velmora", two.process.pid))
        self.assertEqual(packet("nowplaying")["player"], two.bus_name)
        # A source named on the command line is not Velmora's to choose.
        pinned = packet("--source", "velmoraone", "status")
        self.assertEqual(pinned["musicPID"], one.process.pid)
        self.assertNotIn("automaticFrom", pinned)

    def test_velmoras_own_setting_is_said(self):
        self.player("velmoraone", "Velmora One", "Playing")
        self.velmora(followed="velmoraone", setting="velmoraone")
        self.assertTrue(run("players")[1].splitlines()[-1].endswith(
            '(followed by Velmora, whose "Player" setting is "velmoraone")'))

    def test_velmora_following_nothing_or_music(self):
        self.player("velmoraone", "Velmora One", "Playing")
        for followed, want in [("", ("velmoraone", "this tool")), ("music", ("music", "velmora")),
                               ("Music", ("music", "velmora"))]:
            with self.subTest(followed=followed):
                stop = self.velmora(followed=followed)
                self.assertEqual(self.choice(), want)
                if not followed:
                    self.assertTrue(run("players")[1].splitlines()[-1].endswith(
                        "(Velmora follows no source now; %s)" % WITHOUT_HISTORY))
                stop()

    def test_a_velmora_that_never_answers_leaves_the_choice_to_the_tool(self):
        self.player("velmoraone", "Velmora One", "Playing")
        self.velmora(mode="hanging")
        self.assertEqual(self.choice(), ("velmoraone", "this tool"))


class MusicStatusTest(unittest.TestCase):
    def test_status_carries_the_track_musics_window_shows(self):
        shown = wait_until(lambda: (p := packet("nowplaying")).get("metadata", {}).get("title") and p, 30,
                           what="the stand-in's track display")["metadata"]
        status = packet("status")
        self.assertEqual(status["state"], "playing")
        for key in ("title", "artist", "album", "trackKey"):
            self.assertEqual(status[key], shown[key])
        self.assertIs(status["metadataAvailable"], True)
        self.assertIn("title: " + shown["title"], run("status")[1].splitlines())

    def test_nowplaying_speaks_the_accessibility_buss_words(self):
        shown = wait_until(lambda: (p := packet("nowplaying")).get("nodes") and p, 30,
                           what="the stand-in's window elements")
        for node in shown["nodes"]:
            self.assertFalse(node["role"].startswith("AX"), node)
            self.assertNotIn(-2147483648, node.get("frame", []), node)
        self.assertIn("label", {node["role"] for node in shown["nodes"]})
        text = json.dumps(shown) + run("status")[1]
        for word in ("ScreenCaptureKit", "Screen Recording", "System Settings", "Apple Music", "AXMenu"):
            self.assertNotIn(word, text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
