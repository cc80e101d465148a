"""GTK3 windows for the focus and cursor tests.

focus   : one window at 100,100 with an entry, a password entry, a multi-line text view, a
          button and a label (accessible names "entry", "password", "notes", "button", "label");
          the entry has focus.
cursors : four 100x100 windows side by side from 0,0 whose cursors are the named theme cursors
          xterm, hand2, left_ptr and sb_h_double_arrow.
Runs until it is killed.
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402


def focus_window():
    window = Gtk.Window(title="morlane-focus-fixture")
    window.move(100, 100)
    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=6)
    entry = Gtk.Entry()
    entry.set_text("hello")
    password = Gtk.Entry()
    password.set_visibility(False)
    password.set_text("secret")
    notes = Gtk.TextView()
    notes.get_buffer().set_text("line one\nline two")
    notes.set_size_request(300, 80)
    button = Gtk.Button(label="Press")
    label = Gtk.Label(label="Plain words")
    for widget, name in ((entry, "entry"), (password, "password"), (notes, "notes"), (button, "button"),
                         (label, "label")):
        widget.get_accessible().set_name(name)
        box.pack_start(widget, False, False, 0)
    window.add(box)
    window.show_all()
    entry.grab_focus()
    return [window]


def cursor_windows():
    windows = []
    for i, name in enumerate(("xterm", "hand2", "left_ptr", "sb_h_double_arrow")):
        window = Gtk.Window(title="morlane-cursor-" + name)
        window.set_decorated(False)
        window.set_default_size(100, 100)
        window.move(i * 100, 0)
        window.show_all()
        window.get_window().set_cursor(Gdk.Cursor.new_from_name(Gdk.Display.get_default(), name))
        windows.append(window)
    return windows


def main():
    windows = focus_window() if sys.argv[1:] == ["focus"] else cursor_windows()

    Gtk.main()
    del windows


main()
