#!/usr/bin/python3
"""The stand-in Music's sound, recorded from the monitor of the session's null sink.

Runs inside scripts/desktop-session (no --music: each case starts its own).
"""
import unittest

import standin
import waits


class AudioTest(unittest.TestCase):
    def test_audible_while_playing_and_silent_while_paused(self):
        with standin.Music("--playing", "--track", "1") as music:
            inputs = standin.wait_until(lambda: standin.music_inputs(music.pid), 10, what="Music's sink input")
            self.assertEqual(len(inputs), 1)
            props = inputs[0]["properties"]
            self.assertEqual(props["application.name"], "Music")
            self.assertEqual(inputs[0]["sample_specification"], "float32le 2ch 48000Hz")
            self.assertGreater(standin.decibels(standin.record(0.5)), -30, "silent while playing")

            pause = standin.item(music.controls(), "Pause")
            standin.press(pause)
            standin.wait_until(lambda: pause.get_name() == "Play", 5, what="the item to read Play")
            waits.settle(0.3)  # what was on its way out of the sink
            samples = standin.record(0.5)
            self.assertGreater(len(samples), 0)
            self.assertEqual(max(abs(s) for s in samples), 0.0, "audible while paused")
            self.assertTrue(standin.music_inputs(music.pid)[0]["corked"])

            standin.press(pause)
            standin.wait_until(lambda: pause.get_name() == "Pause", 5, what="the item to read Pause")
            self.assertGreater(standin.decibels(standin.record(0.5)), -30, "silent after resuming")

    def test_tracks_differ_in_character(self):
        # (track, start position, check of (level dB, brightness)); brightness is
        # about 2*pi*f/48000 for a tone of f Hz and 1.4 for white noise.
        cases = [
            ("bass with a beat", 1, 0, lambda db, b: db > -25 and b < 0.08),
            ("bright", 2, 0, lambda db, b: db > -35 and 0.15 < b < 1.0),
            ("noisy", 3, 0, lambda db, b: db > -30 and b > 1.1),
            ("quiet", 4, 0, lambda db, b: -50 < db < -28),
            ("long silence", 5, 20, lambda db, b: db == float("-inf")),
        ]
        for name, track, position, check in cases:
            with self.subTest(name), standin.Music("--playing", "--track", str(track), "--position", str(position)):
                standin.wait_until(lambda: standin.sink_inputs(), 10, what="a sink input")
                waits.settle(0.2)
                samples = standin.record(1.0)
                db, bright = standin.decibels(samples), standin.brightness(samples)
                self.assertTrue(check(db, bright), f"level {db:.1f} dB, brightness {bright:.3f}")

    def test_no_audio_switch_opens_no_stream(self):
        with standin.Music("--playing", "--no-audio") as music:
            waits.settle(0.5)
            self.assertEqual(standin.music_inputs(music.pid), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
