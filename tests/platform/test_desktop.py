#!/usr/bin/python3
"""The desktop layer on a real X server: the application, the screens, the
capsule window and the pointer, through velmora-desktop-probe.

Runs inside scripts/desktop-session, with or without its window manager (--wm);
the cases that only make sense under a window manager skip without one.
"""
import os
import signal
import subprocess
import time
import unittest

from desktop_probe import Probe, root_geometry, scaled, settle, wait_until, xdotool, xprop

WM = os.environ.get("VELMORA_WINDOW_MANAGER") == "openbox"
SCREEN_HEIGHT = 900
CAPSULE = [610, 787, 220, 80]  # global: 8 points below the top of 1440 x 900

LEFT_DOWN, RIGHT_DOWN, MOVED, SCROLL = 1, 3, 5, 22


def centre_root(frame):
    x, y, w, h = frame
    return int(x + w / 2), int(SCREEN_HEIGHT - (y + h / 2))


def hand_move(x, y):
    """Moves the pointer to the root point (x, y) as a device does (XTest,
    relative moves), where `xdotool mousemove` would warp it."""
    for _ in range(4):
        at = dict(line.split("=") for line in xdotool("getmouselocation", "--shell").splitlines())
        dx, dy = x - int(at["X"]), y - int(at["Y"])
        if (dx, dy) == (0, 0):
            return
        xdotool("mousemove_relative", "--", dx, dy)
    raise AssertionError(f"the pointer does not reach {x}, {y}")


def shown_probe(*args, frame=CAPSULE, app_id="org.velmora.DesktopProbe"):
    probe = Probe(*args, app_id=app_id)
    probe.ready()
    probe.send("setFrame", frame=frame)
    probe.send("show")
    probe.event("drawn")
    return probe


class ApplicationTest(unittest.TestCase):
    def test_a_second_launch_reopens_the_running_instance(self):
        with Probe() as first:
            second = subprocess.run([os.environ["VELMORA_DESKTOP_PROBE"], "--id", "org.velmora.DesktopProbe"],
                                    stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=scaled(20))
            self.assertEqual(second.returncode, 0)
            self.assertNotIn("didFinishLaunching", second.stdout)
            first.event("reopen")
            self.assertIsNone(first.proc.poll())

    def test_signals_take_the_path_of_a_quit(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig), Probe("--defer-terminate") as probe:
                probe.signal(sig)
                probe.event("shouldTerminate")
                settle(0.3)
                self.assertIsNone(probe.proc.poll(), "terminated before the deferred reply")
                self.assertEqual(probe.events("willTerminate"), [])
                probe.signal(sig)  # ignored while the reply is pending
                probe.send("reply", value=True)
                probe.event("willTerminate")
                self.assertEqual(probe.proc.wait(scaled(10)), 0)
                self.assertEqual(len(probe.events("shouldTerminate")), 1)

    def test_a_refused_reply_goes_on_running(self):
        with Probe("--defer-terminate") as probe:
            probe.send("terminate")
            probe.event("shouldTerminate")
            probe.send("reply", value=False)
            self.assertTrue(probe.state()["visible"] is False)
            probe.send("terminate")
            self.assertEqual(len(probe.events("shouldTerminate")), 2)
            probe.send("reply", value=True)
            self.assertEqual(probe.proc.wait(scaled(10)), 0)

    def test_closing_the_last_window_does_not_quit(self):
        with Probe() as probe:
            probe.send("closeWindow")
            probe.event("lastWindowClosed")
            settle(0.3)
            self.assertIsNone(probe.proc.poll())
            probe.send("terminate")
            probe.event("willTerminate")
            self.assertEqual(probe.proc.wait(scaled(10)), 0)

    def test_reports_what_it_runs_on(self):
        with Probe() as probe:
            state = probe.state()
            self.assertIn("Linux", state["os"])
            self.assertTrue(state["resources"].endswith("tests/platform"), state["resources"])


