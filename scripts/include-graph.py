#!/usr/bin/env python3
"""The include graph of src/ by module, checked against the layers of the program.

A module is a folder of src/ (components/ and platform/ hold one per folder inside them:
components/main_window, platform/linux) or a file at its top (logger, resource_path). Each
module belongs to a layer, from the bottom up:

  core      the sonvik_core library: every folder that is neither of the next three
  platform  platform/linux, the Linux side of the interfaces in platform/
  ui        the folders that SONVIK_UI_DIRS in src/CMakeLists.txt names, but app
  app       the composition root, which wires the program together
  program   a main.cpp of its own, and the gallery

The rules:
  - only the files that install the platform's implementations (COMPOSITION_ROOT below)
    include platform/linux/;
  - a module includes no module of a layer above its own;
  - no two modules include each other, however far round.

  python3 scripts/include-graph.py          checks, and lists every include that breaks a rule
  python3 scripts/include-graph.py --graph  also prints the module graph, by layer
  python3 scripts/include-graph.py --dot    prints the module graph for Graphviz instead

Exits 1 when a rule is broken. Python 3 standard library only.
"""

import argparse
import collections
import re
import sys
from pathlib import Path

SRC = Path(__file__).resolve().parent.parent / "src"
# The files that may include platform/linux/ outside it: they choose the implementations.
COMPOSITION_ROOT = {"main.cpp", "app/app.cpp"}
LAYERS = ["core", "platform", "ui", "app", "program"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def ui_dirs():
    text = (SRC / "CMakeLists.txt").read_text(encoding="utf-8")
    found = re.search(r"set\(SONVIK_UI_DIRS([^)]*)\)", text)
    if not found:
        sys.exit("include-graph: SONVIK_UI_DIRS not found in src/CMakeLists.txt")
    return set(found.group(1).split())


def module_of(path):
    parts = path.split("/")
    if len(parts) == 1:
        return parts[0].rsplit(".", 1)[0]
    if parts[0] in ("components", "platform") and len(parts) > 2:
        return parts[0] + "/" + parts[1]
    return parts[0]


def layer_of(path, ui):
    top = path.split("/")[0]
    if path.endswith("main.cpp") or top == "gallery":
        return "program"
    if path.startswith("platform/linux/"):
        return "platform"
    if top == "app":
        return "app"
    if top in ui:
        return "ui"
    return "core"


def includes():
    """(file, line, included file) for every include of a file of src/, paths within src/."""
    for file in sorted(SRC.rglob("*")):
        if file.suffix not in (".h", ".cpp") or not file.is_file():
            continue
        source = file.relative_to(SRC).as_posix()
        for number, line in enumerate(file.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            for base in (SRC, file.parent):
                target = (base / match.group(1)).resolve()
                if target.is_file() and SRC in target.parents:
                    yield source, number, target.relative_to(SRC).as_posix()
                    break


def circles(edges):
    """The strongly connected parts of more than one module (Tarjan's algorithm)."""
    graph = collections.defaultdict(set)
    for a, b in edges:
        graph[a].add(b)
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            part = set()
            while True:
                w = stack.pop()
                on_stack.discard(w)
                part.add(w)
                if w == v:
                    break
            if len(part) > 1:
                found.append(part)

    sys.setrecursionlimit(10000)
    for v in sorted(graph):
        if v not in index:
            visit(v)
    return found


def shortest_cycles(part, edges):
    """For each module of a circle, the shortest way round through it; each way once."""
    found = []
    for start in sorted(part):
        previous = {}
        queue = collections.deque([start])
        while queue and start not in previous:
            v = queue.popleft()
            for a, b in sorted(edges):
                if a == v and b in part and b not in previous:
                    previous[b] = v
                    queue.append(b)
        cycle = [start]
        while previous[cycle[-1]] != start:
            cycle.append(previous[cycle[-1]])
        cycle.reverse()
        cycle = [start] + cycle[:-1]
        first = cycle.index(min(cycle))
        cycle = cycle[first:] + cycle[:first]
        if cycle not in found:
            found.append(cycle)
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--graph", action="store_true", help="print the module graph by layer")
    parser.add_argument("--dot", action="store_true", help="print the module graph for Graphviz")
    args = parser.parse_args()

    ui = ui_dirs()
    layers = {}
    edges = collections.defaultdict(list)  # (module, module) -> ["file:line", ...]
    problems = []
    for source, line, target in includes():
        where = f"{source}:{line}: includes {target}"
        a, b = module_of(source), module_of(target)
        layers.setdefault(a, layer_of(source, ui))
        layers.setdefault(b, layer_of(target, ui))
        if a == b:
            continue
        edges[(a, b)].append(where)
        if target.startswith("platform/linux/") and source not in COMPOSITION_ROOT:
            problems.append(f"{where}  (only {', '.join(sorted(COMPOSITION_ROOT))} may)")
        below, above = layer_of(source, ui), layer_of(target, ui)
        if LAYERS.index(above) > LAYERS.index(below):
            problems.append(f"{where}  ({below} module {a} reaches up to {above} module {b})")
    for part in circles(edges):
        for cycle in shortest_cycles(part, edges):
            problems.append("modules in a circle: " + " -> ".join(cycle + [cycle[0]]))
            for a, b in zip(cycle, cycle[1:] + cycle[:1]):
                problems.append("  " + edges[(a, b)][0])

    if args.dot:
        print("digraph sonvik {\n  rankdir=BT;")
        for layer in LAYERS:
            names = sorted(m for m, l in layers.items() if l == layer)
            print(f'  subgraph "cluster_{layer}" {{ label="{layer}"; ' +
                  " ".join(f'"{m}";' for m in names) + " }")
        for a, b in sorted(edges):
            print(f'  "{a}" -> "{b}";')
        print("}")
    elif args.graph:
        for layer in reversed(LAYERS):
            print(f"[{layer}]")
            for module in sorted(m for m, l in layers.items() if l == layer):
                used = sorted(b for a, b in edges if a == module)
                print(f"  {module} -> {', '.join(used) if used else '-'}")

    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print(f"include-graph: {sum(1 for p in problems if not p.startswith('  '))} "
              "rule(s) broken", file=sys.stderr)
        return 1
    if not args.dot:
        print(f"include-graph: {len(layers)} modules, {len(edges)} module includes; "
              "the layers hold and there is no circle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
