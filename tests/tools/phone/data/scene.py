"""A still GTK3 scene for session tests: colour bands, gradients and large text on the left,
a scrollable list on the right.

Prints "ready X Y WIDTH HEIGHT" (the list's frame on the screen) once the window is drawn. On
the line "scroll" it prints "scroll <value>" (the list's vertical position); on "quit" it exits.
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

GLib.set_prgname("morlane-scene-fixture")
Gtk.Settings.get_default().set_property("gtk-cursor-blink", False)
Gtk.Settings.get_default().set_property("gtk-enable-animations", False)

window = Gtk.Window(title="morlane scene")
window.set_default_size(1400, 800)
window.set_resizable(False)
window.move(120, 90)
box = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL)
window.add(box)

COLOURS = [(0.85, 0.1, 0.1), (0.1, 0.7, 0.2), (0.1, 0.3, 0.85), (0.95, 0.8, 0.1), (0.6, 0.2, 0.7), (0.1, 0.75, 0.75)]


def draw(widget, cr):
    width = widget.get_allocated_width()
    height = widget.get_allocated_height()
    band = width / len(COLOURS)
    for i, (r, g, b) in enumerate(COLOURS):
        cr.set_source_rgb(r, g, b)
        cr.rectangle(i * band, 0, band + 1, height / 3)
        cr.fill()
    steps = 32
    for i in range(steps):
        level = i / (steps - 1)
        cr.set_source_rgb(level, level, 1 - level)
        cr.rectangle(i * width / steps, height / 3, width / steps + 1, height / 3)
        cr.fill()
    cr.set_source_rgb(1, 1, 1)
    cr.rectangle(0, 2 * height / 3, width, height / 3)
    cr.fill()
    cr.set_source_rgb(0, 0, 0)
    cr.select_font_face("DejaVu Sans")
    cr.set_font_size(64)
    cr.move_to(30, 2 * height / 3 + 110)
    cr.show_text("Morlane 0123456789")
    return False


area = Gtk.DrawingArea()
area.set_size_request(1000, 800)
area.connect("draw", draw)
box.pack_start(area, False, False, 0)

scroller = Gtk.ScrolledWindow()
scroller.set_size_request(400, 800)
scroller.set_policy(Gtk.PolicyType.NEVER, Gtk.PolicyType.AUTOMATIC)
listing = Gtk.ListBox()
for i in range(400):
    listing.add(Gtk.Label(label=f"row {i}"))
scroller.add(listing)
box.pack_start(scroller, True, True, 0)


def report_ready():
    origin = window.get_window().get_origin()
    x, y = scroller.translate_coordinates(window, 0, 0)
    allocation = scroller.get_allocation()
    print(f"ready {origin.x + x} {origin.y + y} {allocation.width} {allocation.height}", flush=True)
    return False


def on_stdin(source, condition):
    line = sys.stdin.readline()
    if not line or line.strip() == "quit":
        Gtk.main_quit()
        return False
    if line.strip() == "scroll":
        print(f"scroll {scroller.get_vadjustment().get_value()}", flush=True)
    return True


window.connect("map-event", lambda *a: GLib.timeout_add(300, report_ready) and False)
window.connect("destroy", Gtk.main_quit)
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_stdin)
window.show_all()
Gtk.main()
