"""The accessible elements under an application, as AT-SPI (pyatspi) reports them: shared by the
tests' accessibility referees."""
import pyatspi


def _name(app):
    """The application's name; None for one that no longer answers (gone, or ended without
    leaving the registry yet), which would otherwise end the whole walk."""
    try:
        return app.name
    except Exception:  # GLib.Error from the bus: no such peer, no reply
        return None


def walk(wanted):
    """Every element under each application named `wanted`, breadth first, with its depth below
    the application (0 for its windows)."""
    for app in pyatspi.Registry.getDesktop(0):
        if app is None or _name(app) != wanted:
            continue
        stack = [(child, 0) for child in app if child is not None]
        while stack:
            element, depth = stack.pop(0)
            yield element, depth
            stack.extend((child, depth + 1) for child in element if child is not None)
