"""Referee: the setup window's accessible elements as AT-SPI (pyatspi) reports them.

Prints one JSON line: a list of the elements under the application named by the first argument,
each with its role name, name, description and whether it is sensitive and showing. Prints []
when the application is not there.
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
        elements.append({
            "role": element.getRoleName(),
            "name": element.name,
            "description": element.description,
            "sensitive": state.contains(pyatspi.STATE_SENSITIVE),
            "showing": state.contains(pyatspi.STATE_SHOWING),
        })
    print(json.dumps(elements))


main()
