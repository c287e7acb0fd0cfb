#!/usr/bin/python3
"""velmora-settings: the settings window on the real store, used the way a
person would, through its accessibility tree. Runs inside scripts/desktop-session.
"""
import json
import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "music"))
import standin  # noqa: E402
from standin import Atspi  # noqa: E402

TOOL = os.environ["VELMORA_SETTINGS_BIN"]
STORE = os.path.join(os.environ["XDG_CONFIG_HOME"], "Velmora", "com.tallowmere.velmora.json")


class ToolTest(unittest.TestCase):
    def test_command_line(self):
        self.assertEqual(subprocess.run([TOOL, "--help"], capture_output=True).returncode, 0)
        for args in (["--bogus"], ["--suite"], ["--suite", "../escape"]):
            with self.subTest(args=args):
                result = subprocess.run([TOOL, *args], capture_output=True, text=True)
                self.assertEqual(result.returncode, 2)
                self.assertIn("velmora-settings:", result.stderr)

    def test_changes_are_printed_and_saved(self):
        # The desktop's sound panel, as a desktop entry that leaves a mark.
        applications = os.path.join(os.environ["XDG_DATA_HOME"], "applications")
        os.makedirs(applications, exist_ok=True)
        mark = os.path.join(os.environ["VELMORA_SESSION_DIR"], "sound-panel-opened")
        with open(os.path.join(applications, "gnome-sound-panel.desktop"), "w") as f:
            f.write(f"[Desktop Entry]\nType=Application\nName=Sound\nExec=touch {mark}\n")
        tool = subprocess.Popen([TOOL], stdout=subprocess.PIPE, text=True)
        try:
            app = standin.wait_until(lambda: standin.find_app(tool.pid, "velmora-settings"), 15,
                                     what="the settings window on the accessibility bus")
            window = standin.wait_until(lambda: (standin.windows(app) or [None])[0], what="its window")
            self.assertEqual(window.get_name(), "Velmora \u2014 Settings")

            box = standin.first(window, lambda n: standin.role(n) == "check box" and n.get_name() == "Idle motion")
            self.assertIsNotNone(box)
            standin.press(box)
            packet = json.loads(tool.stdout.readline())
            self.assertTrue(packet["baseMotion"])

            slider = standin.first(window, lambda n: standin.role(n) == "slider"
                                   and n.get_name() == "Capsule opacity")
            self.assertIsNotNone(slider, "the slider carries its row's title")
            self.assertEqual(standin.value(slider), (0.0, 0.1, 1.0))
            Atspi.Value.set_current_value(slider, 0.375)
            packet = json.loads(tool.stdout.readline())
            self.assertEqual(packet["capsuleOpacity"], 0.375)

            def button(title):
                found = standin.first(window, lambda n: standin.role(n) == "push button" and n.get_name() == title)
                self.assertIsNotNone(found, title)
                return found

            standin.press(button("Sound Settings\u2026"))
            standin.wait_until(lambda: os.path.exists(mark), what="the sound panel")
            # No accessibility panel is installed in the session: nothing opens
            # and the window carries on.
            standin.press(button("Accessibility\u2026"))
            standin.press(button("Connect Music"))
            self.assertEqual(json.loads(tool.stdout.readline()), {"action": "connectMusic"})
        finally:
            tool.send_signal(signal.SIGTERM)
            self.assertEqual(tool.wait(10), 0)
            tool.stdout.close()
        with open(STORE) as f:
            saved = json.load(f)
        self.assertEqual(saved, {"baseMotion": True, "capsuleOpacity": 0.375})


if __name__ == "__main__":
    unittest.main()
