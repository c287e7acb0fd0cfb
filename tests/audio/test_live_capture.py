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
LISTENING = "Listening to Music."
# How soon after the source's audio is back the capture hears it again.
RECOVERY = 3.0
# Band 15 of the spectrum is centred near 4.9 kHz.
TONE_HZ = 4900
TONE_BAND = 15


class LiveCapture:
    """One `velmora-analyze --live` for a `with` block; its lines as packets,
    each with the time it arrived (time.monotonic())."""

    def __init__(self, *args):
        self.process = subprocess.Popen([TOOL, "--live", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        stdin=subprocess.DEVNULL, text=True)
        self.lines = queue.Queue()
        self.seen = []
        self.arrived = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put((time.monotonic(), json.loads(line)))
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
        entry = self.lines.get(timeout=waits.scaled(timeout))
        if entry is None:
            raise AssertionError("velmora-analyze --live ended early")
        arrived, packet = entry
        self.seen.append(packet)
        self.arrived.append(arrived)
        return packet

    def recovered(self, since, what, predicate=lambda p: p["state"] == "signal"):
        """Waits for "signal" (or `predicate`) again after the source's audio
        came back at `since`; fails unless it came within RECOVERY seconds
        (scaled), and returns how long it took."""
        packet = self.until(predicate, RECOVERY + 2, f"{what}: signal again")
        took = self.arrived[-1] - since
        print(f"recovery ({what}): {took:.2f} s", file=sys.stderr)
        self.assert_(took <= waits.scaled(RECOVERY), f"{what}: signal {took:.2f} s after the audio was back")
        return packet

    @staticmethod
    def assert_(condition, message):
        if not condition:
            raise AssertionError(message)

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


server_alive = standin.server_alive
start_server = standin.start_server


def audio_back(pid, what):
    """Waits for the sink input of process `pid` and returns when it was seen."""
    standin.wait_until(lambda: standin.music_inputs(pid), 10, interval=0.02, what=f"{what}'s sink input")
    return time.monotonic()


class Player:
    """mpv with its MPRIS plug-in, looping a tone of `hz`, for a `with` block."""

    def __init__(self, hz=TONE_HZ):
        self.folder = tempfile.TemporaryDirectory()
        path = os.path.join(self.folder.name, "tone.wav")
        subprocess.run(["sox", "-q", "-n", "-r", "48000", "-c", "2", path, "synth", "30", "sine", str(hz), "vol",
                        "0.5"], check=True)
        self.process = subprocess.Popen(["mpv", "--no-config", "--no-terminal", "--no-video", "--ao=pulse",
                                         "--loop-file=inf", "--script=/usr/lib/mpv-mpris/mpris.so", path],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, start_new_session=True)
        self.playing = audio_back(self.process.pid, "mpv")
        standin.wait_until(self._on_bus, 10, what="mpv on the bus")

    def _on_bus(self):
        bus = standin.Gio.bus_get_sync(standin.Gio.BusType.SESSION, None)
        names = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                              None, standin.GLib.VariantType("(as)"), standin.Gio.DBusCallFlags.NONE, 2000,
                              None).unpack()[0]
        return any(n.startswith("org.mpris.MediaPlayer2.mpv") and standin.bus_name_owner_pid(n) == self.process.pid
                   for n in names)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.quit()
        self.folder.cleanup()
        return False

    def quit(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(waits.scaled(5))
        return time.monotonic()


def tone_heard(packet, band=TONE_BAND):
    return packet["state"] == "signal" and packet["spectrum"][band] > 0.05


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
                self.assertEqual(p["detail"], LISTENING)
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
                    self.assertIn(p["detail"], (WAITING, LISTENING))

    def test_music_is_heard_whenever_it_runs_without_a_new_start(self):
        with LiveCapture() as live:
            p = live.until(lambda p: p["state"] != "starting", 6, "a settled state")
            self.assertEqual(p["state"], "sourceUnavailable")
            self.assertTrue(p["active"], "no longer listening")
            self.assertEqual(p["detail"], "Music's sound is not on the sound server. Open Music and try again.")
            for round in ("launched", "started again", "started once more"):
                with standin.Music("--playing", "--track", "1") as music:
                    live.recovered(audio_back(music.pid, "Music"), f"Music {round}")
                gone = live.state("sourceUnavailable", 3)
                self.assertEqual(gone["rms"], 0)
                mark = len(live.seen)
                live.take(4)
                for p in live.seen[mark:]:
                    self.assertEqual(p["state"], "sourceUnavailable", p)
                    self.assertTrue(p["active"], p)
                    self.assertTrue(p["detail"].startswith("Stream stopped: PulseAudio ("), p["detail"])


class PlayerRecoveryTest(unittest.TestCase):
    """The capture follows its source from player to player, and back to a
    player that returns, through `velmora-analyze --live` as the source
    moves."""

    def test_music_quits_and_the_playing_player_takes_over(self):
        with Player() as mpv, LiveCapture() as live:
            with standin.Music("--playing", "--track", "1"):
                heard = live.state("signal")
                self.assertLess(heard["spectrum"][TONE_BAND], 0.03, "mpv heard while Music is the source")
            gone = time.monotonic()
            live.recovered(gone, "Music quit, mpv takes over", tone_heard)
            self.assertLess(mpv.playing, gone)

    def test_the_only_player_quits_and_starts_again(self):
        with LiveCapture() as live:
            for round in ("started", "started again"):
                with Player() as mpv:
                    live.recovered(mpv.playing, f"mpv {round}", tone_heard)
                live.until(lambda p: p["state"] != "signal", 3, "mpv gone")

    def test_the_followed_player_quits_and_the_other_takes_over(self):
        # Two players, told apart by their tones: 4.9 kHz (band 15) and 1 kHz
        # (band 10). The one followed quits; the other is heard instead.
        bands = {TONE_HZ: TONE_BAND, 1000: 10}
        with Player() as first, LiveCapture() as live:
            live.recovered(first.playing, "mpv", tone_heard)
            with Player(hz=1000) as second:
                heard = live.take(3)[-1]
                followed, other = (first, second) if tone_heard(heard, TONE_BAND) else (second, first)
                other_band = bands[1000] if followed is first else bands[TONE_HZ]
                followed_band = TONE_BAND if followed is first else bands[1000]
                self.assertTrue(tone_heard(heard, followed_band), heard["spectrum"])
                gone = followed.quit()
                live.recovered(gone, "the followed mpv quit, the other takes over",
                               lambda p: tone_heard(p, other_band) and p["spectrum"][followed_band] < 0.03)

    def test_a_pinned_player_quits_and_comes_back(self):
        with standin.Music("--playing", "--track", "1"), LiveCapture("--source", "mpv") as live:
            for round in ("started", "back"):
                with Player() as mpv:
                    live.recovered(mpv.playing, f"pinned mpv {round}", tone_heard)
                # Its own absence, in its own name: never Music in its place.
                absent = "mpv is not running. Listening resumes as soon as it starts."
                live.until(lambda p: p["state"] == "sourceUnavailable" and p["detail"] == absent, 4,
                           "the pinned player's absence")
                mark = len(live.seen)
                live.take(4)
                for p in live.seen[mark:]:
                    self.assertEqual(p["state"], "sourceUnavailable", p)
                    self.assertTrue(p["active"], p)


class ServerLostTest(unittest.TestCase):
    """Ends the session's sound server: run it in a session of its own."""

    def test_the_capture_comes_back_with_the_sound_server(self):
        servers = []

        def end_server(server):
            server.kill()
            server.wait()

        def exits():
            subprocess.run(["pactl", "exit"], check=False, capture_output=True)

        def killed():
            end_server(servers[-1])

        with standin.Music("--playing", "--track", "1") as music, LiveCapture() as live:
            live.state("signal")
            # The session's own server first, then one of this test's.
            for how, end in (("exits", exits), ("is killed", killed)):
                end()
                standin.wait_until(lambda: not server_alive(), 5, what="the sound server to go")
                mark = len(live.seen)
                lost = live.until(lambda p: p["state"] == "captureError", 4, "the server's loss")
                self.assertTrue(lost["active"], "no longer listening")
                # The platform stop's line, then the reason each try fails.
                self.assertRegex(lost["detail"], r"^(Stream stopped: PulseAudio \(\d+\) |PulseAudio \(\d+\): )\S")
                self.assertNotIn("(-3801)", lost["detail"])
                # A capture started meanwhile cannot reach the server either.
                with LiveCapture() as later:
                    failed = later.until(lambda p: p["state"] != "starting", 7, "a settled state")
                    self.assertEqual(failed["state"], "captureError")
                    self.assertTrue(failed["active"])
                    self.assertRegex(failed["detail"], r"^PulseAudio \(\d+\): \S")
                live.take(3)
                for p in live.seen[mark:]:
                    self.assertIn(p["state"], ("signal", "silence", "noBuffer", "captureError"), p)
                    self.assertTrue(p["active"], p)
                self.assertEqual(live.seen[-1]["state"], "captureError")
                self.assertIsNone(music.process.poll(), "Music ended without its sound server")

                servers.append(start_server())
                self.addCleanup(end_server, servers[-1])
                live.recovered(audio_back(music.pid, "Music"), f"the sound server {how} and is started again")


if __name__ == "__main__":
    unittest.main(verbosity=2)
