#!/usr/bin/python3
"""Velmora in a Wayland compositor session, driven from outside: the pointer
and keys go through the compositor (scripts/desktop/compositor.py), another
application's window lies under the capsule (scripts/desktop/click_target.py),
and where the capsule is is seen from outside as well as in Velmora's own
report (status.json).

Runs inside scripts/desktop-session --compositor mutter|sway --music=--playing
(see CMakeLists.txt). GDK_BACKEND is unset, as in a real session.
"""
import os
import signal
import subprocess
import unittest

import compositor  # noqa: E402  (scripts/desktop, on the session's PYTHONPATH)
import waits  # noqa: E402
import x_windows  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
APP = os.environ["VELMORA_APP"]
COMPOSITOR = compositor.name()
SESSION = os.environ["VELMORA_SESSION_DIR"]
SUPPORT = os.path.join(os.environ["XDG_DATA_HOME"], "Velmora")
SETTINGS = os.path.join(os.environ["XDG_CONFIG_HOME"], "Velmora", "com.tallowmere.velmora.json")
PROBE_CONNECT = os.path.join(HERE, "..", "app", "pages", "connect")

# The placement on the session's one 1440 x 900 output without panels: the
# collapsed capsule centred, 8 below the top edge.
CAPSULE = (610, 8, 220, 80)
# Where the pointer rests between steps: a corner that nothing reacts to,
# where its image hardly shows in a screenshot.
REST = (1439, 899)


def sway_version():
    """sway's (major, minor), or None under another compositor."""
    if COMPOSITOR != "sway":
        return None
    text = subprocess.run(["sway", "--version"], capture_output=True, text=True).stdout
    numbers = [int(part) for part in text.split()[-1].split("-")[0].split(".")[:2] if part.isdigit()]
    return tuple(numbers) if len(numbers) == 2 else None


# A click on another window can only reach the capsule as the loss of its
# keyboard focus. sway before 1.9 keeps the focus on a layer surface that asks
# for it on demand, as if it were exclusive, so nothing tells the capsule.
FOCUS_FOLLOWS_CLICKS = not (sway_version() and sway_version() < (1, 9))
# Xwayland before 23.1 (Debian 12 has 22.1) does not give the compositor an X
# window's input shape: a click at the capsule's corner reaches X clients'
# windows below it, never a native Wayland window.
CORNERS_REACH_WAYLAND_WINDOWS = COMPOSITOR != "mutter"


def app_state():
    status = waits.read_json(os.path.join(SUPPORT, "status.json"))
    return status.get("app") if isinstance(status, dict) and isinstance(status.get("app"), dict) else None


def reported_frame():
    """The panel's frame as Velmora reports it, turned from its bottom-left
    origin to the layout's top-left one: (x, top, width, height)."""
    state = app_state()
    if not state or not state.get("frame"):
        return None
    x, y, width, height = state["frame"]
    _, layout_height = compositor.layout_size()
    return (round(x), round(layout_height - y - height), round(width), round(height))


def near(a, b, tolerance=2):
    return a is not None and b is not None and len(a) == len(b) and all(
        abs(p - q) <= tolerance for p, q in zip(a, b))


def centre(frame):
    x, top, width, height = frame
    return (x + width // 2, top + height // 2)


# -- seen from outside --------------------------------------------------------

def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    assert fields[0] == b"P6" and fields[3] == b"255", fields[:4]
    width, height = int(fields[1]), int(fields[2])
    return width, height, data[pos + 1:pos + 1 + width * height * 3]


def screen(name):
    """The whole layout as the compositor shows it, the pointer at rest."""
    compositor.move(*REST)
    path = os.path.join(SESSION, name + ".ppm")
    subprocess.run(["grim", "-t", "ppm", path], check=True, timeout=30)
    return read_ppm(path)


def changed_box(before, after):
    """The smallest rectangle (x, top, width, height) holding every pixel that
    differs between two screenshots, or None."""
    width, height, a = before
    _, _, b = after
    stride = width * 3
    rows = [y for y in range(height) if a[y * stride:(y + 1) * stride] != b[y * stride:(y + 1) * stride]]
    if not rows:
        return None
    left, right = width, -1
    for y in rows:
        row_a, row_b = a[y * stride:(y + 1) * stride], b[y * stride:(y + 1) * stride]
        for x in range(width):
            if row_a[x * 3:x * 3 + 3] != row_b[x * 3:x * 3 + 3]:
                left = min(left, x)
                break
        for x in range(width - 1, -1, -1):
            if row_a[x * 3:x * 3 + 3] != row_b[x * 3:x * 3 + 3]:
                right = max(right, x)
                break
    return (left, rows[0], right - left + 1, rows[-1] - rows[0] + 1)


def x_window(pid):
    """The capsule's XWayland window (mutter runs it through XWayland): its id
    and its frame on the layout."""
    ids = x_windows.visible_windows(pid, "^Velmora$")
    for window in ids:
        info = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True).stdout
        values = {}
        for line in info.splitlines():
            key, _, value = line.strip().partition(":")
            values[key] = value.strip()
        try:
            frame = tuple(int(values[k]) for k in ("Absolute upper-left X", "Absolute upper-left Y", "Width",
                                                   "Height"))
        except (KeyError, ValueError):
            continue
        if frame[2] >= 100:  # the capsule, not a helper window
            return window, frame
    return None


