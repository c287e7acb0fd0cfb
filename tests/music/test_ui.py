#!/usr/bin/python3
"""The stand-in Music as Velmora's readers see it over AT-SPI.

Runs inside scripts/desktop-session with the stand-in started paused at its
first track (--music="--paused").
"""
import os
import time
import unittest

import standin
import waits
from standin import Atspi


class InterfaceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pid = int(os.environ["VELMORA_MUSIC_PID"])
        cls.music = standin.attach(cls.pid)
        cls.tracks = standin.library()

    def setUp(self):
        self.window = self.music.window
        self.controls = self.music.controls()
        self.assertIsNotNone(self.controls, "no Controls menu")

    def wait_for_title(self, title):
        def shown():
            texts, _ = standin.read_track_display(self.music.display())
            return texts and texts[0][1] == title
        standin.wait_until(shown, 5, what=f"the title {title!r}")

    def go_to_first_track_paused(self):
        play = self.controls.get_child_at_index(0)
        if play.get_name() == "Pause":
            standin.press(play)
            standin.wait_until(lambda: play.get_name() == "Play", 5, what="Play")
        for _ in range(len(self.tracks)):
            texts, _ = standin.read_track_display(self.music.display())
            if texts[0][1] == self.tracks[0][0]:
                return
            standin.press(standin.item(self.controls, "Next Track"))
            waits.settle(0.3)
        self.fail("could not return to the first track")

    def test_application_is_found_by_its_bus_name_and_program_name(self):
        self.assertEqual(self.music.app.get_name(), "com.apple.Music")
        self.assertEqual(standin.bus_name_owner_pid(), self.pid)
        windows = standin.windows(self.music.app)
        self.assertEqual([standin.role(w) for w in windows], ["frame"])
        self.assertEqual(windows[0].get_name(), "Music")
        self.assertFalse(standin.has_state(windows[0], Atspi.StateType.ICONIFIED))

    def test_controls_menu_items(self):
        menus = [m.get_name() for m in standin.children(standin.menu_bar(self.window))]
        self.assertIn("Controls", menus)
        self.assertGreater(len(menus), 3, "a few ordinary menus besides Controls")
        self.assertEqual(standin.role(self.controls), "menu")
        # (title, enabled) of the items Velmora presses; paused, so the first reads "Play".
        expected = [("Play", True), ("Next Track", True), ("Previous Track", True)]
        for title, is_enabled in expected:
            with self.subTest(item=title):
                element = standin.item(self.controls, title)
                self.assertIsNotNone(element, f"no {title!r} item")
                self.assertEqual(standin.role(element), "menu item")
                self.assertEqual(standin.enabled(element), is_enabled)
                self.assertIn("click", standin.actions(element))
        roles = {standin.role(c) for c in standin.children(self.controls)}
        self.assertIn("separator", roles)
        self.assertNotIn("Pause", [c.get_name() for c in standin.children(self.controls)])
        # Readers look one level into the first two items; they must be plain items.
        for element in standin.children(self.controls)[:2]:
            self.assertEqual(element.get_child_count(), 0)

    def test_track_display_within_the_readers_limits(self):
        display = self.music.display()
        self.assertIsNotNone(display, "no 'LCD section' within depth 7 and 130 visits")
        self.go_to_first_track_paused()
        title, artist, album, seconds = self.tracks[0]
        texts, slider = standin.read_track_display(display)
        values = [t for _, t, _ in texts]
        self.assertEqual(values[0], title)
        self.assertEqual(values[1], f"{artist}{standin.SEPARATOR}{album}")
        self.assertEqual(standin.track_key(display), f"{title} | {artist} | {album}")
        for _, _, element in texts:
            self.assertEqual(standin.role(element), "label")
        # Elapsed and remaining times sit below the title and the artist line.
        self.assertTrue(any(v.startswith("-") for v in values[2:]), values)
        self.assertGreater(texts[2][0], texts[1][0])
        self.assertGreater(texts[1][0], texts[0][0])

        self.assertIsNotNone(slider, "no 'progress bar' slider in the display")
        low, current, high = standin.value(slider)
        self.assertEqual(low, 0)
        self.assertAlmostEqual(high, seconds, places=2)
        self.assertGreaterEqual(current, 0)
        self.assertLessEqual(current, high)

        frame = standin.extents(self.window)
        lcd = standin.extents(display)
        for _, _, element in texts:
            self.assertTrue(standin.contains(lcd, standin.extents(element)))
        self.assertTrue(standin.contains(lcd, standin.extents(slider)))
        self.assertLessEqual(lcd[1] + lcd[3], frame[1] + 120, "the display lies in the window's upper band")

    def test_artwork_is_the_one_candidate_in_the_upper_band(self):
        found = standin.artwork_candidates(self.window)
        self.assertEqual(len(found), 1, [(n.get_name(), f) for n, f in found])
        element, (x, y, w, h) = found[0]
        self.assertEqual(standin.role(element), "image")
        self.assertEqual((w, h), (48, 48))
        wx, wy, _, _ = standin.extents(self.window)
        self.assertLess(y + h, wy + 120)

    def test_next_track_changes_the_title_and_resets_the_position(self):
        self.go_to_first_track_paused()
        standin.press(standin.item(self.controls, "Next Track"))
        self.wait_for_title(self.tracks[1][0])
        display = self.music.display()
        _, slider = standin.read_track_display(display)
        low, current, high = standin.value(slider)
        self.assertAlmostEqual(high, self.tracks[1][3], places=2)
        self.assertLess(current, 0.5)
        self.assertTrue(standin.track_key(display).startswith(self.tracks[1][0] + " | "))

    def test_play_pause_item_follows_the_state_and_position_advances_only_while_playing(self):
        self.go_to_first_track_paused()
        play = standin.item(self.controls, "Play")
        _, slider = standin.read_track_display(self.music.display())
        before = standin.value(slider)[1]
        time.sleep(0.6)
        self.assertAlmostEqual(standin.value(slider)[1], before, places=3, msg="moved while paused")

        standin.press(play)
        standin.wait_until(lambda: play.get_name() == "Pause", 5, what="the item to read Pause")
        standin.wait_until(lambda: standin.value(slider)[1] > before + 0.5, 5, what="the position to advance")

        standin.press(play)
        standin.wait_until(lambda: play.get_name() == "Play", 5, what="the item to read Play")
        stopped = standin.value(slider)[1]
        time.sleep(0.6)
        self.assertAlmostEqual(standin.value(slider)[1], stopped, places=3)


if __name__ == "__main__":
    unittest.main(verbosity=2)
