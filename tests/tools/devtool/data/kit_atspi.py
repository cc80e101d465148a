"""Referee: the accessibility tree of the kit gallery window as AT-SPI (pyatspi) reports it.

Prints one JSON line: a list of the elements under the application named by the first
argument, each with its role name, name, description, depth, child count, whether it is checked
and enabled, and its extents [x, y, w, h] on the screen. Prints [] when the application is not there.
"""
import json
import os
import sys

import pyatspi

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../Support"))
from atspi_walk import walk  # noqa: E402


def main():
    wanted = sys.argv[1]
    elements = []
    for element, depth in walk(wanted):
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
    print(json.dumps(elements))


main()
