#!/usr/bin/python3
""""Start at Login" in the settings window of a real velmora, used through
the accessibility tree: an installed copy writes and removes its autostart
entry; the build tree's refuses and says why.

Runs inside scripts/desktop-session --wm --music=--playing, with VELMORA_APP
(the build tree's velmora) and VELMORA_BUILD (its build tree).
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "music"))
sys.path.insert(0, os.path.join(HERE, "..", "status"))
import standin  # noqa: E402
from standin import Atspi  # noqa: E402
# The watcher answers on the main context, which its wait_for turns.
from test_app_status_menu import Watcher, wait_for  # noqa: E402

BUILD = os.environ["VELMORA_BUILD"]
BUILD_APP = os.environ["VELMORA_APP"]
ENTRY = os.path.join(os.environ["XDG_CONFIG_HOME"], "autostart", "velmora.desktop")


def checked(element):
    return standin.has_state(element, Atspi.StateType.CHECKED)


class StartAtLoginTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="velmora-installed-")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", cls.prefix], check=True, capture_output=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def tearDown(self):
        if os.path.exists(ENTRY):
            os.remove(ENTRY)

    def open_settings(self, executable):
        """The running application and its "Start at Login" box."""
        watcher = Watcher()
        self.addCleanup(watcher.close)
        app = subprocess.Popen([executable, "--diagnostics"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)

        def stop():
            if app.poll() is None:
                app.kill()
                app.wait()
        self.addCleanup(stop)
        item = wait_for(lambda: watcher.items and watcher.items[-1], 60, "the status item")
        menu = standin.wait_until(lambda: watcher.get(item, "Menu"), 30, what="its menu")
        entries = standin.wait_until(lambda: (e := watcher.layout(item, menu)) and len(e) == 15 and e, 30,
                                     what="the menu's entries")
        settings = [e for e in entries if e[1].get("label") == "Settings\u2026"]
        watcher.click(item, menu, settings[0][0])
        accessible = standin.wait_until(lambda: standin.find_app(app.pid, "velmora"), 30,
                                        what="velmora on the accessibility bus")

        def window():
            found = [w for w in standin.windows(accessible) if w.get_name() == "Velmora \u2014 Settings"]
            return found[0] if found else None
        settings_window = standin.wait_until(window, 30, what="the settings window")
        box = standin.wait_until(lambda: standin.first(
            settings_window, lambda n: standin.role(n) == "check box" and n.get_name() == "Start at Login"),
            what="the Start at Login box")
        return app, accessible, box

    def test_an_installed_copy_starts_at_login_and_stops(self):
        executable = os.path.join(self.prefix, "bin", "velmora")
        _, _, box = self.open_settings(executable)
        self.assertTrue(standin.enabled(box))
        self.assertFalse(checked(box))
        self.assertFalse(os.path.exists(ENTRY))

        standin.press(box)
        standin.wait_until(lambda: os.path.exists(ENTRY), what="the autostart entry")
        with open(ENTRY) as f:
            text = f.read()
        self.assertIn('\nExec="%s"\n' % executable, text)
        self.assertTrue(text.startswith("[Desktop Entry]\nType=Application\nName=Velmora\n"), text)
        standin.wait_until(lambda: checked(box), what="the box on")

        standin.press(box)
        standin.wait_until(lambda: not os.path.exists(ENTRY), what="the entry removed")
        standin.wait_until(lambda: not checked(box), what="the box off")

    def test_the_build_tree_refuses_and_says_why(self):
        app, accessible, box = self.open_settings(BUILD_APP)
        # Toggled from the keyboard, as a person may: the alert runs inside
        # the toggle, and an accessibility action would wait for it to be
        # dismissed. Opening presented the window; wherever it has scrolled, the
        # box has the focus.
        self.assertTrue(Atspi.Component.grab_focus(box))
        standin.wait_until(lambda: standin.has_state(box, Atspi.StateType.FOCUSED), what="the box focused")
        subprocess.run(["xdotool", "key", "--clearmodifiers", "space"], check=True)

        def alert():
            for window in standin.windows(accessible) + [c for c in standin.children(accessible)
                                                         if standin.role(c) == "alert"]:
                texts = [n.get_name() for n, _ in standin.descendants(window) if standin.role(n) == "label"]
                if any("build tree" in t for t in texts):
                    return window, texts
            return None
        window, texts = standin.wait_until(alert, 30, what="the alert that says why")
        self.assertIn("Velmora cannot start at login.", texts)
        ok = standin.first(window, lambda n: standin.role(n) == "push button" and n.get_name() == "OK")
        standin.press(ok)
        standin.wait_until(lambda: not alert(), what="the alert to go")
        self.assertFalse(checked(box))
        self.assertFalse(os.path.exists(ENTRY))
        self.assertIsNone(app.poll())


if __name__ == "__main__":
    unittest.main(verbosity=2)
