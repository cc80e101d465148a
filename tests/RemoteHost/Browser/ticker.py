"""A small GTK3 window whose colour changes every 30 ms, so the screen capture always has new
frames (an idle screen is sent only as sparse repeats). Prints "ready" once drawn; ends on
SIGTERM or when its input closes.
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

window = Gtk.Window(title="morlane ticker")
window.set_default_size(160, 120)
window.move(int(sys.argv[1]) if len(sys.argv) > 1 else 1000, 80)
area = Gtk.DrawingArea()
window.add(area)
step = [0]


def draw(widget, cr):
    shade = (step[0] % 50) / 50.0
    cr.set_source_rgb(shade, 1.0 - shade, 0.5)
    cr.paint()
    return False


def tick():
    step[0] += 1
    area.queue_draw()
    return True


def drawn(*_):
    print("ready", flush=True)
    window.disconnect(handler)


area.connect("draw", draw)
handler = window.connect("map-event", drawn)
window.connect("destroy", Gtk.main_quit)
GLib.timeout_add(30, tick)
GLib.io_add_watch(sys.stdin, GLib.IO_HUP | GLib.IO_ERR, lambda *_: Gtk.main_quit())
window.show_all()
Gtk.main()
