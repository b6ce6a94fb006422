#!/usr/bin/python3
"""Reads a running program's accessible tree over AT-SPI, as a screen reader
does, and reports which of the given texts it holds.

    read_accessible_tree.py PID SECONDS TEXT...

Reads the tree of the program with process id PID again and again until every
TEXT is the name or the whole text of a node, or SECONDS have passed. A TEXT
of the form "[ROLE] BEGINNING" asks for a node of that role whose name or text
begins with BEGINNING ("[list item] Song · DONE"); "[ROLE n of m] BEGINNING"
also for its place in its set, as the node's attributes give it.
Prints one JSON object: "found" and "missing" (the texts), "nodes" (what the
last read saw: role, name, text and place of each node) and "error" when the
program never showed up.
"""

import json
import re
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

# A page holds a few hundred nodes; a runaway tree must not hang the reader.
MAX_NODES = 20000


def application(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except gi.repository.GLib.Error:
            continue
    return None


def text_of(node):
    # A node gone while it is read has no text.
    try:
        text = node.get_text_iface()
        count = text.get_character_count() if text is not None else 0
        return text.get_text(0, count) if count > 0 else ""
    except gi.repository.GLib.Error:
        return ""


def place_of(node):
    # Only a place the node's attributes give: "posinset" of "setsize".
    attributes = node.get_attributes() or {}
    if "posinset" in attributes and "setsize" in attributes:
        return f"{attributes['posinset']} of {attributes['setsize']}"
    return ""


def read_tree(root):
    nodes = []
    stack = [root]
    while stack and len(nodes) < MAX_NODES:
        node = stack.pop()
        try:
            nodes.append(
                {
                    "role": node.get_role_name(),
                    "name": node.get_name() or "",
                    "text": text_of(node),
                    "place": place_of(node),
                }
            )
            count = node.get_child_count()
            children = [node.get_child_at_index(i) for i in range(count)]
        except gi.repository.GLib.Error:
            # A node gone while it was read: the next round reads afresh.
            continue
        stack.extend(reversed([c for c in children if c is not None]))
    return nodes


ROLE_QUERY = re.compile(r"\[([a-z ]+?)(?: (\d+ of \d+))?\] (.+)")


def reachable(text, nodes):
    # As a screen reader reads it: a box's text as a whole, in any case (the
    # tree gives text as the page's style transforms it).
    query = ROLE_QUERY.fullmatch(text)
    if query is None:
        wanted = text.strip().casefold()
        return any(wanted in (n["name"].strip().casefold(), n["text"].strip().casefold()) for n in nodes)
    role, place, beginning = query.group(1), query.group(2), query.group(3).casefold()
    return any(
        n["role"] == role
        and (place is None or n["place"] == place)
        and (n["name"].casefold().startswith(beginning) or n["text"].casefold().startswith(beginning))
        for n in nodes
    )


def main():
    pid = int(sys.argv[1])
    deadline = time.monotonic() + float(sys.argv[2])
    wanted = sys.argv[3:]
    Atspi.init()
    nodes = []
    app = None
    while True:
        app = application(pid)
        if app is not None:
            Atspi.Accessible.clear_cache(app)
            nodes = read_tree(app)
        missing = [t for t in wanted if not reachable(t, nodes)]
        if (app is not None and not missing) or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    out = {"found": [t for t in wanted if t not in missing], "missing": missing, "nodes": nodes}
    if app is None:
        out["error"] = "the program is not on the accessibility bus"
    print(json.dumps(out))


if __name__ == "__main__":
    main()
