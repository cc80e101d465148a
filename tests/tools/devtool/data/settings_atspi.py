"""Referee: the accessible elements of an application's windows as AT-SPI (pyatspi) reports them.

Prints one JSON line: a list of the elements under the application named by the first argument,
each with its role name, name, whether it is sensitive, showing and checked, and its position on
the screen (x, y). Prints [] when the application is not there.
"""
import json
import sys

import pyatspi


def main():
    wanted = sys.argv[1]
    desktop = pyatspi.Registry.getDesktop(0)
    elements = []
    for app in desktop:
        if app is None or app.name != wanted:
            continue
        stack = [child for child in app if child is not None]
        while stack:
            element = stack.pop(0)
            state = element.getState()
            try:
                x, y = element.queryComponent().getPosition(pyatspi.DESKTOP_COORDS)
            except NotImplementedError:
                x, y = -1, -1
            elements.append({
                "role": element.getRoleName(),
                "name": element.name,
                "sensitive": state.contains(pyatspi.STATE_SENSITIVE),
                "showing": state.contains(pyatspi.STATE_SHOWING),
                "checked": state.contains(pyatspi.STATE_CHECKED),
                "x": x,
                "y": y,
            })
            stack.extend(child for child in element if child is not None)
    print(json.dumps(elements))


main()
