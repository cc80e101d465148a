"""A full-screen GTK3 window filled by one button whose label counts its clicks ("clicks N").

Stands below the couch panel: a click on the panel must reach it.
"""
import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402


def main():
    window = Gtk.Window(title="Couch below")
    button = Gtk.Button(label="clicks 0")
    count = [0]

    def clicked(_):
        count[0] += 1
        button.set_label("clicks %d" % count[0])

    button.connect("clicked", clicked)
    window.add(button)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    window.fullscreen()
    Gtk.main()


main()
