"""Runs the GTK entry fixture under a private accessibility bus and reads its text back
through AT-SPI. Run inside a private D-Bus session (dbus-run-session).

Forwards the fixture's "ready ..." line; on the line "read" prints "atspi <JSON string>"
(the entry's text as the accessibility tree gives it, or null when it could not be read),
then stops the fixture and forwards its own "entry <JSON string>" line.
"""
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def session_call(*args):
    return subprocess.run(["dbus-send", "--session", "--print-reply", *args], capture_output=True, text=True)


def start_accessibility_bus():
    launcher = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        reply = session_call("--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.Bus")
        if "boolean true" in reply.stdout:
            break
        time.sleep(0.05)
    session_call("--dest=org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties.Set",
                 "string:org.a11y.Status", "string:IsEnabled", "variant:boolean:true")
    return launcher


def find_entry(node, depth=0):
    import pyatspi
    if node is None or depth > 12:
        return None
    try:
        if node.getRole() in (pyatspi.ROLE_ENTRY, pyatspi.ROLE_TEXT, pyatspi.ROLE_PASSWORD_TEXT):
            return node
        for i in range(node.childCount):
            found = find_entry(node.getChildAtIndex(i), depth + 1)
            if found is not None:
                return found
    except Exception:
        return None
    return None


def read_entry():
    try:
        import pyatspi
    except Exception:
        return None
    deadline = time.time() + 8
    last = None
    while time.time() < deadline:
        try:
            desktop = pyatspi.Registry.getDesktop(0)
            for i in range(desktop.childCount):
                app = desktop.getChildAtIndex(i)
                if app is not None and app.name == "morlane-entry-fixture":
                    entry = find_entry(app)
                    if entry is not None:
                        text = entry.queryText().getText(0, -1)
                        if text and text == last:
                            return text
                        last = text
        except Exception:
            pass
        time.sleep(0.2)
    return last


def main():
    env = dict(os.environ)
    env.pop("NO_AT_BRIDGE", None)
    env.pop("GTK_MODULES", None)
    launcher = start_accessibility_bus()
    fixture = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "gtk_entry.py")], env=env,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        print(fixture.stdout.readline().strip(), flush=True)
        for line in sys.stdin:
            if line.strip() == "read":
                break
        print("atspi " + json.dumps(read_entry()), flush=True)
        fixture.stdin.write("quit\n")
        fixture.stdin.flush()
        print(fixture.stdout.readline().strip(), flush=True)
        fixture.wait(timeout=10)
    finally:
        if fixture.poll() is None:
            fixture.kill()
        launcher.terminate()


main()