class ScreensTest(unittest.TestCase):
    def test_the_primary_screen_in_global_coordinates(self):
        with Probe() as probe:
            screens = probe.send("screens")["screens"]
            self.assertEqual(probe.send("screens")["screens"], screens)
            self.assertEqual(len(screens), 1)
            self.assertEqual(screens[0]["frame"], [0, 0, 1440, 900])
            self.assertEqual(screens[0]["visibleFrame"], [0, 0, 1440, 900])
            self.assertEqual(screens[0]["safeTop"], 0)
            self.assertNotEqual(screens[0]["displayNumber"], 0)

    @unittest.skipUnless(WM, "needs a window manager")
    def test_a_strut_shrinks_the_visible_frame_and_notifies(self):
        with Probe() as probe, shown_probe(frame=[0, 870, 1440, 30], app_id="org.velmora.Panel") as panel:
            window = panel.ready()["window"]
            # Read once before the strut: the answer that follows must not be this one again.
            self.assertEqual(probe.send("screens")["screens"][0]["visibleFrame"], [0, 0, 1440, 900])
            start = probe.mark()
            subprocess.run(["xprop", "-id", str(window), "-f", "_NET_WM_STRUT_PARTIAL", "32c", "-set",
                            "_NET_WM_STRUT_PARTIAL", "0,0,30,0,0,0,0,0,0,1439,0,0"], check=True)
            changed = probe.event("screensChanged", start=start)
            self.assertEqual(changed["visible"], [0, 0, 1440, 870])
            screens = probe.send("screens")["screens"]
            self.assertEqual(screens[0]["visibleFrame"], [0, 0, 1440, 870])
            self.assertEqual(screens[0]["frame"], [0, 0, 1440, 900])


