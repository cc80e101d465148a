"""Referee: the screen extents [x, y, w, h] of the named elements of every application, as AT-SPI
(through pyatspi) reports them. Prints one JSON object, name -> extents (names not found absent).

Usage: atspi_extents.py NAME...
"""
import json
import sys

import pyatspi

wanted = set(sys.argv[1:])
found = {}
desktop = pyatspi.Registry.getDesktop(0)
stack = [app for app in desktop if app is not None]
while stack and len(found) < len(wanted):
    element = stack.pop(0)
    if element.name in wanted and element.name not in found:
        try:
            e = element.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            found[element.name] = [e.x, e.y, e.width, e.height]
        except NotImplementedError:
            pass
    stack.extend(child for child in element if child is not None)
print(json.dumps(found))
