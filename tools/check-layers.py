#!/usr/bin/env python3
"""Fails on any include that runs against the layering of the build's targets.

The production code is built as one library per subsystem, each above the ones it may
use. This check reads every quoted include of Shared/, Client/ and Server/ and reports:

- an include of a file that belongs to a higher layer, or to another subsystem of the
  same layer (a dependency the target does not, and may not, name);
- inside Sync/, an include from an operation or element class of the unit that registers
  its maker: the registration sits above the classes it knows, never below them;
- an include of an operating-system header (sockets, descriptors, folders, the loader,
  poll ...) outside the units whose whole concern is the platform (PLATFORM_UNITS).

A public header belongs to the subsystem whose source file includes it first (its own
implementation, by the project's rule that a .cpp file includes its header first), or to
the one named in PUBLIC_OWNERS below. A public header that nothing implements (an
interface) takes the highest layer of what it includes in turn.

Usage: tools/check-layers.py [source root]. Prints each violation as
"file:line: ..." and ends with status 1 when there is one; with --graph it prints the
subsystems each subsystem includes.
"""

import os
import re
import sys

# Lowest first. A file may include its own subsystem and those of lower layers only.
LAYERS = [
    {"Foundation": ["Shared/Private/Foundation", "Shared/Private/Utils", "Shared/Public/Utils"]},
    {"Transport": ["Shared/Private/Transport"]},
    {"Sync": ["Shared/Private/Sync"]},
    {"Sessions": ["Shared/Private/Sessions"]},
    {"Rooms": ["Shared/Private/Rooms"], "Voice": ["Shared/Private/Voice"], "Profiling": ["Shared/Private/Profiling"]},
    {"ClientContext": ["Shared/Private/ClientContext"]},
    {"ServerCore": ["Server/Core"], "ClientCore": ["Client/Core"]},
    {"ServerHost": ["Server/Host"], "ClientBinding": ["Client/Binding"]},
]

# Public headers whose functions are defined in a file that does not include them first.
PUBLIC_OWNERS = {
    "Shared/Public/Log.h": "Foundation",
}

# The units that may include the operating system's headers, by file or by folder. All
# other production code reaches the system through them.
PLATFORM_UNITS = [
    "Shared/Private/Utils/Platform.cpp",       # plain functions for every subsystem
    "Shared/Public/Utils/Mutex.h",             # the thread wrappers: pthread is their API
    "Shared/Public/Utils/Event.h",
    "Shared/Public/Utils/XThread.h",
    "Shared/Private/Utils/Mutex.cpp",
    "Shared/Private/Utils/Event.cpp",
    "Shared/Private/Utils/XThread.cpp",
    "Shared/Private/Transport/Platform",       # the transport's addresses and ports
    "Shared/Private/Transport/ReliableUdp/SignaledEvent.cpp",  # the transport's wait
    "Server/Host",                             # the server's platform layer
]

# Units still calling the system directly, to move into a platform unit; none now.
PLATFORM_EXCEPTIONS = []

SYSTEM_INCLUDE = re.compile(r'^\s*#\s*include\s*<([^>]+)>')
PLATFORM_HEADER = re.compile(
    r"^(sys/.*|unistd\.h|fcntl\.h|dirent\.h|dlfcn\.h|arpa/.*|netinet/.*|net/.*|ifaddrs\.h|poll\.h|netdb\.h"
    r"|execinfo\.h|pthread\.h)$")

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_SUFFIXES = (".h", ".cpp")


def subsystem_of(path):
    """(name, rank) of the subsystem a path lies in by folder, or None."""
    for rank, layer in enumerate(LAYERS):
        for name, folders in layer.items():
            for folder in folders:
                if path == folder or path.startswith(folder + "/"):
                    return name, rank
    return None


def rank_of(name):
    for rank, layer in enumerate(LAYERS):
        if name in layer:
            return rank
    raise KeyError(name)


def read_includes(root, path):
    result = []
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as source:
        for number, line in enumerate(source, 1):
            match = INCLUDE.match(line)
            if match:
                result.append((number, match.group(1)))
    return result


def resolve(root, includer, name):
    """The path, relative to the root, of the file an include names; None if outside."""
    candidates = [
        os.path.normpath(os.path.join(os.path.dirname(includer), name)),
        os.path.join("Shared", name),
        name,
        os.path.join("Client/Core", name),
    ]
    for candidate in candidates:
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def collect_sources(root):
    sources = []
    for top in ("Shared", "Client", "Server"):
        for folder, _, files in os.walk(os.path.join(root, top)):
            for file in files:
                if file.endswith(SOURCE_SUFFIXES):
                    sources.append(os.path.relpath(os.path.join(folder, file), root))
    return sorted(sources)


