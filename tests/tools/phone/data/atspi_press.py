"""Referee: presses a button of an application through AT-SPI (pyatspi), wherever it is on the
screen: the first enabled element named exactly like the second argument, under the application
named by the first, gets its first action (a shown one before a hidden one, such as a row that is
on its way out). Prints "pressed", or "missing" when there is none."""
import sys

import pyatspi


def main():
    wanted, name = sys.argv[1], sys.argv[2]
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is None or app.name != wanted:
            continue
        stack = [child for child in app if child is not None]
        hidden = []
        while stack:
            element = stack.pop(0)
            if element.name == name and element.getState().contains(pyatspi.STATE_ENABLED):
                try:
                    action = element.queryAction()
                except NotImplementedError:
                    action = None
                if action is not None and action.nActions > 0:
                    if not element.getState().contains(pyatspi.STATE_SHOWING):
                        hidden.append(action)
                        continue
                    action.doAction(0)
                    print("pressed")
                    return
            stack.extend(child for child in element if child is not None)
        if hidden:
            hidden[0].doAction(0)
            print("pressed")
            return
    print("missing")


main()
