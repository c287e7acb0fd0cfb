"""The include rules of the source tree, checked from the files themselves.

Rooms are ranked: a file may include headers of its own room and of rooms
ranked strictly lower, never of a higher or sibling room, so the layers stay
one-way. Within the platform's Linux folder each service is a room of its
own that may include the platform's interfaces and other services, as long as
the services' graph has no cycle. Only the composition root (app/main.cpp)
may name the Linux implementations from a subsystem, and no subsystem names a
toolkit, bus, sound or windowing library. No header includes itself back
through a chain of others.
"""

import os
import re
import sys

# Lower number, lower layer.
RANKS = {
    "platform": 0,
    "platform/linux": 1,
    "audio": 2,
    "music": 2,
    "preferences": 2,
    "server": 2,
    "panel": 2,
    "presentation": 3,
    "settings": 3,
    "bridge": 4,
    "app": 5,
}
COMPOSITION_ROOTS = {"Velmora/app/main.cpp"}
SYSTEM_LIBRARIES = re.compile(
    r"^(gtk|gdk|gio|glib|gobject|webkit2?|X11|xcb|pulse|atspi|at-spi|fftw|cairo|wayland|libayatana|turbojpeg|gtk-layer-shell)"
)
QUOTED = re.compile(r'^\s*#\s*include\s+"(Velmora/[^"]+)"', re.M)
ANGLED = re.compile(r"^\s*#\s*include\s+<([^>]+)>", re.M)


def room_of(path):
    """The room of a path below Velmora/ ("platform/linux/desktop", "music")."""
    parts = path.split("/")[1:]
    if parts[0] == "platform" and len(parts) > 2 and parts[1] == "linux":
        return "platform/linux/" + parts[2] if len(parts) > 3 else "platform/linux"
    return parts[0]


def rank_of(room):
    if room.startswith("platform/linux"):
        return RANKS["platform/linux"]
    return RANKS.get(room)


def sources(root):
    for folder, _, files in os.walk(os.path.join(root, "Velmora")):
        for name in files:
            if name.endswith((".h", ".cpp")):
                full = os.path.join(folder, name)
                yield os.path.relpath(full, root).replace(os.sep, "/"), full


def find_cycle(graph):
    """One cycle of `graph` as a list of nodes, or None."""
    state = {}
    stack = []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for target in sorted(graph.get(node, ())):
            if state.get(target) == 1:
                return stack[stack.index(target):] + [target]
            if target not in state:
                found = visit(target)
                if found:
                    return found
        stack.pop()
        state[node] = 2
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def violations(root):
    problems = []
    files = {}
    services = {}
    for relative, full in sources(root):
        with open(full, encoding="utf-8") as handle:
            text = handle.read()
        files[relative] = set(QUOTED.findall(text))
        source_room = room_of(relative)
        source_rank = rank_of(source_room)
        if source_rank is None:
            problems.append(f"{relative}: the room '{source_room}' has no rank")
            continue
        for included in files[relative]:
            if not os.path.exists(os.path.join(root, included)):
                problems.append(f"{relative}: includes {included}, which does not exist")
                continue
            target_room = room_of(included)
            target_rank = rank_of(target_room)
            if target_room == source_room or target_rank is None:
                continue
            if source_room.startswith("platform/linux") and target_room.startswith("platform/linux"):
                services.setdefault(source_room, set()).add(target_room)
                continue
            if target_room.startswith("platform/linux") and source_rank > RANKS["platform/linux"]:
                if relative not in COMPOSITION_ROOTS:
                    problems.append(f"{relative}: includes the Linux implementation {included}")
                continue
            if target_rank >= source_rank:
                problems.append(f"{relative}: {source_room} includes {included} of {target_room}, not a lower layer")
        if not source_room.startswith("platform/linux") and relative not in COMPOSITION_ROOTS:
            for library in ANGLED.findall(text):
                if SYSTEM_LIBRARIES.match(library):
                    problems.append(f"{relative}: includes the system library header <{library}>")
    cycle = find_cycle(services)
    if cycle:
        problems.append("the Linux services include each other in a circle: " + " -> ".join(cycle))
    cycle = find_cycle({name: {t for t in targets if t in files} for name, targets in files.items()})
    if cycle:
        problems.append("an include cycle: " + " -> ".join(cycle))
    return problems


if __name__ == "__main__":
    found = violations(sys.argv[1] if len(sys.argv) > 1 else ".")
    for problem in found:
        print(problem)
    sys.exit(1 if found else 0)
