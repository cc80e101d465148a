"""A GTK3 window holding one text entry, for input tests.

Prints "ready X Y WIDTH HEIGHT" (the entry's frame on the screen) once it is shown; on the
line "quit" on standard input it prints "entry <JSON string>" with the entry's text and exits.
"""
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

GLib.set_prgname("morlane-entry-fixture")
window = Gtk.Window(title="morlane entry fixture")
window.set_default_size(400, 80)
window.move(200, 300)
entry = Gtk.Entry()
window.add(entry)


def report_ready():
    gdk_window = entry.get_window()
    origin = gdk_window.get_origin()
    allocation = entry.get_allocation()
    print(f"ready {origin.x + allocation.x} {origin.y + allocation.y} {allocation.width} {allocation.height}", flush=True)
    return False


def on_stdin(source, condition):
    line = sys.stdin.readline()
    if not line or line.strip() == "quit":
        print("entry " + json.dumps(entry.get_text()), flush=True)
        Gtk.main_quit()
        return False
    return True


window.connect("map-event", lambda *a: GLib.timeout_add(100, report_ready) and False)
window.connect("destroy", Gtk.main_quit)
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_stdin)
window.show_all()
entry.grab_focus()
Gtk.main()
