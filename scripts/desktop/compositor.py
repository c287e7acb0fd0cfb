"""Input and pixels from outside the application, in a compositor session of
scripts/desktop-session (VELMORA_COMPOSITOR names the compositor).

The pointer and the keys go through the compositor's own input path, as a
user's would: on sway through a wlr virtual pointer (tools/wayland_input)
and a virtual keyboard (wtype); on mutter through its remote-desktop
interface on the session bus.
Coordinates are the compositor's global layout, top-left origin.

Screenshots come from the compositor too: grim on sway (wlr screencopy).
mutter hands pixels out only as a PipeWire stream, which this session has
none of: `screenshot` raises Unavailable there.

scripts/desktop-session puts this folder on PYTHONPATH, so a test imports it
as `compositor`; scripts/desktop/pointer is the same as a command.
"""
import json
import os
import shutil
import subprocess
import time

import waits

HERE = os.path.dirname(os.path.abspath(__file__))
BUTTON_LEFT = 0x110  # BTN_LEFT of linux/input-event-codes.h
# Long enough for a client to have handled one step before the next arrives.
STEP_PAUSE = 0.03


class Unavailable(RuntimeError):
    """What the session's compositor cannot do here."""


def name():
    value = os.environ.get("VELMORA_COMPOSITOR", "")
    if not value:
        raise Unavailable("not in a compositor session (VELMORA_COMPOSITOR is unset)")
    return value


def _pause(seconds=STEP_PAUSE):
    time.sleep(waits.scaled(seconds))


# -- sway ---------------------------------------------------------------------

def swaymsg(*arguments):
    """The answer of sway's IPC to one message, as JSON."""
    done = subprocess.run(["swaymsg", "-r", *arguments], capture_output=True, text=True, timeout=10)
    if done.returncode != 0:
        raise RuntimeError(f"swaymsg {' '.join(arguments)}: {done.stdout}{done.stderr}")
    return json.loads(done.stdout) if done.stdout.strip() else None


def layout_size():
    """Width and height of the output layout (its bounding box from the origin)."""
    if name() == "sway":
        outputs = [o for o in swaymsg("-t", "get_outputs") if o.get("active")]
        return (max(o["rect"]["x"] + o["rect"]["width"] for o in outputs),
                max(o["rect"]["y"] + o["rect"]["height"] for o in outputs))
    return _mutter().layout


class _Sway:
    """Steps for the virtual pointer, sent in one connection per call so a
    drag is one device's press, motion and release. (sway's own seat cursor
    commands are no stand-in: without a pointer device they reach no client.)"""

    def __init__(self):
        self.tool = os.environ.get("VELMORA_WAYLAND_POINTER", "")
        if not os.access(self.tool, os.X_OK):
            raise Unavailable("no virtual pointer on sway: tools/wayland_input is not built (VELMORA_WAYLAND_POINTER)")

    def run(self, steps):
        width, height = layout_size()
        arguments = [self.tool, str(width), str(height)]
        for step in steps:
            arguments += [str(part) for part in step]
        subprocess.run(arguments, check=True, timeout=30)

    def key(self, keysym_name):
        subprocess.run(["wtype", "-k", keysym_name], check=True, timeout=10)


# -- mutter -------------------------------------------------------------------

