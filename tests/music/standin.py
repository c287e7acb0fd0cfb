"""A small AT-SPI reader and process helpers for the stand-in Music's tests.

It reads what Velmora's readers read (roles, names, descriptions, states,
extents, values and actions) and retries where applications are slow to
publish themselves.
"""
import array
import json
import os
import signal
import subprocess
import time
import warnings

import gi

gi.require_version("Atspi", "2.0")
gi.require_version("Gio", "2.0")
from gi.repository import Atspi, Gio, GLib  # noqa: E402

import waits  # noqa: E402  (scripts/desktop, on the session's PYTHONPATH)

APP_ID = "com.apple.Music"
SEPARATOR = " \u2014 "
BIN = os.environ.get("VELMORA_MUSIC_BIN", "")
SINK = os.environ.get("VELMORA_TEST_SINK", "velmora_test")


def wait_until(predicate, timeout=10.0, interval=0.05, what="condition"):
    """Polls until predicate() returns something truthy, and returns it; the
    timeout is scaled for slow builds, and a D-Bus error counts as "not yet"."""
    return waits.wait_until(predicate, timeout, interval, what, ignore=(GLib.GError,))


def find_app(pid=None, name=APP_ID):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        try:
            app = desktop.get_child_at_index(i)
            if app is not None and app.get_name() == name and (pid is None or app.get_process_id() == pid):
                return app
        except GLib.GError:
            continue
    return None


def wait_for_app(pid=None, timeout=15.0):
    return wait_until(lambda: find_app(pid), timeout, what=f"the AT-SPI application {APP_ID} (pid {pid})")


def children(element, limit=None):
    n = element.get_child_count()
    if limit is not None:
        n = min(n, limit)
    out = []
    for i in range(n):
        child = element.get_child_at_index(i)
        if child is not None:
            out.append(child)
    return out


def role(element):
    return element.get_role_name()


def windows(app):
    return [c for c in children(app) if role(c) in ("frame", "window", "dialog")]


def descendants(element, max_depth=12):
    """Depth-first, the element itself first."""
    stack = [(element, 0)]
    while stack:
        node, depth = stack.pop()
        yield node, depth
        if depth < max_depth:
            stack.extend((c, depth + 1) for c in reversed(children(node)))


def first(element, predicate):
    for node, _ in descendants(element):
        if predicate(node):
            return node
    return None


def menu_bar(window):
    return first(window, lambda n: role(n) == "menu bar")


def top_menu(window, title):
    bar = menu_bar(window)
    for menu in children(bar) if bar else []:
        if menu.get_name() == title:
            return menu
    return None


def item(menu, title):
    for child in children(menu):
        if child.get_name() == title:
            return child
    return None


def has_state(element, state):
    return element.get_state_set().contains(state)


def enabled(element):
    return has_state(element, Atspi.StateType.ENABLED)


def extents(element):
    e = element.get_extents(Atspi.CoordType.SCREEN)
    return (e.x, e.y, e.width, e.height)


def text(element):
    if "Text" in element.get_interfaces():
        return Atspi.Text.get_text(element, 0, -1)
    return element.get_name()


def value(element):
    return (Atspi.Value.get_minimum_value(element), Atspi.Value.get_current_value(element),
            Atspi.Value.get_maximum_value(element))


def actions(element):
    if "Action" not in element.get_interfaces():
        return []
    # The bindings mark the action-name call deprecated but offer nothing in
    # its place; the warning is noise here.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return [Atspi.Action.get_action_name(element, i) for i in range(Atspi.Action.get_n_actions(element))]


def press(element, name="click"):
    names = actions(element)
    assert name in names, f"{element.get_name()!r} offers {names}, not {name!r}"
    return Atspi.Action.do_action(element, names.index(name))


def contains(outer, inner):
    ox, oy, ow, oh = outer
    ix, iy, iw, ih = inner
    return ox <= ix and oy <= iy and ix + iw <= ox + ow and iy + ih <= oy + oh


# The searches below walk the tree the way Velmora's readers do, with their
# limits, so that a stand-in that passes here is one they can read.
SKIPPED_ROLES = ("table", "tree table", "tree", "text")


def find_track_display(window, max_depth=7, budget=130):
    remaining = [budget]

    def visit(node, depth):
        if depth > max_depth or remaining[0] <= 0:
            return None
        remaining[0] -= 1
        if role(node) in SKIPPED_ROLES:
            return None
        if node.get_description() == "LCD section":
            return node
        for child in children(node, 40):
            found = visit(child, depth + 1)
            if found is not None:
                return found
        return None

    return visit(window, 0)


def read_track_display(display, max_depth=6, budget=60):
    """(texts sorted top to bottom as (y, text, element), the last 'progress bar' slider)."""
    texts, sliders = [], []
    remaining = [budget]

    def visit(node, depth):
        if depth > max_depth or remaining[0] <= 0:
            return
        remaining[0] -= 1
        r = role(node)
        if r in ("label", "static"):
            t = text(node)
            if t:
                texts.append((extents(node)[1], t, node))
        elif r == "slider" and node.get_description() == "progress bar":
            sliders.append(node)
        for child in children(node, 40):
            visit(child, depth + 1)

    visit(display, 0)
    texts.sort(key=lambda entry: entry[0])  # stable: same height keeps visiting order
    return texts, (sliders[-1] if sliders else None)


def track_key(display):
    texts, _ = read_track_display(display)
    if not texts:
        return None
    title = texts[0][1]
    for _, t, _ in texts[1:]:
        if SEPARATOR in t:
            artist, _, album = t.partition(SEPARATOR)
            return f"{title} | {artist} | {album}"
    return None


