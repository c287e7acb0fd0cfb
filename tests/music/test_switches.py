#!/usr/bin/python3
"""The stand-in Music's test switches, its command line and its desktop entry.

Runs inside scripts/desktop-session without --music: each case starts its own
instance. WindowManagerTest needs the session's window manager (--wm).
"""
import math
import os
import struct
import subprocess
import tempfile
import unittest
import wave

import standin
import waits
from standin import Atspi, Gio

PRESENT, ABSENT, DISABLED = "present", "absent", "disabled"


def title_shown(music):
    texts, _ = standin.read_track_display(music.display())
    return texts[0][1] if texts else None


def position(music):
    _, slider = standin.read_track_display(music.display())
    return standin.value(slider)[1]


class SwitchTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.titles = [t[0] for t in standin.library()]

    def test_menu_shape(self):
        # (switches, title of the playback menu, {item: what is expected of it})
        cases = [
            ((), "Controls", {"Play": PRESENT, "Pause": ABSENT, "Next Track": PRESENT, "Previous Track": PRESENT}),
            (("--playing",), "Controls", {"Pause": PRESENT, "Play": ABSENT}),
            (("--play-disabled",), "Controls", {"Play": DISABLED, "Next Track": PRESENT}),
            (("--no-previous-item",), "Controls", {"Previous Track": ABSENT, "Next Track": PRESENT}),
            (("--controls-title", "Steuerung"), "Steuerung",
             {"Play": PRESENT, "Next Track": PRESENT, "Previous Track": PRESENT}),
        ]
        for switches, menu_title, items in cases:
            with self.subTest(switches=switches), standin.Music(*switches) as music:
                menus = [m.get_name() for m in standin.children(standin.menu_bar(music.window))]
                self.assertIn(menu_title, menus)
                if menu_title != "Controls":
                    self.assertNotIn("Controls", menus)
                menu = music.controls(menu_title)
                for title, expected in items.items():
                    element = standin.item(menu, title)
                    if expected == ABSENT:
                        self.assertIsNone(element, title)
                        continue
                    self.assertIsNotNone(element, title)
                    self.assertEqual(standin.role(element), "menu item")
                    self.assertEqual(standin.enabled(element), expected == PRESENT, title)

    def test_commands(self):
        # (switches, item pressed, track shown afterwards (from 1), position afterwards at most)
        cases = [
            (("--track", "6"), "Next Track", 1, 1.0),  # the last loops to the first
            (("--track", "2", "--position", "10"), "Previous Track", 2, 1.0),  # restarts after 3 s
            (("--track", "2", "--position", "2"), "Previous Track", 1, 1.0),  # goes back within 3 s
            (("--track", "1"), "Previous Track", 6, 1.0),
        ]
        for switches, pressed, track, at_most in cases:
            with self.subTest(switches=switches, pressed=pressed), standin.Music(*switches) as music:
                before = position(music)
                standin.press(standin.item(music.controls(), pressed))
                expected = self.titles[track - 1]
                standin.wait_until(lambda: title_shown(music) == expected and position(music) < before - 0.5
                                   if before > 1 else title_shown(music) == expected, 5, what=expected)
                self.assertLessEqual(position(music), at_most)

    def test_commands_that_do_nothing(self):
        # (switches, item pressed); neither the track nor the playback state may change.
        cases = [
            (("--inert-commands",), "Next Track"),
            (("--inert-commands",), "Play"),
            (("--inert-commands",), "Previous Track"),
            (("--play-disabled",), "Play"),
        ]
        for switches, pressed in cases:
            with self.subTest(switches=switches, pressed=pressed), standin.Music(*switches) as music:
                element = standin.item(music.controls(), pressed)
                if standin.enabled(element):
                    standin.press(element)
                else:
                    self.assertEqual(standin.actions(element), [], "a disabled item offers no action")
                waits.settle(1.0)  # time for a command that should do nothing to do something
                self.assertEqual(title_shown(music), self.titles[0])
                self.assertIsNotNone(standin.item(music.controls(), "Play"), "started playing")
                self.assertLess(position(music), 0.1)

    def test_second_window_comes_after_the_main_one(self):
        with standin.Music("--second-window") as music:
            windows = standin.wait_until(lambda: len(standin.windows(music.app)) == 2 and
                                         standin.windows(music.app), 5, what="two windows")
            self.assertEqual([w.get_name() for w in windows], ["Music", "Mini Player"])
            self.assertIsNotNone(standin.find_track_display(windows[0]))
            self.assertIsNone(standin.find_track_display(windows[1]))

    def test_audio_files_form_the_library(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "Test Tone.wav")
            with wave.open(path, "wb") as w:  # 2.5 s of 440 Hz, mono, 44.1 kHz: converted on loading
                w.setnchannels(1)
                w.setsampwidth(2)
                w.setframerate(44100)
                w.writeframes(b"".join(struct.pack("<h", int(12000 * math.sin(2 * math.pi * 440 * i / 44100)))
                                       for i in range(int(44100 * 2.5))))
            with standin.Music("--playing", path) as music:
                display = music.display()
                self.assertEqual(standin.track_key(display), "Test Tone | Unknown Artist | Unknown Album")
                _, slider = standin.read_track_display(display)
                self.assertAlmostEqual(standin.value(slider)[2], 2.5, places=2)
                standin.wait_until(lambda: standin.music_inputs(music.pid), 10, what="Music's sink input")
                waits.settle(0.2)
                samples = standin.record(0.5)
                self.assertGreater(standin.decibels(samples), -20)
                self.assertAlmostEqual(standin.brightness(samples), 2 * math.pi * 440 / 48000, delta=0.01)

    def test_command_line_errors_are_reported(self):
        # (arguments, exit status, part of the message)
        cases = [
            (["--track", "99"], 2, "between 1 and 6"),
            (["--track", "0"], 2, "between 1 and 6"),
            (["--position", "-1"], 2, "must not be negative"),
            (["--playing", "--paused"], 2, "exclude each other"),
            (["--bogus"], 2, "--bogus"),
            (["/nonexistent/song.flac"], 1, "none of the files could be read"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                done = subprocess.run([standin.BIN, *args], capture_output=True, text=True, timeout=waits.scaled(20))
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(message, done.stderr)
        self.assertIsNone(standin.bus_name_owner_pid(), "a failed start must not leave Music running")

    def test_help_documents_every_switch(self):
        done = subprocess.run([standin.BIN, "--help"], capture_output=True, text=True, timeout=waits.scaled(20))
        self.assertEqual(done.returncode, 0)
        for switch in ["--playing", "--paused", "--track", "--position", "--no-audio", "--inert-commands",
                       "--play-disabled", "--no-previous-item", "--controls-title", "--minimized",
                       "--second-window", "--list-tracks"]:
            self.assertIn(switch, done.stdout)

    def test_desktop_entry_launches_it(self):
        info = Gio.DesktopAppInfo.new("com.apple.Music.desktop")
        self.assertIsNotNone(info, "no desktop entry com.apple.Music.desktop")
        self.assertEqual(info.get_name(), "Music")
        self.assertTrue(info.launch([], None))
        pid = standin.wait_until(standin.bus_name_owner_pid, 15, what="the bus name com.apple.Music")
        try:
            app = standin.wait_for_app(pid)
            self.assertEqual(standin.windows(app)[0].get_name(), "Music")
        finally:
            os.kill(pid, 15)
            standin.wait_until(lambda: standin.bus_name_owner_pid() is None, 5, what="Music to quit")

    def test_second_start_hands_over_to_the_running_one(self):
        with standin.Music() as music:
            done = subprocess.run([standin.BIN, "--playing"], capture_output=True, text=True, timeout=waits.scaled(20))
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(standin.bus_name_owner_pid(), music.pid)


@unittest.skipUnless(os.environ.get("VELMORA_WINDOW_MANAGER"), "needs the session's window manager (--wm)")
class WindowManagerTest(unittest.TestCase):
    def test_minimized_switch(self):
        for switches, iconified in [((), False), (("--minimized",), True)]:
            with self.subTest(switches=switches), standin.Music(*switches) as music:
                window = music.window
                standin.wait_until(lambda: standin.has_state(window, Atspi.StateType.ICONIFIED) == iconified,
                                   5, what=f"iconified = {iconified}")

    def test_decorated_window_keeps_the_display_in_the_upper_band(self):
        with standin.Music() as music:
            frame = standin.extents(music.window)
            lcd = standin.extents(music.display())
            self.assertLess(lcd[1] + lcd[3], frame[1] + 170)
            self.assertEqual(len(standin.artwork_candidates(music.window)), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