TARGET = None
EMPTY = EMPTY_ELSEWHERE = None


def setUpModule():
    """One click target for the whole run, under the capsule, and on sway the
    screens without Velmora that a screenshot is compared with."""
    global TARGET, EMPTY, EMPTY_ELSEWHERE
    TARGET = compositor.ClickTarget(os.path.join(SESSION, "click-target.log"))
    TARGET.__enter__()
    if COMPOSITOR == "sway":
        EMPTY = screen("empty")
        # Workspace 2 holds no window: only the background shows.
        compositor.switch_workspace(2)
        EMPTY_ELSEWHERE = screen("empty-2")
        compositor.switch_workspace(1)


def tearDownModule():
    TARGET.__exit__(None, None, None)


class WaylandSession(unittest.TestCase):
    """Each test runs its own velmora (the bundled page) and ends it."""
    arguments = []

    def setUp(self):
        for name in ("status.json", "health.json"):
            try:
                os.remove(os.path.join(SUPPORT, name))
            except OSError:
                pass
        try:
            os.remove(SETTINGS)
        except OSError:
            pass
        self.app = None
        # A pointer left on the capsule's place by the test before would be
        # there when the new capsule appears.
        compositor.move(*REST)
        self.launch()

    def tearDown(self):
        self.quit()

    def launch(self):
        self.output = open(os.path.join(SESSION, "logs", f"velmora-{self.id().rsplit('.', 1)[-1]}.log"), "a")
        self.app = subprocess.Popen([APP, "--diagnostics"] + self.arguments, stdout=self.output,
                                    stderr=subprocess.STDOUT)
        waits.wait_until(lambda: self.alive() and (s := app_state()) and s.get("visible") and s.get("frame"),
                         timeout=60, what="the capsule on screen (status.json)")

    def quit(self):
        if self.app and self.app.poll() is None:
            self.app.send_signal(signal.SIGTERM)
            try:
                self.app.wait(timeout=waits.scaled(10))
            except subprocess.TimeoutExpired:
                self.app.kill()
                self.app.wait()
        if self.app:
            self.output.close()
        self.app = None

    def alive(self):
        if self.app.poll() is not None:
            raise AssertionError(f"velmora ended with status {self.app.returncode} (see {self.output.name})")
        return True

    def expanded(self):
        state = app_state()
        return bool(state and state.get("expanded"))

    def wait_expanded(self, wanted, what):
        waits.wait_until(lambda: self.alive() and self.expanded() == wanted and (app_state() or {}).get("visible"),
                         timeout=10, what=what + f" (app: {app_state()})")
        # The motion to its new size ends before the next step counts.
        waits.wait_until(lambda: self.settled(wanted), timeout=10, what="the panel at its final size")

    def settled(self, expanded):
        frame = reported_frame()
        return frame and frame[2:] == ((560, 660) if expanded else (220, 80))

    def outside_frame(self, empty=None):
        """Where the capsule is, as seen from outside Velmora (on sway, what
        changed from the `empty` screen, workspace 1's by default)."""
        if COMPOSITOR == "sway":
            return changed_box(empty or EMPTY, screen("now"))
        found = x_window(self.app.pid)
        return found[1] if found else None

    def capsule(self):
        return waits.wait_until(lambda: self.alive() and self.settled(False) and reported_frame(), timeout=10,
                                what="the collapsed capsule")

    def new_presses(self, since):
        return TARGET.presses()[since:]


class Placement(WaylandSession):
    def test_the_capsule_sits_centred_below_the_top_edge(self):
        self.assertTrue(near(self.capsule(), CAPSULE, 0), app_state())
        seen = waits.wait_until(lambda: near(f := self.outside_frame(), CAPSULE, 2) and f, timeout=10,
                                what=f"the capsule at {CAPSULE} from outside, seen {self.outside_frame()}")
        print(f"{COMPOSITOR}: capsule reported at {reported_frame()}, seen at {seen}")

    def test_a_drop_is_remembered_across_a_relaunch(self):
        start = self.capsule()
        x, y = centre(start)
        compositor.drag(x, y, x - 300, y + 252)
        moved = (start[0] - 300, start[1] + 252, 220, 80)
        waits.wait_until(lambda: self.alive() and near(reported_frame(), moved, 3), timeout=10,
                         what=f"the capsule dropped at {moved}, reported {reported_frame()}")
        self.assertFalse(self.expanded(), "a drag is not a click")
        settings = waits.wait_until(lambda: (s := waits.read_json(SETTINGS)) and "floatingAnchorX" in s and s,
                                    timeout=10, what="the drop in the settings file")
        _, layout_height = compositor.layout_size()
        self.assertLessEqual(abs(settings["floatingAnchorX"] - (x - 300)), 3, settings)
        self.assertLessEqual(abs(settings["floatingAnchorTop"] - (layout_height - moved[1])), 3, settings)
        waits.wait_until(lambda: near(self.outside_frame(), moved, 3), timeout=10,
                         what=f"the capsule at {moved} from outside, seen {self.outside_frame()}")
        self.quit()
        os.remove(os.path.join(SUPPORT, "status.json"))
        self.launch()
        self.assertTrue(near(self.capsule(), moved, 3), (reported_frame(), moved))
        waits.wait_until(lambda: near(self.outside_frame(), moved, 3), timeout=10,
                         what=f"the relaunched capsule at {moved} from outside, seen {self.outside_frame()}")


