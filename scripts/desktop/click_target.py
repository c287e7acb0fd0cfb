#!/usr/bin/python3
"""A window to click on that is not Velmora's: it covers the whole screen
under the capsule and writes every button press to a log, so a test can tell
that a click went through the capsule's corner to the window below, and has
somewhere else to click.

    click_target.py LOG

Runs as a native client of the session's compositor (on Wayland, GDK's
Wayland backend). The log's lines are "ready WIDTH HEIGHT" once the window
is shown at full size (again after each resize) and "press X Y BUTTON" for
each press and "key NAME" for each key pressed while it has the keyboard, X
and Y in the window's coordinates, which are the screen's since
the window is undecorated and fills it. Ends on SIGTERM.
"""
import os
import signal
import sys

if os.environ.get("WAYLAND_DISPLAY"):
    os.environ["GDK_BACKEND"] = "wayland"
# The log is all a test reads: no accessibility bridge needed.
os.environ["NO_AT_BRIDGE"] = "1"

import gi  # noqa: E402

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def main():
    if len(sys.argv) != 2:
        print("usage: click_target.py LOG", file=sys.stderr)
        return 2
    log = open(sys.argv[1], "a", buffering=1)
    window = Gtk.Window(title="Velmora click target")
    window.set_decorated(False)
    window.add_events(Gdk.EventMask.BUTTON_PRESS_MASK)
    size = []

    seen = []

    def pressed(_widget, event):
        # GTK hands some presses to the handler twice (the same event, time and
        # place), and reports a double click as one more press: each press is
        # logged once.
        key = (event.time, event.x, event.y, event.button)
        if event.type == Gdk.EventType.BUTTON_PRESS and seen != [key]:
            seen[:] = [key]
            log.write("press %d %d %d\n" % (round(event.x), round(event.y), event.button))
        return True

    def configured(_widget, event):
        if size != [event.width, event.height]:
            size[:] = [event.width, event.height]
            log.write("ready %d %d\n" % (event.width, event.height))
        return False

    def key(_widget, event):
        log.write("key %s\n" % Gdk.keyval_name(event.keyval))
        return True

    window.connect("button-press-event", pressed)
    window.connect("key-press-event", key)
    window.connect("configure-event", configured)
    window.connect("destroy", lambda _w: Gtk.main_quit())
    window.maximize()
    window.show_all()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, Gtk.main_quit)
    Gtk.main()
    return 0


if __name__ == "__main__":
    sys.exit(main())
