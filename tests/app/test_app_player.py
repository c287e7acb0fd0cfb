#!/usr/bin/python3
"""The application following a media player: the music source pinned to a
player double (tests/support/mpris_player_double.py) that publishes a
file:// artwork address while the stand-in Music plays too; a probe page asks
for the artwork as the companion page does.

Runs inside scripts/desktop-session --wm --music=--playing.
"""
import os
import sys
import tempfile
import unittest

from test_app import SUPPORT, AppSession, read, wait_for

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from mpris_player_double import PlayerDouble, png  # noqa: E402

NAME = "velmoradouble"
IDENTITY = "Velmora Double"


class PlayerArtworkTest(AppSession):
    probe = "player"

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.cover = os.path.join(folder.name, "cover art.png")
        with open(self.cover, "wb") as f:
            f.write(png(64, 64, (220, 160, 40)))
        self.player = PlayerDouble(NAME, IDENTITY)
        self.addCleanup(self.player.close)
        super().setUp()

    def test_the_pinned_players_artwork_reaches_the_page_and_its_capture_names_it(self):
        self.player.publish({"mpris:trackid": "/org/velmora/track/1", "xesam:title": "Glass",
                             "xesam:artist": ["Double"], "mpris:artUrl": "file://" + self.cover.replace(" ", "%20")})
        visual = wait_for(lambda: (v := self.visual()) and v.get("artworkWidth") and v, 60,
                          "the artwork on the page: %s" % self.visual())
        self.assertEqual(visual["player"], "org.mpris.MediaPlayer2." + NAME)
        self.assertEqual(visual["title"], "Glass")
        self.assertEqual(visual["presentationState"], "ready")
        self.assertEqual(visual["artworkPrefix"], "data:image/jpeg;base64,")
        self.assertEqual((visual["artworkWidth"], visual["artworkHeight"]), (256, 256))
        for got, want in zip(visual["artworkCentre"], (220, 160, 40)):
            self.assertAlmostEqual(got, want, delta=8, msg=visual["artworkCentre"])
        self.assertEqual(visual["artworkDetail"], "")
        # The capture follows the player, and says so in its name.
        wait_for(lambda: (v := self.visual()) and v.get("audioDetail")
                 == "Capture started. Waiting for audio from Velmora Double.", 60,
                 "the capture's sentence: %s" % self.visual())

        # The next track's artwork file is not there: no artwork, and why.
        gone = self.cover + ".gone"
        self.player.publish({"mpris:trackid": "/org/velmora/track/2", "xesam:title": "Stone",
                             "mpris:artUrl": "file://" + gone})
        wait_for(lambda: (v := self.visual()) and v.get("artworkDetail") == "Artwork file not found: " + gone
                 and v, 60, "the missing file's detail: %s" % (read("status.json") or {}).get("music"))
        status = read("status.json")
        self.assertEqual(status["music"]["artworkTrackKey"], "Stone |  | ")
        self.assertEqual(status["music"]["artworkDataLength"], 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
