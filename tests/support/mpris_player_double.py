#!/usr/bin/python3
"""The MPRIS 2 player double of the tests, on the session bus: run as a
program it is the player, imported it gives `PlayerDouble`, the player as a
process fed one JSON line at a time, and `png` for the covers tests give it.

    mpris_player_double.py NAME IDENTITY [--hanging | --invalidating]

owns "org.mpris.MediaPlayer2." + NAME and plays nothing.

Without a behaviour it is a player whose metadata the test chooses (mpv's
plug-in publishes no artwork for plain audio files): it reports "Playing",
answers every method with nothing, and each line on stdin is a JSON object of
Metadata entries ("xesam:title", "xesam:artist" (a list), "xesam:album",
"mpris:artUrl", "mpris:length", "mpris:trackid") that replace the current ones
and are announced with PropertiesChanged; a line {"PlaybackStatus": "Paused"}
(or "Playing", "Stopped") changes the playback status instead, announced the
same way, and {"Position": MICROSECONDS} the position, which players never
announce. "ready" is printed on stdout once the name is owned and after each
change. It ends at the end of its input.

The behaviours are players that misbehave, driven by their bus alone (stdin
is not read):
  --hanging       takes every call to its object (its properties too) and
                  never answers one;
  --invalidating  answers every property read, and PlayPause toggles the
                  status between "Playing" and "Paused", signalled with
                  PlaybackStatus among the invalidated properties and no values.
"""
import json
import os
import struct
import subprocess
import sys
import threading
import zlib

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
PROPERTIES = "org.freedesktop.DBus.Properties"
BEHAVIOURS = ("--hanging", "--invalidating")


# The test's side: the player as a process.

def png(width, height, rgb):
    """A PNG of one opaque colour."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


class PlayerDouble:
    def __init__(self, name, identity):
        self.name = name
        self.bus_name = "org.mpris.MediaPlayer2." + name
        self.process = subprocess.Popen(["/usr/bin/python3", os.path.abspath(__file__), name, identity],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.wait_ready()

    def wait_ready(self):
        line = self.process.stdout.readline()
        if line.strip() != "ready":
            raise AssertionError("the player double said %r" % line)

    def publish(self, metadata):
        self.process.stdin.write(json.dumps(metadata) + "\n")
        self.process.stdin.flush()
        self.wait_ready()

    def close(self):
        if self.process.poll() is not None and self.process.stdin.closed:
            return
        self.process.stdin.close()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()


# The player's side.

class Player:
    def __init__(self, name, identity, behaviour):
        import gi
        gi.require_version("Gio", "2.0")
        from gi.repository import Gio, GLib
        self.Gio, self.GLib = Gio, GLib
        self.name, self.identity, self.behaviour = name, identity, behaviour
        self.metadata = {"mpris:trackid": "/org/velmora/track/1", "xesam:title": "Untitled"}
        self.player = {"PlaybackStatus": "Playing", "Position": 0}
        self.held = []  # the hanging player's calls, kept so that none is answered or dropped
        self.loop = GLib.MainLoop()
        self.connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def variant_metadata(self):
        Variant = self.GLib.Variant
        out = {}
        for key, value in self.metadata.items():
            if key == "mpris:trackid":
                out[key] = Variant("o", value)
            elif key == "mpris:length":
                out[key] = Variant("x", int(value))
            elif isinstance(value, list):
                out[key] = Variant("as", value)
            else:
                out[key] = Variant("s", str(value))
        return Variant("a{sv}", out)

    def properties(self, interface):
        Variant = self.GLib.Variant
        if interface == "org.mpris.MediaPlayer2":
            return {"CanQuit": Variant("b", False), "CanRaise": Variant("b", False),
                    "HasTrackList": Variant("b", False), "Identity": Variant("s", self.identity),
                    "DesktopEntry": Variant("s", self.name), "SupportedUriSchemes": Variant("as", []),
                    "SupportedMimeTypes": Variant("as", [])}
        return {"PlaybackStatus": Variant("s", self.player["PlaybackStatus"]), "Rate": Variant("d", 1.0),
                "Metadata": self.variant_metadata(), "Volume": Variant("d", 1.0),
                "Position": Variant("x", int(self.player["Position"])),
                "MinimumRate": Variant("d", 1.0), "MaximumRate": Variant("d", 1.0),
                "CanGoNext": Variant("b", True), "CanGoPrevious": Variant("b", True),
                "CanPlay": Variant("b", True), "CanPause": Variant("b", True),
                "CanSeek": Variant("b", False), "CanControl": Variant("b", True)}

    def announce(self, changed, invalidated=()):
        self.connection.emit_signal(None, PATH, PROPERTIES, "PropertiesChanged",
                                    self.GLib.Variant("(sa{sv}as)", (PLAYER, changed, list(invalidated))))

    def method_call(self, conn, sender, path, interface, method, parameters, invocation):
        if self.behaviour == "--hanging":
            self.held.append(invocation)
            return
        if interface == PROPERTIES:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.NotSupported", "not here")
            return
        invocation.return_value(None)
        if self.behaviour == "--invalidating" and method == "PlayPause":
            self.player["PlaybackStatus"] = "Paused" if self.player["PlaybackStatus"] == "Playing" else "Playing"
            self.announce({}, ["PlaybackStatus"])

    def get_property(self, conn, sender, path, interface, prop):
        return self.properties(interface).get(prop)

    def changed(self, update):
        if "PlaybackStatus" in update or "Position" in update:
            self.player.update(update)
            announced = {"PlaybackStatus": self.GLib.Variant("s", self.player["PlaybackStatus"])} \
                if "PlaybackStatus" in update else {}
        else:
            self.metadata.clear()
            self.metadata.update(update)
            announced = {"Metadata": self.variant_metadata()}
        if announced:
            self.announce(announced)
        print("ready", flush=True)
        return False

    def read_input(self):
        try:
            for line in sys.stdin:
                if not line.strip():
                    continue
                update = json.loads(line)
                self.GLib.idle_add(self.changed, update)
        finally:
            self.GLib.idle_add(self.loop.quit)

    def acquired(self, *_):
        print("ready", flush=True)
        if not self.behaviour:
            threading.Thread(target=self.read_input, daemon=True).start()

    def run(self):
        for interface in self.Gio.DBusNodeInfo.new_for_xml(INTERFACES).interfaces:
            # Without property handlers the property calls arrive as method calls too.
            get = None if self.behaviour == "--hanging" else self.get_property
            self.connection.register_object(PATH, interface, self.method_call, get, None)
        self.Gio.bus_own_name_on_connection(self.connection, "org.mpris.MediaPlayer2." + self.name,
                                            self.Gio.BusNameOwnerFlags.NONE, self.acquired,
                                            lambda *_: self.loop.quit())
        self.loop.run()


def main():
    arguments = sys.argv[1:]
    behaviour = arguments.pop() if arguments and arguments[-1] in BEHAVIOURS else None
    if len(arguments) != 2:
        sys.exit("usage: mpris_player_double.py NAME IDENTITY [--hanging | --invalidating]")
    Player(arguments[0], arguments[1], behaviour).run()


if __name__ == "__main__":
    main()
