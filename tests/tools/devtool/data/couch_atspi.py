"""Referee: what AT-SPI (pyatspi) shows of the couch panel and the window below it.

  couch_atspi.py names           one JSON line: the names of every accessible element
  couch_atspi.py listen SECONDS  one JSON line: the events that arrived in that time, each with
                                 its type, its source's name and its application's name
"""
import json
import sys
import threading

import pyatspi


def names():
    out = []
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is None:
            continue
        stack = [app]
        while stack:
            element = stack.pop()
            try:
                if element.name:
                    out.append(element.name)
                stack.extend(child for child in element if child is not None)
            except Exception:  # an element that went away meanwhile
                continue
    print(json.dumps(out, ensure_ascii=False))


def listen(seconds):
    seen = []

    def record(event):
        try:
            app = event.host_application.name if event.host_application else ""
        except Exception:
            app = ""
        try:
            source = event.source.name if event.source else ""
        except Exception:
            source = ""
        seen.append({"type": event.type, "source": source, "app": app})

    kinds = ["object", "window", "focus"]
    for kind in kinds:
        pyatspi.Registry.registerEventListener(record, kind)
    print(json.dumps({"listening": True}), flush=True)
    threading.Timer(seconds, pyatspi.Registry.stop).start()
    pyatspi.Registry.start()
    print(json.dumps(seen, ensure_ascii=False), flush=True)


if sys.argv[1] == "names":
    names()
else:
    listen(float(sys.argv[2]))
