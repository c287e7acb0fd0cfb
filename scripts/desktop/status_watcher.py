"""The desktop's side of a status item, as small as a panel's: a
StatusNotifierWatcher of the test's own, which records the items that
register and reads and clicks their dbusmenu.

Its D-Bus methods are answered on the default GLib main context, so a test
that waits for an item spins that context (`spin`, `wait_for`) instead of
sleeping.
"""
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

import waits  # noqa: E402

WATCHER_XML = """<node><interface name='org.kde.StatusNotifierWatcher'>
<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>
<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>
<property name='RegisteredStatusNotifierItems' type='as' access='read'/>
<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>
<property name='ProtocolVersion' type='i' access='read'/>
<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>
</interface></node>"""


def spin(seconds=0.05):
    context = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        while context.pending():
            context.iteration(False)
        time.sleep(0.01)


def wait_for(predicate, seconds, what):
    """Like waits.wait_until, with the main context answering the bus meanwhile."""
    deadline = time.monotonic() + waits.scaled(seconds)
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        spin()
    raise AssertionError("timed out waiting for " + what)


def safe(read):
    """A bus reply, or None while the other side is not there yet."""
    try:
        return read()
    except GLib.Error:
        return None


def label(entry):
    return "-" if entry[1].get("type") == "separator" else entry[1].get("label")


class Watcher:
    def __init__(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION)
        self.items = []
        node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
        self.registration = self.bus.register_object(
            "/StatusNotifierWatcher", node.interfaces[0], self.call, self.property, None)
        self.owned = False
        self.owner = Gio.bus_own_name_on_connection(
            self.bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
            lambda *a: setattr(self, "owned", True), None)
        wait_for(lambda: self.owned, 10, "the watcher's name")

    def call(self, connection, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            # An item may name only its object path: it is then at the sender.
            if service.startswith("/"):
                self.items.append((sender, service))
            else:
                self.items.append((service, "/StatusNotifierItem"))
        invocation.return_value(None)

    def property(self, connection, sender, path, interface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [a + b for a, b in self.items])
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def close(self):
        Gio.bus_unown_name(self.owner)
        self.bus.unregister_object(self.registration)

    def get(self, item, name):
        reply = self.bus.call_sync(item[0], item[1], "org.freedesktop.DBus.Properties", "Get",
                                   GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)),
                                   None, Gio.DBusCallFlags.NONE, 5000, None)
        return reply.unpack()[0]

    def layout(self, item, menu):
        reply = self.bus.call_sync(item[0], menu, "com.canonical.dbusmenu", "GetLayout",
                                   GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000, None)
        _, (_, _, children) = reply.unpack()
        return [(c[0], c[1]) for c in children]

    def click(self, item, menu, entry):
        self.bus.call_sync(item[0], menu, "com.canonical.dbusmenu", "Event",
                           GLib.Variant("(isvu)", (entry, "clicked", GLib.Variant("i", 0), 0)),
                           None, Gio.DBusCallFlags.NONE, 5000, None)

    def menu_of(self, entries=15):
        """The newest item, its menu's path and its top-level entries once all are there."""
        item = wait_for(lambda: self.items and self.items[-1], 60, "the item to register")
        menu = wait_for(lambda: safe(lambda: self.get(item, "Menu")), 30, "the item's menu")
        found = wait_for(lambda: (e := safe(lambda: self.layout(item, menu))) and len(e) == entries and e,
                         30, "%d entries" % entries)
        return item, menu, found