class CapsuleWindowTest(unittest.TestCase):
    def setUp(self):
        self.probe = shown_probe()
        self.window = self.probe.ready()["window"]

    def tearDown(self):
        self.probe.close()

    def test_stays_out_of_the_way(self):
        props = xprop(self.window)
        for state in ("_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"):
            self.assertIn(state, props)
        # On every workspace: openbox says so by the desktop number alone.
        self.assertTrue("_NET_WM_STATE_STICKY" in props or "_NET_WM_DESKTOP(CARDINAL) = 4294967295" in props)
        self.assertIn("_NET_WM_WINDOW_TYPE_UTILITY", props)
        self.assertIn("Client accepts input or input focus: False", props)
        self.assertIn("_MOTIF_WM_HINTS", props)  # undecorated

    def test_frame_set_and_read_back(self):
        for frame in ([100, 200, 220, 80], [440, 207, 560, 660], [0, 0, 200, 56]):
            with self.subTest(frame=frame):
                self.assertEqual(self.probe.send("setFrame", frame=frame)["state"]["frame"], frame)
                x, y, w, h = frame
                wait_until(lambda: root_geometry(self.window) == (x, SCREEN_HEIGHT - y - h, w, h),
                           what=f"the server's geometry for {frame}")
                self.assertEqual(self.probe.state()["frame"], frame)

    def test_hide_and_show_keep_the_frame(self):
        self.probe.send("setFrame", frame=[300, 400, 220, 80])
        self.assertFalse(self.probe.send("hide")["state"]["visible"])
        state = self.probe.send("show")["state"]
        self.assertTrue(state["visible"])
        wait_until(lambda: root_geometry(self.window) == (300, 420, 220, 80), what="the frame after the remap")
        self.assertEqual(self.probe.state()["frame"], [300, 400, 220, 80])

    def test_becomes_key_only_while_allowed(self):
        self.probe.send("makeKey")
        settle(0.3)
        state = self.probe.state()
        self.assertFalse(state["key"])
        self.assertEqual(state["keyWindowNumber"], -1)
        self.probe.send("canBecomeKey", value=True)
        self.probe.send("makeKey")
        state = wait_until(lambda: (lambda s: s if s["key"] else None)(self.probe.state()), what="key window")
        self.assertTrue(state["appActive"])
        self.assertEqual(state["keyWindowNumber"], self.window)
        self.probe.event("didBecomeActive")

    def test_escape_cancels_unless_the_content_uses_it(self):
        self.probe.send("canBecomeKey", value=True)
        self.probe.send("makeKey")
        wait_until(lambda: self.probe.state()["key"], what="key window")
        start = self.probe.mark()
        xdotool("key", "Escape")
        self.probe.event("cancel", start=start)
        self.probe.send("consumeEscape", value=True)
        start = self.probe.mark()
        xdotool("key", "Escape")
        self.probe.event("contentKey", start=start)
        settle(0.3)
        self.assertEqual(self.probe.events("cancel", start=start), [])

    def test_composed_image_keeps_the_content_alpha(self):
        reply = self.probe.send("image")
        self.assertEqual((reply["width"], reply["height"]), (220, 80))
        self.assertLessEqual(abs(reply["alphaAt"] - 25), 2)
        self.probe.send("hide")
        self.assertEqual(self.probe.send("image")["width"], 0)

    def test_synthetic_clicks_reach_the_content_or_the_tracking_loop(self):
        start = self.probe.mark()
        self.probe.send("synthClick", x=110, y=20)
        down = self.probe.event("content", phase="down", start=start)
        self.probe.event("content", phase="up", start=start)
        self.assertEqual((down["x"], down["y"]), (110, 60))  # from the top left
        self.probe.send("compact")
        start = self.probe.mark()
        self.probe.send("synthClick", x=110, y=40)
        self.probe.event("click", start=start)
        self.assertEqual(self.probe.events("content", start=start), [])

    def press_capsule(self):
        """Presses the left button over the capsule tracking its presses; the mark before."""
        self.probe.send("compact")
        x, y = centre_root(CAPSULE)
        xdotool("mousemove", x, y)
        start = self.probe.mark()
        xdotool("mousedown", 1)
        return start

    def test_a_press_is_tracked_while_timers_fire(self):
        start = self.press_capsule()
        settle(0.5)
        xdotool("mouseup", 1)
        click = self.probe.event("click", start=start)
        self.assertGreater(click["ticksDuring"], 15)
        self.assertEqual(self.probe.events("content", start=start), [])

    def test_a_drag_moves_the_window(self):
        start = self.press_capsule()
        for _ in range(10):
            xdotool("mousemove_relative", "--", -10, 8)
            time.sleep(0.03)
        self.probe.event("drag", start=start)
        for _ in range(5):
            xdotool("mousemove_relative", "--", -10, 8)
            time.sleep(0.03)
        xdotool("mouseup", 1)
        wait_until(lambda: self.probe.state()["buttons"] == 0, what="the button released")
        expected = [CAPSULE[0] - 150, CAPSULE[1] - 120, 220, 80]
        wait_until(lambda: all(abs(a - b) <= 12 for a, b in zip(self.probe.state()["frame"], expected)),
                   what=f"a frame near {expected}")
        frame = self.probe.state()["frame"]
        gx, gy, w, h = root_geometry(self.window)
        self.assertEqual(frame, [gx, SCREEN_HEIGHT - gy - h, w, h])

    def test_the_global_monitor_sees_only_other_windows(self):
        # Another application's window to click on (a click on the desktop
        # itself would open the window manager's menus).
        other = shown_probe(frame=[100, 100, 300, 300], app_id="org.velmora.Other")
        self.addCleanup(other.close)
        self.assertTrue(self.probe.send("globalMonitor")["installed"])
        start = self.probe.mark()
        xdotool("mousemove", 200, 600)
        xdotool("click", 1)
        press = self.probe.event("global", type=LEFT_DOWN, start=start)
        self.assertEqual((press["x"], press["y"]), (200, SCREEN_HEIGHT - 600))
        xdotool("click", 3)
        self.probe.event("global", type=RIGHT_DOWN, start=start)
        xdotool("mousemove_relative", 5, 5)
        self.probe.event("global", type=MOVED, start=start)

        # A click on our own window and wheel turns elsewhere are not reported.
        start = self.probe.mark()
        x, y = centre_root(CAPSULE)
        xdotool("mousemove", x, y)
        xdotool("click", 1)
        self.probe.event("window", type=LEFT_DOWN, start=start)
        xdotool("mousemove", 200, 600)
        for button in (4, 5, 6, 7):
            xdotool("click", button)
        xdotool("click", 2)
        settle(0.5)
        self.assertEqual([m for m in self.probe.events("global", start=start) if m["type"] != MOVED], [])

    def test_the_pointers_place_follows_every_move_of_the_hand(self):
        # With the global monitor running the place comes from events, not
        # from the server: it must follow moves over another client's
        # window, over ours, over the bare desktop and back, and a move made
        # while another client holds the pointer.
        other = shown_probe(frame=[100, 100, 300, 300], app_id="org.velmora.Other")
        self.addCleanup(other.close)
        self.assertTrue(self.probe.send("globalMonitor")["installed"])
        capsule = centre_root(CAPSULE)
        cases = [("another client's window", (250, SCREEN_HEIGHT - 250)), ("our window", capsule),
                 ("the bare desktop", (1200, 500)), ("our window again", capsule),
                 ("the capsule's corner", (CAPSULE[0] + 2, SCREEN_HEIGHT - CAPSULE[1] - CAPSULE[3] + 2)),
                 ("another client's window again", (200, SCREEN_HEIGHT - 200))]
        for name, (x, y) in cases:
            with self.subTest(over=name):
                hand_move(x, y)
                wait_until(lambda: self.probe.state()["pointer"] == [x, SCREEN_HEIGHT - y],
                           what=f"the place {x}, {y}")
                settle(0.2)
                self.assertEqual(self.probe.state()["pointer"], [x, SCREEN_HEIGHT - y])
        with self.subTest(over="a window that holds the pointer"):
            x, y = 250, SCREEN_HEIGHT - 250
            hand_move(x, y)
            xdotool("mousedown", 1)
            try:
                hand_move(x + 30, y + 20)
                wait_until(lambda: self.probe.state()["pointer"] == [x + 30, SCREEN_HEIGHT - y - 20],
                           what="the place during another client's grab")
            finally:
                xdotool("mouseup", 1)

    def test_the_local_monitor_sees_the_window_events(self):
        self.probe.send("localMonitor")
        start = self.probe.mark()
        x, y = centre_root(CAPSULE)
        xdotool("mousemove", x, y)
        xdotool("click", 1)
        self.probe.event("local", type=LEFT_DOWN, start=start)
        self.probe.event("window", type=LEFT_DOWN, start=start)
        xdotool("click", 4)
        self.probe.event("local", type=SCROLL, start=start)

    def test_ignoring_mouse_events_lets_clicks_through(self):
        with shown_probe(frame=[560, 700, 320, 200], app_id="org.velmora.Below") as below:
            self.probe.send("show")  # back in front of the new window
            x, y = CAPSULE[0] + 3, SCREEN_HEIGHT - CAPSULE[1] - 3  # the top left corner
            for ignores, receiver, other in ((True, below, self.probe), (False, self.probe, below)):
                with self.subTest(ignores=ignores):
                    self.probe.send("show")  # a click raises the other one
                    self.probe.send("ignoreMouse", value=ignores)
                    start_receiver, start_other = receiver.mark(), other.mark()
                    xdotool("mousemove", x, y)
                    xdotool("click", 1)
                    receiver.event("window", type=LEFT_DOWN, start=start_receiver)
                    settle(0.2)
                    self.assertEqual([m for m in other.events("window", start=start_other)
                                      if m["type"] == LEFT_DOWN], [])


@unittest.skipUnless(WM and os.environ.get("VELMORA_MUSIC_BIN"), "needs a window manager and the stand-in")
class FocusTest(unittest.TestCase):
    def test_a_click_on_the_capsule_leaves_music_focused(self):
        music = subprocess.Popen([os.environ["VELMORA_MUSIC_BIN"], "--no-audio"], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            def music_active():
                try:
                    window = xdotool("getactivewindow")
                    return window if xdotool("getwindowpid", window) == str(music.pid) else None
                except subprocess.CalledProcessError:
                    return None
            active = wait_until(music_active, 15, what="Music focused")
            with shown_probe() as probe:
                start = probe.mark()
                x, y = centre_root(CAPSULE)
                xdotool("mousemove", x, y)
                xdotool("click", 1)
                probe.event("window", type=LEFT_DOWN, start=start)
                settle(0.3)
                self.assertEqual(xdotool("getactivewindow"), active)
                self.assertFalse(probe.state()["appActive"])
        finally:
            music.terminate()
            music.wait(scaled(10))


if __name__ == "__main__":
    unittest.main(verbosity=2)
