#!/usr/bin/env python3
"""Checks the DEPS of the libraries against the symbols of their archives.

Usage: check-deps.py BUILD_DIR/library-deps.txt

The file (written by cmake/Halvorn.cmake) names every library, its archive and
the targets its DEPS list, and the other targets those reach with their files.
For each library the check reads, with nm, the symbols its objects use and do
not define themselves, and fails when

  - one of them is defined in a library or system library of the graph that
    its DEPS do not bring (a call that goes up, or a missing edge), or
  - an entry of DEPS could be removed with every such symbol still found
    through the others (a redundant edge: removing any entry must break the
    link).

Symbols the graph does not define (the C and C++ runtimes, the sanitizers)
are left to the toolchain. Exit code 77 when an archive is not built.
"""

import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

DEFINED_LOCAL_TYPES = set("abdgrstv")  # local symbols satisfy nothing outside their object


def read_graph(path):
    nodes = {}
    with open(path) as graph:
        for line in graph:
            line = line.rstrip("\n")
            if not line:
                continue
            kind, name, files, deps = (line.split("\t") + ["", "", "", ""])[:4]
            nodes[name] = {
                "kind": kind,
                "files": [f for f in files.split(",") if f],
                "deps": [d for d in deps.split(",") if d],
            }
    return nodes


def symbols(path, dynamic):
    """(provides, defined, undefined) global symbol names of an archive or shared object.

    An archive provides every global it defines, weak ones too: GCC emits a
    class's vtable and type info as weak objects, even beside its key function.
    A shared object provides its strong symbols only: the system's C++
    libraries export weak instances of the standard templates (std::string and
    the like), which say nothing about where a call of ours goes."""
    args = ["nm", "-P", "--no-sort"]
    if dynamic:
        args += ["-D"]
    out = subprocess.run(args + [path], check=True, capture_output=True, text=True, errors="replace").stdout
    strong, defined, undefined = set(), set(), set()
    for line in out.splitlines():
        fields = line.split()
        # Archive members' headers ("lib.a[obj.o]:") have a single field.
        if len(fields) < 2:
            continue
        # A shared object's symbols carry their version ("name@@VERSION").
        name, kind = fields[0].split("@", 1)[0], fields[1]
        if kind == "U":
            undefined.add(name)
        elif kind in ("w", "v"):
            continue  # a weak reference may stay unresolved
        elif kind not in DEFINED_LOCAL_TYPES:
            defined.add(name)
            if not dynamic or kind not in ("W", "V", "u"):
                strong.add(name)
    return strong, defined, undefined


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    nodes = read_graph(sys.argv[1])
    libraries = sorted(n for n, node in nodes.items() if node["kind"] == "library" and node["files"])

    missing = [f for n in libraries for f in nodes[n]["files"] if not _exists(f)]
    if missing:
        print("not built, nothing checked: " + ", ".join(missing))
        return 77

    files = sorted({f for node in nodes.values() for f in node["files"] if _exists(f)})
    with ThreadPoolExecutor(max_workers=8) as pool:
        table = dict(zip(files, pool.map(lambda f: symbols(f, not f.endswith(".a")), files)))

    defines = {}
    for name, node in nodes.items():
        defined = set()
        for f in node["files"]:
            if f in table:
                defined |= table[f][0]
        defines[name] = defined

    closures = {}

    def closure(name, seen=()):
        if name in closures:
            return closures[name]
        if name in seen:
            raise SystemExit("DEPS form a cycle through " + " -> ".join(seen + (name,)))
        result = {name}
        for dep in nodes.get(name, {"deps": []})["deps"]:
            result |= closure(dep, seen + (name,))
        closures[name] = result
        return result

    def provided(names):
        result = set()
        for name in names:
            for reached in closure(name):
                result |= defines.get(reached, set())
        return result

    every_defined = set()
    for defined in defines.values():
        every_defined |= defined

    failures = []
    for name in libraries:
        node = nodes[name]
        own_defined, own_undefined = set(), set()
        for f in node["files"]:
            own_defined |= table[f][1]
            own_undefined |= table[f][2]
        # What the library takes from the graph; the rest is the toolchain's.
        needed = (own_undefined - own_defined) & every_defined
        if "__ubsan_vptr_type_cache" in own_undefined:
            # UBSan's vptr check names the type info of every polymorphic
            # class whose members the code calls, also the inline reads of an
            # upper class's state that the layers allow: not a call.
            needed = {symbol for symbol in needed if not symbol.startswith("_ZTI")}
        reached = provided(node["deps"])
        unreached = {}
        for symbol in sorted(needed - reached):
            owners = sorted(n for n, d in defines.items() if symbol in d and nodes[n]["kind"] == "library")
            owners = owners or sorted(n for n, d in defines.items() if symbol in d)
            unreached.setdefault(", ".join(owners), []).append(symbol)
        for owners, missed in sorted(unreached.items()):
            examples = ", ".join(missed[:3]) + (", ..." if len(missed) > 3 else "")
            failures.append(
                f"{name} uses {len(missed)} symbol(s) of {owners}, which its DEPS do not bring: {examples}")
        for dep in node["deps"]:
            if not _checkable(nodes, dep):
                continue
            others = provided(d for d in node["deps"] if d != dep)
            if needed & reached <= others:
                failures.append(f"{name}: DEPS entry {dep} can go, nothing it uses comes only through it")
    for line in failures:
        print(line)
    if failures:
        print(f"{len(failures)} dependency fault(s) in {len(libraries)} libraries")
        return 1
    print(f"DEPS of {len(libraries)} libraries checked: each entry needed, every symbol reached")
    return 0


def _exists(path):
    try:
        with open(path, "rb"):
            return True
    except OSError:
        return False


def _checkable(nodes, name):
    """A target whose closure has files; others (-pthread) cannot be judged by symbols."""
    seen, todo = set(), [name]
    while todo:
        current = todo.pop()
        if current in seen or current not in nodes:
            continue
        seen.add(current)
        if nodes[current]["files"]:
            return True
        todo.extend(nodes[current]["deps"])
    return False


if __name__ == "__main__":
    sys.exit(main())
