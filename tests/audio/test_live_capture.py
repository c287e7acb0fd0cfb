#!/usr/bin/python3
"""Music's audio captured over PulseAudio, through `velmora-analyze --live`.

Runs inside scripts/desktop-session (no --music: each case starts its own
stand-in). Each line of the tool is the "audio" packet Velmora publishes.
"""
import json
import os
import queue
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "music"))
import standin  # noqa: E402
import waits  # noqa: E402  (scripts/desktop, on the session's PYTHONPATH)

TOOL = os.environ.get("VELMORA_ANALYZE_BIN", "")
KILL_SINK_INPUT = os.environ.get("VELMORA_KILL_SINK_INPUT", "")
WAITING = "Capture started. Waiting for audio from Music."
# Band 15 of the spectrum is centred near 4.9 kHz.
TONE_HZ = 4900
TONE_BAND = 15


class LiveCapture:
    """One `velmora-analyze --live` for a `with` block; its lines as packets."""

    def __init__(self):
        self.process = subprocess.Popen([TOOL, "--live"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        stdin=subprocess.DEVNULL, text=True)
        self.lines = queue.Queue()
        self.seen = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(json.loads(line))
        self.lines.put(None)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        try:
            status = self.process.wait(waits.scaled(10))
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError("velmora-analyze --live did not stop on SIGINT")
        self.reader.join(waits.scaled(5))
        err = self.process.stderr.read()
        self.process.stdout.close()
        self.process.stderr.close()
        if exc[0] is None:
            assert status == 0, f"velmora-analyze --live exited with {status}: {err}"
        return False

    def next(self, timeout=5.0):
        packet = self.lines.get(timeout=waits.scaled(timeout))
        if packet is None:
            raise AssertionError("velmora-analyze --live ended early")
        self.seen.append(packet)
        return packet

    def until(self, predicate, timeout, what):
        timeout = waits.scaled(timeout)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            packet = self.next()
            if predicate(packet):
                return packet
        states = [p["state"] for p in self.seen[-12:]]
        raise AssertionError(f"no {what} within {timeout:.1f} s; last states {states}; last {self.seen[-1]}")

    def state(self, state, timeout=6.0):
        return self.until(lambda p: p["state"] == state, timeout, f'"{state}"')

    def take(self, count):
        return [self.next() for _ in range(count)]


class Tone:
    """Another PulseAudio client playing a sine on the session's sink."""

    def __init__(self, hz=TONE_HZ, seconds=60):
        self.folder = tempfile.TemporaryDirectory()
        path = os.path.join(self.folder.name, "tone.wav")
        subprocess.run(["sox", "-q", "-n", "-r", "48000", "-c", "2", path, "synth", str(seconds), "sine", str(hz),
                        "vol", "0.5"], check=True)
        self.process = subprocess.Popen(["paplay", path], stdin=subprocess.DEVNULL)
        standin.wait_until(lambda: any(i["properties"].get("application.process.id") == str(self.process.pid)
                                       for i in standin.sink_inputs()), 5, what="the tone's sink input")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.process.kill()
        self.process.wait()
        self.folder.cleanup()
        return False


def mean(packets, key):
    return sum(p[key] for p in packets) / len(packets)


def server_alive():
    return subprocess.run(["pactl", "info"], capture_output=True).returncode == 0


class LiveCaptureTest(unittest.TestCase):
    def test_only_musics_audio_is_heard_and_it_fits_the_track(self):
        with Tone(), standin.Music("--playing", "--track", "1"), LiveCapture() as live:
            # The tone is on the sink: the monitor that anyone could record hears it.
            self.assertGreater(standin.brightness(standin.record(0.3)), 0.1)
            live.state("signal")
            packets = [p for p in live.take(6) if p["state"] == "signal"]
            self.assertGreaterEqual(len(packets), 5, [p["state"] for p in live.seen])
            low, mid, high = mean(packets, "low"), mean(packets, "mid"), mean(packets, "high")
            self.assertGreater(low, mid, "the bass-heavy track is loudest in the low band")
            self.assertGreater(low, 5 * high)
            # Heard, the tone (amplitude 0.5) would put about 0.3 into its band;
            # the track itself has only its drum transients up there.
            tone = sum(p["spectrum"][TONE_BAND] for p in packets) / len(packets)
            self.assertLess(tone, 0.03, "another client's tone is in the capture")
            for p in packets:
                self.assertEqual(p["sampleRate"], 48000.0)
                self.assertTrue(p["active"])
                self.assertEqual(p["detail"], WAITING)
                self.assertLess(p["bufferAgeMs"], 100)
                self.assertGreaterEqual(p["analysisAgeMs"], 0)
            self.assertGreater(packets[-1]["buffers"], packets[0]["buffers"])

    def test_no_audio_from_music_is_no_buffer_even_while_another_client_plays(self):
        with Tone(), standin.Music("--playing", "--no-audio"), LiveCapture() as live:
            live.until(lambda p: p["state"] != "starting", 6, "a settled state")
            for p in live.take(4):
                self.assertEqual(p["state"], "noBuffer")
                self.assertEqual(p["buffers"], 0)
                self.assertEqual(p["bufferAgeMs"], -1)
                self.assertTrue(p["active"])
                self.assertEqual(p["detail"], WAITING)

    def test_pausing_gives_silence(self):
        with standin.Music("--playing", "--track", "1") as music, LiveCapture() as live:
            live.state("signal")
            pause = standin.item(music.controls(), "Pause")
            standin.press(pause)
            standin.wait_until(lambda: pause.get_name() == "Play", 5, what="the item to read Play")
            quiet = live.state("silence", 4)
            later = live.take(2)
            self.assertTrue(all(p["state"] == "silence" for p in later), [p["state"] for p in later])
            self.assertGreater(later[-1]["buffers"], quiet["buffers"], "silence still arrives as blocks")
            self.assertEqual(later[-1]["db"], -100)

    def test_musics_sink_input_is_followed_when_it_is_killed_or_moved(self):
        other = subprocess.run(["pactl", "load-module", "module-null-sink", "sink_name=velmora_other", "rate=48000",
                                "norewinds=1"], check=True, capture_output=True, text=True).stdout.strip()
        self.addCleanup(subprocess.run, ["pactl", "unload-module", other], capture_output=True)
        cases = [
            # (what is done to Music's input, whether a new input takes its place)
            ("killed", lambda index: subprocess.run([KILL_SINK_INPUT, str(index)], check=True), True),
            ("moved", lambda index: subprocess.run(["pactl", "move-sink-input", str(index), "velmora_other"],
                                                   check=True), False),
        ]
        for name, act, replaced in cases:
            with self.subTest(name), standin.Music("--playing", "--track", "1") as music, LiveCapture() as live:
                live.state("signal")
                inputs = standin.music_inputs(music.pid)
                self.assertEqual(len(inputs), 1)
                index = inputs[0]["index"]
                act(index)
                if replaced:
                    standin.wait_until(lambda: not any(i["index"] == index for i in standin.sink_inputs()), 3,
                                       what="the sink input to go")
                mark = len(live.seen)
                before = live.seen[-1]["buffers"]
                live.take(1)
                live.until(lambda p: p["state"] == "signal" and p["buffers"] > before + 50, 4.5, "live audio again")
                now = standin.music_inputs(music.pid)
                self.assertEqual(len(now), 1)
                self.assertEqual(now[0]["index"] != index, replaced)
                for p in live.seen[mark:]:
                    self.assertTrue(p["active"], p)
                    self.assertEqual(p["detail"], WAITING)

    def test_music_quitting_is_source_unavailable_and_a_new_start_hears_it_again(self):
        with LiveCapture() as live:
            with standin.Music("--playing", "--track", "1"):
                live.state("signal")
            gone = live.state("sourceUnavailable", 3)
            self.assertEqual(gone["rms"], 0)
            settled = live.until(lambda p: not p["active"], 3, "the platform stop")
            self.assertEqual(settled["state"], "sourceUnavailable")
            self.assertTrue(settled["detail"].startswith("Stream stopped: PulseAudio ("), settled["detail"])
        with standin.Music("--playing", "--track", "1"), LiveCapture() as live:
            live.state("signal")

    def test_no_music_at_all_is_source_unavailable(self):
        with LiveCapture() as live:
            p = live.until(lambda p: p["state"] != "starting", 6, "a settled state")
            self.assertEqual(p["state"], "sourceUnavailable")
            self.assertFalse(p["active"])
            self.assertEqual(p["detail"], "Music or the capture display is unavailable. Open Apple Music and try again.")


class ServerLostTest(unittest.TestCase):
    """Ends the session's sound server: run it in a session of its own."""

    def test_losing_the_server_stops_the_stream_and_a_later_start_fails(self):
        with standin.Music("--playing", "--track", "1"):
            with LiveCapture() as live:
                live.state("signal")
                subprocess.run(["pactl", "exit"], check=False, capture_output=True)
                standin.wait_until(lambda: not server_alive(), 5, what="the sound server to go")
                stopped = live.until(lambda p: not p["active"], 4, "the platform stop")
                self.assertEqual(stopped["state"], "sourceUnavailable")
                detail = stopped["detail"]
                self.assertTrue(detail.startswith("Stream stopped: PulseAudio ("), detail)
                self.assertNotIn("(-3801)", detail)
                self.assertNotIn("):", detail)
            with LiveCapture() as live:
                failed = live.until(lambda p: p["state"] != "starting", 7, "a settled state")
                self.assertEqual(failed["state"], "captureError")
                self.assertFalse(failed["active"])
                self.assertRegex(failed["detail"], r"^PulseAudio \(\d+\): \S")


if __name__ == "__main__":
    unittest.main(verbosity=2)
