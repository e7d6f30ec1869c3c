#!/usr/bin/python3
# Walks the accessible tree of the application named on the command line over the AT-SPI bus, lists
# its push buttons with their names and presses each through its first action, as a screen reader
# would. Prints "button NAME" per button found and "pressed NAME" per press; exits 1 when the
# application does not appear within 20 seconds.
import sys
import time

import pyatspi

name = sys.argv[1]
deadline = time.time() + 20
app = None
while app is None and time.time() < deadline:
    desktop = pyatspi.Registry.getDesktop(0)
    for candidate in desktop:
        if candidate is not None and candidate.name == name:
            app = candidate
    if app is None:
        time.sleep(0.2)
if app is None:
    print("no application " + name, flush=True)
    sys.exit(1)


def walk(node, depth=0):
    if node is None or depth > 30:
        return
    if node.getRoleName() == "push button":
        print("button " + node.name, flush=True)
        action = node.queryAction()
        if action.nActions > 0:
            action.doAction(0)
            print("pressed " + node.name, flush=True)
    for child in node:
        walk(child, depth + 1)


for window in app:
    walk(window)
