#!/usr/bin/python3
"""A small MPRIS 2 player on the session bus, for tests that need a player
whose metadata they choose (mpv's plug-in publishes no artwork for plain audio
files).

    mpris_player_double.py NAME IDENTITY

owns "org.mpris.MediaPlayer2." + NAME, plays nothing and reports "Playing".
Each line on stdin is a JSON object of Metadata entries ("xesam:title",
"xesam:artist" (a list), "xesam:album", "mpris:artUrl", "mpris:length",
"mpris:trackid") that replace the current ones and are announced with
PropertiesChanged; a line {"PlaybackStatus": "Paused"} (or "Playing",
"Stopped") changes the playback status instead, announced the same way, and
{"Position": MICROSECONDS} the position, which players never announce. "ready"
is printed on stdout once the name is owned and after each change. It ends at
the end of its input.
"""
import json
import sys
import threading

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

INTERFACES = """
<node>
  <interface name="org.mpris.MediaPlayer2">
    <method name="Raise"/>
    <method name="Quit"/>
    <property name="CanQuit" type="b" access="read"/>
    <property name="CanRaise" type="b" access="read"/>
    <property name="HasTrackList" type="b" access="read"/>
    <property name="Identity" type="s" access="read"/>
    <property name="DesktopEntry" type="s" access="read"/>
    <property name="SupportedUriSchemes" type="as" access="read"/>
    <property name="SupportedMimeTypes" type="as" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Next"/>
    <method name="Previous"/>
    <method name="Pause"/>
    <method name="PlayPause"/>
    <method name="Stop"/>
    <method name="Play"/>
    <method name="Seek"><arg direction="in" name="Offset" type="x"/></method>
    <method name="SetPosition">
      <arg direction="in" name="TrackId" type="o"/><arg direction="in" name="Position" type="x"/>
    </method>
    <method name="OpenUri"><arg direction="in" name="Uri" type="s"/></method>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="Rate" type="d" access="readwrite"/>
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="Volume" type="d" access="readwrite"/>
    <property name="Position" type="x" access="read"/>
    <property name="MinimumRate" type="d" access="read"/>
    <property name="MaximumRate" type="d" access="read"/>
    <property name="CanGoNext" type="b" access="read"/>
    <property name="CanGoPrevious" type="b" access="read"/>
    <property name="CanPlay" type="b" access="read"/>
    <property name="CanPause" type="b" access="read"/>
    <property name="CanSeek" type="b" access="read"/>
    <property name="CanControl" type="b" access="read"/>
  </interface>
</node>
"""
PATH = "/org/mpris/MediaPlayer2"
PLAYER = "org.mpris.MediaPlayer2.Player"

name, identity = sys.argv[1], sys.argv[2]
metadata = {"mpris:trackid": "/org/velmora/track/1", "xesam:title": "Untitled"}
player = {"PlaybackStatus": "Playing", "Position": 0}
connection = None


def variant_metadata():
    out = {}
    for key, value in metadata.items():
        if key == "mpris:trackid":
            out[key] = GLib.Variant("o", value)
        elif key == "mpris:length":
            out[key] = GLib.Variant("x", int(value))
        elif isinstance(value, list):
            out[key] = GLib.Variant("as", value)
        else:
            out[key] = GLib.Variant("s", str(value))
    return GLib.Variant("a{sv}", out)


def properties(interface):
    if interface == "org.mpris.MediaPlayer2":
        return {"CanQuit": GLib.Variant("b", False), "CanRaise": GLib.Variant("b", False),
                "HasTrackList": GLib.Variant("b", False), "Identity": GLib.Variant("s", identity),
                "DesktopEntry": GLib.Variant("s", name), "SupportedUriSchemes": GLib.Variant("as", []),
                "SupportedMimeTypes": GLib.Variant("as", [])}
    return {"PlaybackStatus": GLib.Variant("s", player["PlaybackStatus"]), "Rate": GLib.Variant("d", 1.0),
            "Metadata": variant_metadata(), "Volume": GLib.Variant("d", 1.0),
            "Position": GLib.Variant("x", int(player["Position"])),
            "MinimumRate": GLib.Variant("d", 1.0), "MaximumRate": GLib.Variant("d", 1.0),
            "CanGoNext": GLib.Variant("b", True), "CanGoPrevious": GLib.Variant("b", True),
            "CanPlay": GLib.Variant("b", True), "CanPause": GLib.Variant("b", True),
            "CanSeek": GLib.Variant("b", False), "CanControl": GLib.Variant("b", True)}


def method_call(conn, sender, path, interface, method, parameters, invocation):
    if interface == "org.freedesktop.DBus.Properties":
        invocation.return_dbus_error("org.freedesktop.DBus.Error.NotSupported", "not here")
        return
    invocation.return_value(None)


def get_property(conn, sender, path, interface, prop):
    return properties(interface).get(prop)


def changed(update):
    if "PlaybackStatus" in update or "Position" in update:
        player.update(update)
        announced = {"PlaybackStatus": GLib.Variant("s", player["PlaybackStatus"])} \
            if "PlaybackStatus" in update else {}
    else:
        metadata.clear()
        metadata.update(update)
        announced = {"Metadata": variant_metadata()}
    if announced:
        connection.emit_signal(None, PATH, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                               GLib.Variant("(sa{sv}as)", (PLAYER, announced, [])))
    print("ready", flush=True)
    return False


def read_input(loop):
    try:
        for line in sys.stdin:
            if not line.strip():
                continue
            update = json.loads(line)
            GLib.idle_add(changed, update)
    finally:
        GLib.idle_add(loop.quit)


def main():
    global connection
    loop = GLib.MainLoop()
    connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    info = Gio.DBusNodeInfo.new_for_xml(INTERFACES)
    for interface in info.interfaces:
        connection.register_object(PATH, interface, method_call, get_property, None)

    def acquired(*_):
        print("ready", flush=True)
        threading.Thread(target=read_input, args=(loop,), daemon=True).start()

    Gio.bus_own_name_on_connection(connection, "org.mpris.MediaPlayer2." + name, Gio.BusNameOwnerFlags.NONE,
                                   acquired, lambda *_: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
