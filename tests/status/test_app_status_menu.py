#!/usr/bin/python3
"""The application's status item as a panel sees it: registered with the
StatusNotifierWatcher this test owns, its dbusmenu read and clicked; and the
application without any watcher at all.

Runs inside scripts/desktop-session --wm --music=--playing.
"""
import json
import os
import signal
import subprocess
import unittest

# scripts/desktop, on the session's PYTHONPATH
from status_watcher import Watcher, label, safe, spin, wait_for
from x_windows import visible_windows

APP = os.environ["VELMORA_APP"]
SCALE = float(os.environ.get("VELMORA_WAIT_SCALE", "1"))


def status_record():
    try:
        with open(os.path.join(os.environ["XDG_DATA_HOME"], "Velmora", "status.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def window_of(pid, name):
    ids = visible_windows(pid, name)
    return ids[-1] if ids else None


def capsule_shown(pid):
    return bool(visible_windows(pid, "^Velmora$"))


class StatusMenuOfTheApplication(unittest.TestCase):
    def start(self):
        self.app = subprocess.Popen([APP, "--diagnostics"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop)

    def stop(self):
        if self.app.poll() is None:
            self.app.kill()
            self.app.wait()

    def test_registers_reads_back_and_hide_capsule_hides(self):
        watcher = Watcher()
        self.addCleanup(watcher.close)
        self.start()
        item = wait_for(lambda: watcher.items and watcher.items[0], 60, "the item to register")
        menu = wait_for(lambda: safe(lambda: watcher.get(item, "Menu")), 30, "the item's menu")
        self.assertEqual(watcher.get(item, "Title"), "Velmora — Music controls")
        self.assertEqual(watcher.get(item, "IconName"), "velmora-waveform")
        self.assertTrue(os.path.isfile(os.path.join(watcher.get(item, "IconThemePath"), "velmora-waveform.svg")))
        entries = wait_for(lambda: (e := safe(lambda: watcher.layout(item, menu))) and len(e) == 15 and e,
                           30, "fifteen entries")
        self.assertEqual([label(e) for e in entries], [
            "Hide Capsule", "Expand / Collapse", "Reset Capsule Position", "Settings…", "-",
            "Check Music Access…", "Start Music Capture", "Stop Capture", "Pause visual", "-",
            "Previous Track", "Play / Pause Music", "Next Track", "-", "Quit Velmora"])
        props = [e[1] for e in entries]
        self.assertTrue(props[6].get("enabled", True))   # Start: nothing captured yet
        self.assertFalse(props[7].get("enabled", True))  # Stop
        self.assertEqual(props[8].get("toggle-type"), "checkmark")
        self.assertEqual(props[8].get("toggle-state", 0), 0)

        wait_for(lambda: capsule_shown(self.app.pid), 30, "the capsule")
        watcher.click(item, menu, entries[0][0])
        wait_for(lambda: not capsule_shown(self.app.pid), 10, "the capsule to hide")
        wait_for(lambda: label(safe(lambda: watcher.layout(item, menu))[0]) == "Show Capsule", 10,
                 "Show Capsule")

        # Quit from the menu: the normal termination path.
        watcher.click(item, menu, entries[14][0])
        self.assertEqual(self.app.wait(timeout=10 * SCALE), 0)

    def entry(self, watcher, item, menu, index):
        return safe(lambda: watcher.layout(item, menu))[index][1]

    def test_capture_and_music_commands_from_the_menu(self):
        watcher = Watcher()
        self.addCleanup(watcher.close)
        self.start()
        item, menu, entries = watcher.menu_of()
        wait_for(lambda: capsule_shown(self.app.pid), 30, "the capsule")

        watcher.click(item, menu, entries[6][0])  # Start Music Capture
        wait_for(lambda: (r := status_record()) and r.get("audio", {}).get("state") == "signal", 30,
                 "capture \"signal\"")
        wait_for(lambda: not self.entry(watcher, item, menu, 6).get("enabled", True)
                 and self.entry(watcher, item, menu, 7).get("enabled", True), 10, "Start off, Stop on")

        watcher.click(item, menu, entries[5][0])  # Check Music Access…
        wait_for(lambda: self.entry(watcher, item, menu, 12).get("enabled", True), 30, "Next Track enabled")
        before = wait_for(lambda: (r := status_record()) and r.get("music", {}).get("title"), 30, "a title")
        watcher.click(item, menu, entries[12][0])  # Next Track
        wait_for(lambda: (r := status_record()) and r.get("music", {}).get("title") not in (None, before), 30,
                 "the next title")

    def test_ctrl_q_in_the_settings_window_quits(self):
        watcher = Watcher()
        self.addCleanup(watcher.close)
        self.start()
        item, menu, entries = watcher.menu_of()
        watcher.click(item, menu, entries[3][0])  # Settings…
        window = wait_for(lambda: window_of(self.app.pid, "^Velmora — Settings$"), 30, "the settings window")
        subprocess.run(["xdotool", "windowactivate", "--sync", window], capture_output=True)
        subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+q"], check=True)
        self.assertEqual(self.app.wait(timeout=10 * SCALE), 0)

    def test_ctrl_h_in_the_expanded_panel_hides_the_capsule(self):
        watcher = Watcher()
        self.addCleanup(watcher.close)
        self.start()
        item, menu, entries = watcher.menu_of()
        wait_for(lambda: capsule_shown(self.app.pid), 30, "the capsule")
        watcher.click(item, menu, entries[1][0])  # Expand / Collapse
        window = window_of(self.app.pid, "^Velmora$")
        wait_for(lambda: "Geometry: 560x660" in subprocess.run(["xdotool", "getwindowgeometry", window],
                                                        capture_output=True, text=True).stdout, 30, "expanded")
        subprocess.run(["xdotool", "windowactivate", "--sync", window], capture_output=True)
        subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+h"], check=True)
        wait_for(lambda: not capsule_shown(self.app.pid), 10, "the capsule to hide")

    def test_without_any_watcher_it_runs_and_quits(self):
        self.start()
        wait_for(lambda: capsule_shown(self.app.pid), 60, "the capsule")
        spin(1)
        self.assertIsNone(self.app.poll())
        self.app.send_signal(signal.SIGINT)
        self.assertEqual(self.app.wait(timeout=10 * SCALE), 0)


if __name__ == "__main__":
    unittest.main()
