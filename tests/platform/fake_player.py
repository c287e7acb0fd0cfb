#!/usr/bin/python3
"""Media players that misbehave, for the media-player tests.

Usage: fake_player.py NAME MODE, where MODE is
  hanging       takes every call to its object (its properties too) and never
                answers one;
  invalidating  answers every property read, and PlayPause toggles it between
                "Playing" and "Paused" and signals PropertiesChanged with
                PlaybackStatus among the invalidated properties and no values.
"""
import sys

from gi.repository import Gio, GLib

INTERFACES = """
<node>
  <interface name="org.mpris.MediaPlayer2">
    <property name="Identity" type="s" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="PlayPause"/>
    <method name="Next"/>
    <method name="Previous"/>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="Position" type="x" access="read"/>
    <property name="CanControl" type="b" access="read"/>
  </interface>
</node>
"""

PATH = "/org/mpris/MediaPlayer2"
PLAYER = "org.mpris.MediaPlayer2.Player"
held = []  # the hanging player's calls, kept so that none is answered or dropped
status = ["Playing"]


def hang(*call):
    held.append(call)


def get(connection, sender, path, interface, prop):
    return {"Identity": GLib.Variant("s", "Invalidating Player"),
            "PlaybackStatus": GLib.Variant("s", status[0]),
            "Position": GLib.Variant("x", 0),
            "CanControl": GLib.Variant("b", True)}[prop]


def toggle(connection, sender, path, interface, method, parameters, invocation):
    status[0] = "Paused" if status[0] == "Playing" else "Playing"
    invocation.return_value(None)
    connection.emit_signal(None, PATH, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                           GLib.Variant("(sa{sv}as)", (PLAYER, {}, ["PlaybackStatus"])))


def main():
    name, mode = sys.argv[1], sys.argv[2]
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    for interface in Gio.DBusNodeInfo.new_for_xml(INTERFACES).interfaces:
        if mode == "hanging":
            # Without property handlers the property calls arrive as method calls too.
            bus.register_object(PATH, interface, hang, None, None)
        else:
            bus.register_object(PATH, interface, toggle, get, None)
    loop = GLib.MainLoop()
    Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.NONE, None, lambda *_: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
