#!/usr/bin/python3
"""Listens to a running program's accessibility events over AT-SPI, as a
screen reader does, and reports which of the given texts it was told.

    listen_accessible_events.py PID SECONDS TEXT...

Registers for the events a reader speaks from (an object added, a text
changed), reads the tree of the program with process id PID until it reaches
the web page (the web engine tells nothing of a page nobody has read), then
prints the line "listening". From then on, every event of the program or of a process it
started that carries a TEXT (the added object's name or text, or the
inserted text) counts as that TEXT heard. Ends when every TEXT was heard or
SECONDS have passed, and prints one JSON object: "heard" and "missing" (the
texts), "events" (what came, the latest last) and "error" when the program
never showed up.
"""

import json
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

from read_accessible_tree import MAX_NODES, application, text_of  # noqa: E402

EVENTS = ("object:children-changed", "object:text-changed")
# What the report keeps of the events: the latest ones.
KEPT_EVENTS = 60
def holds_page(root):
    # Whether the tree reaches into the web page (the web engine's process
    # joins the tree a while after the window is there).
    Atspi.Accessible.clear_cache(root)
    seen = 0
    stack = [root]
    while stack and seen < MAX_NODES:
        node = stack.pop()
        seen += 1
        try:
            if node.get_role() == Atspi.Role.DOCUMENT_WEB:
                return True
            children = [node.get_child_at_index(i) for i in range(node.get_child_count())]
        except GLib.Error:
            continue  # a node gone while it was read
        stack.extend(c for c in children if c is not None)
    return False


def parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return int(stat.read().rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        return 0


def told(event):
    # What a reader would say of the event: the added object's name and
    # text, or the inserted text.
    data = event.any_data
    if isinstance(data, Atspi.Accessible):
        try:
            return " ".join(t for t in (data.get_name() or "", text_of(data)) if t)
        except GLib.Error:
            return ""
    return data if isinstance(data, str) else ""


def main():
    pid = int(sys.argv[1])
    seconds = float(sys.argv[2])
    wanted = sys.argv[3:]
    Atspi.init()
    events = []
    missing = list(wanted)
    ours = {pid: True}

    def from_program(event):
        try:
            source = event.source.get_process_id()
        except GLib.Error:
            return False
        if source not in ours:
            ours[source] = parent_of(source) == pid
        return ours[source]

    def on_event(event):
        if not from_program(event):
            return
        text = told(event)
        events.append({"type": event.type, "told": text})
        del events[:-KEPT_EVENTS]
        # One event is heard once for each text: the same words twice need
        # two events.
        for t in set(missing):
            if t.casefold() in text.casefold():
                missing.remove(t)
        if not missing:
            Atspi.event_quit()

    listener = Atspi.EventListener.new(on_event)
    for name in EVENTS:
        listener.register(name)
    deadline = time.monotonic() + seconds
    app = application(pid)
    while (app is None or not holds_page(app)) and time.monotonic() < deadline:
        time.sleep(0.2)
        app = application(pid)
    if app is not None:
        print("listening", flush=True)
        GLib.timeout_add(max(0, int((deadline - time.monotonic()) * 1000)), Atspi.event_quit)
        Atspi.event_main()
    out = {"heard": [t for t in wanted if t not in missing], "missing": missing, "events": events}
    if app is None:
        out["error"] = "the program is not on the accessibility bus"
    print(json.dumps(out), flush=True)


if __name__ == "__main__":
    main()