def artwork_candidates(window, band=170, max_depth=7, budget=130):
    """Square-ish rectangles in the window's upper band, as the window inspector finds them."""
    wx, wy, ww, wh = extents(window)
    found = []
    remaining = [budget]

    def visit(node, depth, in_toolbar):
        if remaining[0] <= 0 or depth > max_depth:
            return
        remaining[0] -= 1
        r = role(node)
        if r in SKIPPED_ROLES:
            return
        frame = extents(node)
        if not in_toolbar and r != "tool bar":
            if frame[1] > wy + band:
                return
            below_in_toolbar = False
        else:
            below_in_toolbar = True
        x, y, w, h = frame
        if 24 <= w <= 180 and h >= 24 and abs(w - h) < 8 and contains((wx, wy, ww, wh), frame) and y < wy + band:
            found.append((node, frame))
        for child in children(node, 35):
            visit(child, depth + 1, below_in_toolbar)

    for child in children(window, 35):
        visit(child, 0, False)
    return found


def bus_name_owner_pid(name=APP_ID):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    try:
        reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)),
                              GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 2000, None)
    except GLib.GError:
        return None
    return reply.unpack()[0]


def library():
    """The built-in library as (title, artist, album, seconds), from the stand-in itself."""
    out = subprocess.run([BIN, "--list-tracks"], check=True, capture_output=True, text=True).stdout
    rows = [line.split("\t") for line in out.splitlines() if line]
    return [(r[1], r[2], r[3], float(r[4])) for r in rows]


class Music:
    """Runs one stand-in Music for a `with` block and waits until it can be read."""

    def __init__(self, *args):
        self.args = list(args)
        self.process = None
        self.app = None

    def __enter__(self):
        env = dict(os.environ)
        env.pop("NO_AT_BRIDGE", None)
        self.process = subprocess.Popen([BIN, *self.args], env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
        try:
            self.app = wait_until(lambda: self.process.poll() is None and find_app(self.process.pid) or
                                  self._exited(), 15, what="the stand-in Music")
            # The menus are built with the window; wait for it too.
            wait_until(lambda: self.window and menu_bar(self.window), 10, what="the Music window")
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _exited(self):
        if self.process.poll() is not None:
            raise AssertionError(f"Music exited with {self.process.returncode}: {self.process.stderr.read()}")
        return None

    def __exit__(self, *exc):
        if self.process and self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(waits.scaled(5))
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        if self.process and self.process.stderr:
            self.process.stderr.close()
        # The bus name must be free before the next instance starts, or that
        # one would hand its start to this one and exit.
        wait_until(lambda: bus_name_owner_pid() is None, 5, what="the bus name to be released")
        return False

    @property
    def pid(self):
        return self.process.pid

    @property
    def window(self):
        ws = windows(self.app)
        return ws[0] if ws else None

    def controls(self, title="Controls"):
        return top_menu(self.window, title)

    def display(self):
        return find_track_display(self.window)


def attach(pid):
    """The already running stand-in with this pid (started by the harness)."""
    app = wait_for_app(pid)
    wait_until(lambda: windows(app) and menu_bar(windows(app)[0]), 10, what="the Music window")
    m = Music()
    m.app = app
    m.process = None
    return m


# Audio, from the monitor of the test sink.

def record(seconds=0.5):
    """Float samples (interleaved stereo) recorded from the sink's monitor."""
    frames = int(48000 * seconds)
    cmd = ["parec", "--raw", "--format=float32le", "--rate=48000", "--channels=2", f"--device={SINK}.monitor",
           "--latency-msec=20"]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE)
    try:
        want = frames * 2 * 4
        data = bytearray()
        deadline = time.monotonic() + seconds + waits.scaled(5)
        while len(data) < want and time.monotonic() < deadline:
            chunk = proc.stdout.read1(want - len(data))
            if not chunk:
                break
            data.extend(chunk)
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()
    samples = array.array("f")
    samples.frombytes(bytes(data[: len(data) - len(data) % 8]))
    return samples


def rms(samples):
    return (sum(s * s for s in samples) / len(samples)) ** 0.5 if samples else 0.0


def decibels(samples):
    import math
    level = rms(samples)
    return 20 * math.log10(level) if level > 0 else -math.inf


def brightness(samples):
    """RMS of the first difference of the left channel over its RMS: about
    2*pi*f/48000 for a tone of f Hz, about 1.4 for white noise."""
    left = samples[0::2]
    diff = [b - a for a, b in zip(left, left[1:])]
    base = rms(left)
    return rms(diff) / base if base > 0 else 0.0


def sink_inputs():
    out = subprocess.run(["pactl", "-f", "json", "list", "sink-inputs"], check=True, capture_output=True,
                         text=True).stdout
    return json.loads(out) if out.strip() else []


def music_inputs(pid):
    return [i for i in sink_inputs() if i.get("properties", {}).get("application.process.id") == str(pid)]


def server_alive():
    return subprocess.run(["pactl", "info"], capture_output=True).returncode == 0


def start_server():
    """A sound server as scripts/desktop-session starts it, in this session."""
    server = subprocess.Popen(
        ["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--system=false", "-n", "--realtime=no",
         "--high-priority=no", "--disallow-exit=no", "--use-pid-file=no",
         "--load=module-null-sink sink_name=velmora_test rate=48000 norewinds=1",
         "--load=module-native-protocol-unix"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    wait_until(server_alive, 10, what="the sound server to start")
    subprocess.run(["pactl", "set-default-sink", SINK], check=True)
    return server
