"""Referee: a combo box of an application as AT-SPI (pyatspi) reports it, found by its role inside
the group named like the second argument (the heading of that group carries the same name and is
no combo box), never by where it is on the screen.

Prints one JSON line for the first combo box under the first element named like the second
argument (of the application named by the first) that holds one: its extents [x, y, w, h] on the
screen, the entry it shows now (on this desktop a combo box's accessible name is its current
text), the extents of its list while that is open (else null) and its entries (the list items
below it), each with its name, whether it is on show and
selected, and its extents. Prints null when there is no such combo box.
"""
import json
import os
import sys

import pyatspi

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../Support"))
from atspi_walk import walk  # noqa: E402


def extents(element):
    try:
        return list(element.queryComponent().getExtents(pyatspi.DESKTOP_COORDS))
    except NotImplementedError:
        return [0, 0, 0, 0]


def descendants(element):
    stack = [child for child in element if child is not None]
    while stack:
        found = stack.pop(0)
        yield found
        stack.extend(child for child in found if child is not None)


def entries(box):
    out = []
    for element in descendants(box):
        if element.getRole() in (pyatspi.ROLE_LIST_ITEM, pyatspi.ROLE_MENU_ITEM):
            state = element.getState()
            out.append({
                "name": element.name,
                "showing": state.contains(pyatspi.STATE_SHOWING),
                "selected": state.contains(pyatspi.STATE_SELECTED),
                "extents": extents(element),
            })
    return out


def open_list(box):
    """The extents of the combo box's list while it is open on the screen, else None (a closed
    list keeps its items, placed as if at the screen's corner)."""
    for element in descendants(box):
        if element.getRole() == pyatspi.ROLE_LIST:
            where = extents(element)
            shown = element.getState().contains(pyatspi.STATE_SHOWING)
            return where if shown and where[2] > 0 and where[3] > 0 else None
    return None


def main():
    wanted, name = sys.argv[1], sys.argv[2]
    for element, _ in walk(wanted):
        if element.name != name:
            continue
        for box in descendants(element):
            if box.getRole() == pyatspi.ROLE_COMBO_BOX:
                print(json.dumps({"extents": extents(box), "shown": box.name, "list": open_list(box),
                                  "entries": entries(box)}))
                return
    print("null")


main()
