"""Referee: the setup window's accessible elements as AT-SPI (pyatspi) reports them.

Prints one JSON line: a list of the elements under the application named by the first argument,
each with its role name, name, description and whether it is sensitive and showing. Prints []
when the application is not there.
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
            elements.append({
                "role": element.getRoleName(),
                "name": element.name,
                "description": element.description,
                "sensitive": state.contains(pyatspi.STATE_SENSITIVE),
                "showing": state.contains(pyatspi.STATE_SHOWING),
            })
            stack.extend(child for child in element if child is not None)
    print(json.dumps(elements))


main()
