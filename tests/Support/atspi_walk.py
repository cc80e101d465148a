"""The accessible elements under an application, as AT-SPI (pyatspi) reports them: shared by the
tests' accessibility referees."""
import pyatspi


def walk(wanted):
    """Every element under each application named `wanted`, breadth first, with its depth below
    the application (0 for its windows)."""
    for app in pyatspi.Registry.getDesktop(0):
        if app is None or app.name != wanted:
            continue
        stack = [(child, 0) for child in app if child is not None]
        while stack:
            element, depth = stack.pop(0)
            yield element, depth
            stack.extend((child, depth + 1) for child in element if child is not None)
