"""Referee: the accessibility tree of the kit gallery window as AT-SPI (pyatspi) reports it.

Prints one JSON line: a list of the elements under the application named by the first
argument, each with its role name, name, description, depth, child count, whether it is checked
and enabled, and its extents [x, y, w, h] on the screen. Prints [] when the application is not there.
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
        stack = [(child, 0) for child in app if child is not None]
        while stack:
            element, depth = stack.pop(0)
            state = element.getState()
            try:
                x, y, w, h = element.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            except NotImplementedError:
                x, y, w, h = 0, 0, 0, 0
            elements.append({
                "role": element.getRoleName(),
                "name": element.name,
                "description": element.description,
                "depth": depth,
                "children": element.childCount,
                "checked": state.contains(pyatspi.STATE_CHECKED),
                "enabled": state.contains(pyatspi.STATE_ENABLED),
                "extents": [x, y, w, h],
            })
            stack.extend((child, depth + 1) for child in element if child is not None)
    print(json.dumps(elements))


main()
