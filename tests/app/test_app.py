#!/usr/bin/python3
"""The application on the desktop, with the stand-in Music, a probe page in
place of the companion page and the diagnostic files as its report.

Runs inside scripts/desktop-session --wm --music=--playing.
"""
import json
import os
import signal
import subprocess
import sys
import time
import unittest

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

import status_watcher  # noqa: E402  (scripts/desktop, on the session's PYTHONPATH)
import x_windows  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
APP = os.environ["VELMORA_APP"]
SCALE = float(os.environ.get("VELMORA_WAIT_SCALE", "1"))
SUPPORT = os.path.join(os.environ["XDG_DATA_HOME"], "Velmora")


def read(name):
    try:
        with open(os.path.join(SUPPORT, name)) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def wait_for(predicate, seconds, what):
    deadline = time.monotonic() + seconds * SCALE
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{entry}/comm") as f:
                comm = f.read().strip()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append((int(entry), comm))
    return found


def alerts(pid):
    """The alert windows the process shows on the accessibility bus."""
    desktop = Atspi.get_desktop(0)
    found = []
    for i in range(desktop.get_child_count()):
        try:
            app = desktop.get_child_at_index(i)
            if app is None or app.get_process_id() != pid:
                continue
            for j in range(app.get_child_count()):
                window = app.get_child_at_index(j)
                if window is not None and window.get_role() in (Atspi.Role.ALERT, Atspi.Role.DIALOG):
                    found.append(window)
        except gi.repository.GLib.GError:
            continue  # an application that is going away
    return found


