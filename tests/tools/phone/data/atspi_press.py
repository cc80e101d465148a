"""Referee: presses a button of an application through AT-SPI (pyatspi), wherever it is on the
screen: the first enabled element named exactly like the second argument, under the application
named by the first, gets its first action. With a third argument "shown", only an element on show
counts (not one of a row on its way out). Prints "pressed", or "missing" when there is none."""
import os
import sys

import pyatspi

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../Support"))
from atspi_walk import walk  # noqa: E402


def main():
    wanted, name = sys.argv[1], sys.argv[2]
    shown = len(sys.argv) > 3 and sys.argv[3] == "shown"
    for element, _ in walk(wanted):
        state = element.getState()
        if element.name == name and state.contains(pyatspi.STATE_ENABLED) and (
                not shown or state.contains(pyatspi.STATE_SHOWING)):
            try:
                action = element.queryAction()
            except NotImplementedError:
                action = None
            if action is not None and action.nActions > 0:
                action.doAction(0)
                print("pressed")
                return
    print("missing")


main()
