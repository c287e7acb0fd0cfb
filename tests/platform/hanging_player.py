#!/usr/bin/python3
"""A media player that takes its name on the session bus and never answers.

Usage: hanging_player.py NAME. Every call to its object (its properties too)
is taken and left unanswered.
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
  </interface>
</node>
"""

held = []  # the calls, kept so that none is answered or dropped


def main():
    name = sys.argv[1]
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    info = Gio.DBusNodeInfo.new_for_xml(INTERFACES)
    # Without property handlers the property calls arrive as method calls too.
    for interface in info.interfaces:
        bus.register_object("/org/mpris/MediaPlayer2", interface, lambda *call: held.append(call), None, None)
    loop = GLib.MainLoop()
    Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.NONE,
                                   None, lambda *_: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
