"""Referee: what AT-SPI (through pyatspi) reports of the focused element of the active window.

Prints one JSON line: role (number), states (the two state words as one 64-bit number),
extents [x, y, w, h] on the screen, and, for text, the caret point by the rule "left edge of the
caret's character, else right edge of the character before, at mid height" (null when none).
Prints {} when nothing is focused.
"""
import json

import pyatspi


def focused():
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is None:
            continue
        for window in app:
            if window is None or not window.getState().contains(pyatspi.STATE_ACTIVE):
                continue
            stack = [window]
            while stack:
                element = stack.pop(0)
                if element is not window and element.getState().contains(pyatspi.STATE_FOCUSED):
                    return element
                stack.extend(child for child in element if child is not None)
    return None


def caret(element):
    try:
        text = element.queryText()
    except NotImplementedError:
        return None
    offset = text.caretOffset
    x, y, w, h = text.getCharacterExtents(offset, pyatspi.DESKTOP_COORDS)
    if h > 0:
        return [x, y + h / 2]
    if offset > 0:
        x, y, w, h = text.getCharacterExtents(offset - 1, pyatspi.DESKTOP_COORDS)
        if h > 0:
            return [x + w, y + h / 2]
    return None


element = focused()
if element is None:
    print("{}")
else:
    states = 0
    for state in element.getState().getStates():
        states |= 1 << int(state)
    extents = element.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    print(json.dumps({
        "name": element.name,
        "role": int(element.getRole()),
        "states": states,
        "extents": [extents.x, extents.y, extents.width, extents.height],
        "caret": caret(element),
    }))
