"""Referee: the application's accessible elements as AT-SPI (pyatspi) reports them.

    browser_atspi.py APP            prints one JSON line: every element under the application
                                    named APP, with its role, name, description, text (for elements with a
                                    text), whether it is showing and checked, and its extents
    browser_atspi.py APP press NAME [N]
                                    performs the first action of the Nth (default first, -1 last)
                                    showing element named NAME; prints true or false
    browser_atspi.py APP focus NAME [N]
                                    gives the keyboard focus to that element; prints true or false
    browser_atspi.py APP choose NAME ITEM
                                    selects the item named ITEM in the showing combo box whose
                                    current item is NAME; prints true or false
"""
import json
import os
import sys

import pyatspi

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../Support"))
from atspi_walk import walk  # noqa: E402


def elements(wanted):
    return (element for element, _ in walk(wanted))


def describe(element):
    state = element.getState()
    try:
        x, y, w, h = element.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    except NotImplementedError:
        x, y, w, h = 0, 0, 0, 0
    try:
        text_interface = element.queryText()
        text = text_interface.getText(0, -1)
    except NotImplementedError:
        text = None
    return {
        "role": element.getRoleName(),
        "name": element.name,
        "description": element.description,
        "text": text,
        "showing": state.contains(pyatspi.STATE_SHOWING),
        "checked": state.contains(pyatspi.STATE_CHECKED),
        "enabled": state.contains(pyatspi.STATE_ENABLED),
        "extents": [x, y, w, h],
    }


def main():
    wanted = sys.argv[1]
    if len(sys.argv) >= 4 and sys.argv[2] == "press":
        found = [e for e in elements(wanted)
                 if e.name == sys.argv[3] and e.getState().contains(pyatspi.STATE_SHOWING)]
        index = int(sys.argv[4]) if len(sys.argv) >= 5 else 0
        try:
            action = found[index].queryAction()
            print(json.dumps(action.nActions > 0 and bool(action.doAction(0))))
        except (IndexError, NotImplementedError):
            print("false")
        return
    if len(sys.argv) >= 4 and sys.argv[2] == "focus":
        found = [e for e in elements(wanted)
                 if e.name == sys.argv[3] and e.getState().contains(pyatspi.STATE_SHOWING)]
        index = int(sys.argv[4]) if len(sys.argv) >= 5 else 0
        try:
            print(json.dumps(bool(found[index].queryComponent().grabFocus())))
        except (IndexError, NotImplementedError):
            print("false")
        return
    if len(sys.argv) >= 5 and sys.argv[2] == "choose":
        for element in elements(wanted):
            if element.getRoleName() != "combo box" or element.name != sys.argv[3]:
                continue
            for child in element:
                if child is None or child.getRoleName() != "list":
                    continue
                for i, item in enumerate(child):
                    if item is not None and item.name == sys.argv[4]:
                        print(json.dumps(bool(child.querySelection().selectChild(i))))
                        return
        print("false")
        return
    print(json.dumps([describe(e) for e in elements(wanted)]))


main()