class _Mutter:
    """One remote-desktop session for this process. Without a screencast
    stream mutter takes relative motion only: an absolute position is reached
    by pushing the pointer into the top-left corner first and moving from
    there, and within a drag by moving from where the pointer was put."""

    def __init__(self):
        import gi
        gi.require_version("Gdk", "3.0")
        from gi.repository import Gdk, Gio, GLib
        self.Gdk, self.GLib = Gdk, GLib
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        reply = self._call("org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
                           "org.gnome.Mutter.DisplayConfig", "GetCurrentState", None)
        _serial, monitors, logical, _properties = reply
        width = height = 0
        for x, y, scale, _transform, _primary, names, _props in logical:
            for spec in names:
                for monitor in monitors:
                    if tuple(monitor[0]) != tuple(spec):
                        continue
                    for mode in monitor[1]:
                        if mode[6].get("is-current"):
                            width = max(width, x + round(mode[1] / scale))
                            height = max(height, y + round(mode[2] / scale))
        self.layout = (width, height)
        (self.path,) = self._call("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                                  "org.gnome.Mutter.RemoteDesktop", "CreateSession", None)
        self._session("Start", None)
        # mutter adds the session's devices as it starts: input sent at once
        # can come before they are there and be lost.
        _pause(0.3)
        self.at = None

    def _call(self, destination, path, interface, method, parameters):
        reply = self.bus.call_sync(destination, path, interface, method, parameters, None, 0, 10000, None)
        return reply.unpack() if reply is not None else None

    def _session(self, method, parameters):
        return self._call("org.gnome.Mutter.RemoteDesktop", self.path, "org.gnome.Mutter.RemoteDesktop.Session",
                          method, parameters)

    def _relative(self, dx, dy):
        self._session("NotifyPointerMotionRelative", self.GLib.Variant("(dd)", (float(dx), float(dy))))

    def run(self, steps):
        held = False
        for step in steps:
            if step[0] == "move":
                x, y = step[1], step[2]
                if self.at is None or not held:
                    width, height = self.layout
                    self._relative(-4 * width, -4 * height)
                    self.at = (0, 0)
                self._relative(x - self.at[0], y - self.at[1])
                self.at = (x, y)
            elif step[0] in ("press", "release"):
                held = step[0] == "press"
                self._session("NotifyPointerButton", self.GLib.Variant("(ib)", (BUTTON_LEFT, held)))
            elif step[0] == "wait":
                time.sleep(step[1] / 1000)
                continue
            _pause()

    def key(self, keysym_name):
        keysym = self.Gdk.keyval_from_name(keysym_name)
        if not keysym or keysym == 0xffffff:
            raise ValueError(f"no key called {keysym_name!r}")
        for down in (True, False):
            self._session("NotifyKeyboardKeysym", self.GLib.Variant("(ub)", (keysym, down)))
            _pause()


_backends = {}


def _mutter():
    if "mutter" not in _backends:
        _backends["mutter"] = _Mutter()
    return _backends["mutter"]


def _backend():
    which = name()
    if which == "mutter":
        return _mutter()
    if which == "sway":
        if "sway" not in _backends:
            _backends["sway"] = _Sway()
        return _backends["sway"]
    raise Unavailable(f"no input path for the compositor {which!r}")


# -- the pointer and keys -----------------------------------------------------

def move(x, y):
    _backend().run([("move", x, y), ("wait", 30)])


def press(x, y):
    _backend().run([("move", x, y), ("wait", 30), ("press",), ("wait", 30)])


def release():
    _backend().run([("release",), ("wait", 30)])


def click(x, y):
    _backend().run([("move", x, y), ("wait", 30), ("press",), ("wait", 50), ("release",), ("wait", 30)])


def drag(x1, y1, x2, y2, steps=12):
    """Press at (x1, y1), move to (x2, y2) in even steps, release there."""
    plan = [("move", x1, y1), ("wait", 50), ("press",), ("wait", 80)]
    for i in range(1, steps + 1):
        plan += [("move", round(x1 + (x2 - x1) * i / steps), round(y1 + (y2 - y1) * i / steps)), ("wait", 20)]
    plan += [("wait", 80), ("release",), ("wait", 50)]
    _backend().run(plan)


def key(keysym_name):
    """Press and release one key, named as its keysym ("Escape")."""
    _backend().key(keysym_name)


# -- pixels and workspaces ----------------------------------------------------

def screenshot(path):
    """Writes the whole output layout as a PNG, as the compositor shows it."""
    if name() != "sway":
        raise Unavailable(f"{name()} here has no screenshot path (its screencast needs PipeWire)")
    if not shutil.which("grim"):
        raise Unavailable("grim is missing")
    subprocess.run(["grim", path], check=True, timeout=30)
    return path


def switch_workspace(number):
    """Shows another workspace (sway's; on mutter its own keybinding-free call
    does not exist here, so only sway)."""
    if name() != "sway":
        raise Unavailable(f"no workspace switch for {name()}")
    swaymsg("workspace", str(number))


# -- the session's own devices ------------------------------------------------

def hold_devices():
    """Keeps a pointer and a keyboard plugged into mutter until this process
    is stopped (scripts/desktop-session runs it, as `compositor.py hold`).
    mutter makes a session's devices on first use, and a seat that gains one
    then loses the event to the clients, which only now ask for the device:
    with these in place from the start, the tests' first key counts."""
    import signal
    session = _mutter()
    session._relative(0, 0)
    session.key("Shift_L")
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    while True:
        signal.pause()


# -- a window to click on -----------------------------------------------------

class ClickTarget:
    """scripts/desktop/click_target.py in the session, for as long as the
    `with` block lasts: `presses()` are the presses it has seen, `keys()`
    the keys it was given."""

    def __init__(self, log_path):
        self.log_path = log_path

    def __enter__(self):
        open(self.log_path, "w").close()
        self.process = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "click_target.py"), self.log_path],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if name() == "sway":
            # Tiled, it would share the workspace with any other window (the
            # stand-in Music's): floating, it covers the whole layout. A
            # window just made can still take its first size after the
            # command, so the command is given until the size holds.
            width, height = layout_size()
            command = ["swaymsg", f"[pid={self.process.pid}]", "floating", "enable,", "resize", "set", "width",
                       f"{width}px", "height", f"{height}px,", "move", "absolute", "position", "0", "0"]

            def floated():
                if self._ready():
                    return self._ready()
                if self._ready(any_size=True):
                    subprocess.run(command, capture_output=True, timeout=10)
                    _pause(0.1)
                return None
            self.size = waits.wait_until(floated, timeout=20, what="the click target's window over the layout")
        else:
            self.size = waits.wait_until(self._ready, timeout=20, what="the click target's window")
        return self

    def __exit__(self, *_exc):
        self.process.terminate()
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def _lines(self):
        with open(self.log_path) as f:
            return [line.split() for line in f if line.strip()]

    def _ready(self, any_size=False):
        if self.process.poll() is not None:
            raise AssertionError(f"the click target ended with status {self.process.returncode}")
        # The first size a compositor gives may be a default, before it tiles
        # or maximises the window over the whole layout.
        sizes = [(int(w), int(h)) for kind, w, h, *_ in self._lines() if kind == "ready"]
        return sizes[-1] if sizes and (any_size or sizes[-1] == layout_size()) else None

    def presses(self):
        return [(int(x), int(y)) for kind, x, y, *_ in self._lines() if kind == "press"]

    def keys(self):
        return [line[1] for line in self._lines() if line[0] == "key"]


if __name__ == "__main__":
    import sys
    if sys.argv[1:] == ["hold"] and name() == "mutter":
        hold_devices()
    sys.exit("usage: compositor.py hold (in a mutter session)")
