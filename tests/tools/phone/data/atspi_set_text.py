"""Referee: types into a text field of an application through AT-SPI (pyatspi): the first
editable element named exactly like the second argument, under the application named by the
first, gets the third argument as its whole text. Prints "set", or "missing" when there is none."""
import os
import sys

import pyatspi

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../Support"))
from atspi_walk import walk  # noqa: E402


def main():
    wanted, name, text = sys.argv[1], sys.argv[2], sys.argv[3]
    for element, _ in walk(wanted):
        state = element.getState()
        if element.name != name or not state.contains(pyatspi.STATE_EDITABLE):
            continue
        try:
            editable = element.queryEditableText()
        except NotImplementedError:
            continue
        if editable.setTextContents(text):
            print("set")
            return
    print("missing")


main()
