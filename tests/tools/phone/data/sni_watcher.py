#!/usr/bin/python3
# A StatusNotifierWatcher with a host on the session bus, as a desktop's panel runs one. Each item
# that registers is read back over D-Bus and printed as one JSON line: its tooltip, icon sizes,
# menu labels (com.canonical.dbusmenu) and whether Activate was taken. After that each NewIcon of
# the item prints its IconPixmap's digest (SHA-256 of every size's width, height and ARGB data)
# with the watcher's monotonic time, as a panel redraws its icon. Lines on standard input
# "activate X Y" call Activate(X, Y) on the newest item.
import hashlib
import json
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"

DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
items = []


def emit(line):
    print(json.dumps(line), flush=True)


def labels(layout):
    out = []
    _, props, children = layout
    if "label" in props:
        out.append(str(props["label"]))
    for child in children:
        out.extend(labels(child))
    return out


def describe(service, path):
    try:
        item = bus.get_object(service, path)
        props = dbus.Interface(item, "org.freedesktop.DBus.Properties")
        tooltip = props.Get(ITEM, "ToolTip")
        pixmaps = props.Get(ITEM, "IconPixmap")
        menu_path = props.Get(ITEM, "Menu")
        menu = dbus.Interface(bus.get_object(service, menu_path), "com.canonical.dbusmenu")
        _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
        emit({"event": "item", "service": str(service), "path": str(path), "title": str(tooltip[2]),
              "icons": [[int(w), int(h), len(data)] for w, h, data in pixmaps], "menu": labels(layout)})
        bus.add_signal_receiver(lambda: icon(service, path), signal_name="NewIcon", dbus_interface=ITEM, path=path)
    except dbus.DBusException as error:
        emit({"event": "error", "message": str(error)})
    return False


def icon(service, path):
    try:
        props = dbus.Interface(bus.get_object(service, path), "org.freedesktop.DBus.Properties")
        digest = hashlib.sha256()
        for w, h, data in props.Get(ITEM, "IconPixmap"):
            digest.update(b"%d %d " % (int(w), int(h)))
            digest.update(bytes(data))
        emit({"event": "icon", "digest": digest.hexdigest(), "at": time.monotonic()})
    except dbus.DBusException as error:
        emit({"event": "error", "message": str(error)})


class Watcher(dbus.service.Object):
    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = service if service.startswith("/") else "/StatusNotifierItem"
        name = sender if service.startswith("/") else service
        items.append((name, path))
        self.StatusNotifierItemRegistered(name + path)
        GLib.timeout_add(300, describe, name, path)

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    # Qt reads IsStatusNotifierHostRegistered through the introspected interface: list it.
    @dbus.service.method("org.freedesktop.DBus.Introspectable", out_signature="s")
    def Introspect(self):
        return """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
</interface><interface name="org.freedesktop.DBus.Properties">
<method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
<method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
</interface></node>"""

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"RegisteredStatusNotifierItems": dbus.Array([n + p for n, p in items], signature="s"),
                "IsStatusNotifierHostRegistered": True, "ProtocolVersion": dbus.Int32(0)}


def command(source, condition):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    words = line.split()
    if words[:1] == ["activate"] and items:
        name, path = items[-1]
        dbus.Interface(bus.get_object(name, path), ITEM).Activate(int(words[1]), int(words[2]))
        emit({"event": "activated"})
    return True


watcher = Watcher(bus, "/StatusNotifierWatcher")
names = [dbus.service.BusName(WATCHER, bus), dbus.service.BusName("org.kde.StatusNotifierHost-%d" % 1, bus)]
emit({"event": "ready"})
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
loop = GLib.MainLoop()
loop.run()