class AppSession(unittest.TestCase):
    """The real velmora on a probe page (`probe`, a folder in pages/ beside
    this file), with the diagnostics written to SUPPORT, stopped after each test."""
    probe = "stats"
    arguments = []

    def setUp(self):
        for name in ("status.json", "health.json", "ui-preview.png"):
            try:
                os.remove(os.path.join(SUPPORT, name))
            except OSError:
                pass
        self.app = subprocess.Popen(
            [APP, "--diagnostics", "--development", "--web-root", os.path.join(HERE, "pages", self.probe)] + self.arguments,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def tearDown(self):
        if self.app.poll() is None:
            self.app.kill()
            self.app.wait()
        self.app.stdout.close()

    def visual(self):
        status = read("status.json")
        return status["visual"] if status and status.get("visual") else None


class AppTest(AppSession):
    def test_probe_page(self):
        visual = wait_for(lambda: (v := self.visual()) and v.get("frameDone") and v, 60, "the probe's report")
        status = read("status.json")
        health = read("health.json")
        self.assertEqual(len(status), 12)
        self.assertEqual(len(health), 22)
        self.assertGreater(status["port"], 0)
        self.assertNotIn("artwork", status["music"])
        # A frame of the page is not the page: its "hide" is not heard.
        self.assertEqual(status["lastUserAction"], "expand")
        self.assertTrue(health["expanded"])
        # With the probe's idle motion on, about 30 a second compact and 60
        # expanded; a loaded machine drops frames, never adds them.
        print("packets per second: compact %.1f, expanded %.1f; round trip %.1f ms"
              % (visual["compactRate"], visual["expandedRate"], visual.get("bridgeRoundTripMs", -1)),
              file=sys.stderr)
        self.assertLessEqual(visual["compactRate"], 40)
        self.assertGreater(visual["expandedRate"], visual["compactRate"])
        self.assertIn("bridgeRoundTripMs", visual)

    def test_killed_web_process_reloads_quietly(self):
        first = wait_for(lambda: (v := self.visual()) and v.get("loadId"), 60, "the first load")
        web = [pid for pid, comm in children(self.app.pid) if comm.startswith("WebKitWebProces")]
        self.assertTrue(web, children(self.app.pid))
        for pid in web:
            os.kill(pid, signal.SIGKILL)
        second = wait_for(lambda: (v := self.visual()) and v.get("loadId") != first and v.get("loadId"), 60,
                          "the reloaded page")
        self.assertNotEqual(first, second)
        self.assertIsNone(self.app.poll())

    def test_sigterm_ends_cleanly_and_soon(self):
        wait_for(lambda: self.visual(), 60, "the page")
        started = time.monotonic()
        self.app.send_signal(signal.SIGTERM)
        status = self.app.wait(timeout=10 * SCALE)
        self.assertEqual(status, 0)
        self.assertLess(time.monotonic() - started, 2 * SCALE)


class RequestAudioAccessTest(AppTest):
    probe = "ready"
    arguments = ["--request-audio-access", "--snapshot-ui"]

    test_probe_page = test_killed_web_process_reloads_quietly = test_sigterm_ends_cleanly_and_soon = None

    def test_expands_listens_and_writes_the_preview(self):
        # The stand-in Music plays, so the capture hears it.
        health = wait_for(lambda: (h := read("health.json")) and h.get("captureState") == "signal" and h, 60,
                          "the capture to hear the stand-in: %s" % read("health.json"))
        self.assertTrue(health["expanded"], health)
        preview = os.path.join(SUPPORT, "ui-preview.png")
        wait_for(lambda: os.path.exists(preview) and os.path.getsize(preview) > 8, 60, "ui-preview.png")
        with open(preview, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


class NavigationTest(AppTest):
    probe = "navigate"

    test_probe_page = test_killed_web_process_reloads_quietly = test_sigterm_ends_cleanly_and_soon = None

    def test_other_addresses_are_turned_down_quietly(self):
        first = wait_for(lambda: (v := self.visual()) and v.get("loadId"), 60, "the page")
        visual = wait_for(lambda: (v := self.visual()) and v.get("settled") and v, 60, "the navigations")
        self.assertEqual(visual["loadId"], first)
        self.assertIsNone(self.app.poll())
        self.assertEqual(alerts(self.app.pid), [])


def buttons(node, name):
    found = []
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is None:
            continue
        if child.get_role() == Atspi.Role.PUSH_BUTTON and child.get_name() == name:
            found.append(child)
        found.extend(buttons(child, name))
    return found


class NoListenerTest(unittest.TestCase):
    def test_the_alert_quits_with_a_failure(self):
        env = dict(os.environ, LD_PRELOAD=os.environ["VELMORA_REFUSE_BIND"])
        # A sanitized build's runtime would insist on coming first.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
        app = subprocess.Popen([APP, "--development", "--web-root", os.path.join(HERE, "pages", "ready")], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            def quit_button():
                found = [b for window in alerts(app.pid) for b in buttons(window, "Quit")]
                return found[0] if found else None

            button = wait_for(quit_button, 60, "the alert's Quit button")
            button.do_action(0)
            self.assertNotEqual(app.wait(timeout=10 * SCALE), 0)
        finally:
            if app.poll() is None:
                app.kill()
                app.wait()


def capsule_shown(pid):
    return bool(x_windows.visible_windows(pid, "^Velmora$"))


class ReopenTest(unittest.TestCase):
    """The application as the user starts it: no options, so one instance."""

    def test_a_second_launch_shows_the_hidden_capsule(self):
        watcher = status_watcher.Watcher()
        self.addCleanup(watcher.close)
        first = subprocess.Popen([APP], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def stop():
            if first.poll() is None:
                first.kill()
                first.wait()

        self.addCleanup(stop)
        item, menu, entries = watcher.menu_of()
        self.assertEqual(status_watcher.label(entries[0]), "Hide Capsule")
        status_watcher.wait_for(lambda: capsule_shown(first.pid), 60, "the capsule")
        watcher.click(item, menu, entries[0][0])
        status_watcher.wait_for(lambda: not capsule_shown(first.pid), 10, "the capsule to hide")

        second = subprocess.run([APP], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20 * SCALE)
        self.assertEqual(second.returncode, 0)
        status_watcher.wait_for(lambda: capsule_shown(first.pid), 10, "the capsule to show again")
        status_watcher.wait_for(
            lambda: (e := status_watcher.safe(lambda: watcher.layout(item, menu)))
            and status_watcher.label(e[0]) == "Hide Capsule", 10, "Hide Capsule in the menu again")
        self.assertIsNone(first.poll())


class ListeningTest(AppTest):
    probe = "listening"

    # The probe page of AppTest is not this one's.
    test_probe_page = test_killed_web_process_reloads_quietly = test_sigterm_ends_cleanly_and_soon = None

    def test_sigterm_while_listening(self):
        visual = wait_for(lambda: (v := self.visual()) and v.get("preferenceSent") and v, 60, "the capture")
        self.assertNotEqual(visual.get("audioState"), "stopped")
        time.sleep(0.5)  # the preference reaches the shell
        started = time.monotonic()
        self.app.send_signal(signal.SIGTERM)
        status = self.app.wait(timeout=10 * SCALE)
        self.assertEqual(status, 0)
        self.assertLess(time.monotonic() - started, 2 * SCALE)
        folder = os.path.join(os.environ["XDG_CONFIG_HOME"], "Velmora")
        stored = {}
        for name in os.listdir(folder):
            if name.endswith(".json"):
                with open(os.path.join(folder, name)) as f:
                    try:
                        stored.update(json.load(f))
                    except ValueError:
                        pass
        self.assertEqual(stored.get("capsuleOpacity"), 0.42, stored)


if __name__ == "__main__":
    unittest.main(verbosity=2)