class Clicks(WaylandSession):
    def test_expands_on_a_click_and_collapses_on_another_window_and_on_escape(self):
        inside = centre(self.capsule())
        before = len(TARGET.presses())
        compositor.click(*inside)
        self.wait_expanded(True, "the capsule to expand on a click")
        self.assertEqual(self.new_presses(before), [], "the click on the capsule reached the window below")
        if FOCUS_FOLLOWS_CLICKS:
            compositor.click(100, 800)
            self.wait_expanded(False, "the panel to collapse on a click on another window")
            self.assertEqual(self.new_presses(before), [(100, 800)])
        else:
            compositor.key("Escape")
            self.wait_expanded(False, "the panel to collapse on Escape")
        compositor.click(*inside)
        self.wait_expanded(True, "the capsule to expand again")
        compositor.key("Escape")
        self.wait_expanded(False, "the panel to collapse on Escape")

    def test_a_click_in_a_corner_goes_to_the_window_below(self):
        x, top, width, height = self.capsule()
        corners = [(x + 2, top + 2), (x + width - 3, top + 2), (x + 2, top + height - 3),
                   (x + width - 3, top + height - 3)]
        before = len(TARGET.presses())
        for corner in corners:
            compositor.click(*corner)
        if CORNERS_REACH_WAYLAND_WINDOWS:
            waits.wait_until(lambda: len(self.new_presses(before)) >= len(corners), timeout=5,
                             what=f"the clicks at the corners on the window below, which saw {self.new_presses(before)}")
            self.assertEqual(self.new_presses(before), corners)
        else:
            waits.settle(0.5)
        self.assertFalse(self.expanded(), "a click at a corner expanded the capsule")
        compositor.click(*centre(self.capsule()))
        self.wait_expanded(True, "the capsule to take a click on its shape after the corners")

    def test_twenty_expansions_and_collapses_leave_it_taking_clicks(self):
        inside = centre(self.capsule())
        for round_ in range(20):
            compositor.click(*inside)
            self.wait_expanded(True, f"expansion {round_ + 1}")
            if round_ % 2 or not FOCUS_FOLLOWS_CLICKS:
                compositor.key("Escape")
            else:
                compositor.click(100, 800)
            self.wait_expanded(False, f"collapse {round_ + 1}")
        compositor.click(*inside)
        self.wait_expanded(True, "the capsule to take a click after twenty rounds")

    def test_it_is_on_every_workspace(self):
        inside = centre(self.capsule())
        if COMPOSITOR == "sway":
            compositor.switch_workspace(2)
            try:
                waits.wait_until(lambda: near(self.outside_frame(EMPTY_ELSEWHERE), CAPSULE, 2), timeout=10,
                                 what=f"the capsule on workspace 2, seen {self.outside_frame(EMPTY_ELSEWHERE)}")
                compositor.click(*inside)
                self.wait_expanded(True, "the capsule to take a click on workspace 2")
            finally:
                compositor.switch_workspace(1)
            return
        # mutter: the XWayland window is on all desktops.
        window, _ = waits.wait_until(lambda: x_window(self.app.pid), timeout=10, what="the capsule's X window")
        properties = subprocess.run(["xprop", "-id", window, "_NET_WM_DESKTOP", "_NET_WM_STATE"],
                                    capture_output=True, text=True).stdout
        self.assertTrue("_NET_WM_DESKTOP(CARDINAL) = 4294967295" in properties or "_NET_WM_STATE_STICKY" in properties,
                        properties)


class Listening(WaylandSession):
    """With the stand-in Music playing: read over the accessibility bus and
    heard through the sound server. A probe page asks for Music at once, and
    the command line asks for the capture, without a click on the page."""
    arguments = ["--development", "--web-root", PROBE_CONNECT, "--request-audio-access"]

    def test_the_stand_in_is_read_and_heard(self):
        health = waits.wait_until(
            lambda: self.alive() and (h := waits.read_json(os.path.join(SUPPORT, "health.json")))
            and h.get("captureState") == "signal" and h.get("musicState") == "playing" and h,
            timeout=60, what=f"the stand-in heard and read: {waits.read_json(os.path.join(SUPPORT, 'health.json'))}")
        self.assertTrue(health["expanded"], health)


if __name__ == "__main__":
    unittest.main(verbosity=2)
