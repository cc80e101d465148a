"""Referee: the accessible elements of an application's windows as AT-SPI (pyatspi) reports them.

Prints one JSON line: a list of the elements under the application named by the first argument,
each with its role name, name, whether it is sensitive, showing and checked, and its position on
the screen (x, y). Prints [] when the application is not there.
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
    for element, _ in walk(wanted):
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
    print(json.dumps(elements))


main()