def public_owners(root, sources, includes):
    """Subsystem of each public header: by its implementation, else by what it includes."""
    owners = dict(PUBLIC_OWNERS)
    for path in sources:
        if not path.endswith(".cpp") or subsystem_of(path) is None or not includes[path]:
            continue
        first = resolve(root, path, includes[path][0][1])
        if first and first.startswith(("Shared/Public/", "Client/Core/Public/")) and subsystem_of(first) is None:
            owners.setdefault(first, subsystem_of(path)[0])

    # Interfaces: the highest owner among what they reach, found by a walk to a fixed point
    # (an owner only ever moves up, so the walk ends).
    interfaces = [p for p in sources if p.startswith("Shared/Public/") and subsystem_of(p) is None and p not in owners]
    changed = True
    while changed:
        changed = False
        for header in interfaces:
            best = owners.get(header)
            for _, name in includes[header]:
                target = resolve(root, header, name)
                owner = owner_of(target, owners) if target else None
                if owner and (best is None or rank_of(owner) > rank_of(best)):
                    best = owner
            if best != owners.get(header):
                owners[header] = best
                changed = True
    return owners


def owner_of(path, owners):
    found = subsystem_of(path)
    if found:
        return found[0]
    return owners.get(path)


def registration_violations(root, sources, includes):
    """Sync files that include the header of a unit registering their makers."""
    violations = []
    maker = re.compile(r"RegisterMaker\s*\([^;]*\b(?:OpMakerT|ElementMakerT|ElementMakerWithOwnerT)\s*<")
    for path in sources:
        if not path.startswith("Shared/Private/Sync/") or not path.endswith(".cpp"):
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as source:
            if not maker.search(source.read()):
                continue
        header = path[: -len(".cpp")] + ".h"
        # The classes it registers: every Sync header it includes besides its own.
        registered = set()
        for _, name in includes[path]:
            target = resolve(root, path, name)
            if target and target.startswith("Shared/Private/Sync/") and target != header:
                stem = target[: -len(".h")]
                registered.update({stem + ".h", stem + ".cpp"})
        for other in sorted(registered):
            if other not in includes:
                continue
            for number, name in includes[other]:
                if resolve(root, other, name) == header:
                    violations.append(
                        "%s:%d: includes %s, the unit that registers its maker (%s)" % (other, number, header, path))
    return violations


def in_units(path, units):
    return any(path == unit or path.startswith(unit + "/") for unit in units)


def platform_violations(root, sources):
    """Operating-system headers included outside the platform units."""
    violations = []
    for path in sources:
        if in_units(path, PLATFORM_UNITS + PLATFORM_EXCEPTIONS):
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as source:
            for number, line in enumerate(source, 1):
                match = SYSTEM_INCLUDE.match(line)
                if match and PLATFORM_HEADER.match(match.group(1)):
                    violations.append("%s:%d: includes <%s> outside a platform unit" % (path, number, match.group(1)))
    return violations


def main(argv):
    show_graph = "--graph" in argv
    args = [a for a in argv[1:] if a != "--graph"]
    root = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    sources = collect_sources(root)
    includes = {path: read_includes(root, path) for path in sources}
    owners = public_owners(root, sources, includes)

    violations = []
    graph = {}
    checked = 0
    for path in sources:
        owner = owner_of(path, owners)
        if owner is None:
            continue
        for number, name in includes[path]:
            target = resolve(root, path, name)
            target_owner = owner_of(target, owners) if target else None
            if target_owner is None or target_owner == owner:
                continue
            checked += 1
            graph.setdefault(owner, set()).add(target_owner)
            if rank_of(target_owner) > rank_of(owner):
                violations.append("%s:%d: %s includes %s of the higher layer %s" % (path, number, owner, name, target_owner))
            elif rank_of(target_owner) == rank_of(owner):
                violations.append("%s:%d: %s includes %s of %s, beside it in the same layer" % (
                    path, number, owner, name, target_owner))
    violations += registration_violations(root, sources, includes)
    violations += platform_violations(root, sources)

    if show_graph:
        for rank, layer in enumerate(LAYERS):
            for name in layer:
                print("%s -> %s" % (name, ", ".join(sorted(graph.get(name, [])), ) or "(nothing)"))
    for violation in violations:
        print(violation)
    print("layer check: %d files, %d includes across subsystems, %d violations" % (len(sources), checked, len(violations)))
    return 1 if violations else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
