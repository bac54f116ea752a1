#!/usr/bin/env python3
"""Prints which folder of src/ includes which, and fails when a file includes
a file of a layer above its own.

Each folder of src/ is one layer; LAYERS lists them bottom to top. A file may
include files of its own layer and of the layers below it only."""
import re
import sys
from collections import Counter
from pathlib import Path

LAYERS = ["base", "binding", "model", "kernels", "hooks", "tick", "output", "sessions", "python"]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def includes(src):
    """(including file, line, included folder or None) of every quoted
    include; a name is looked up beside the file first, then under src/."""
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".hpp", ".cpp") or not path.is_file():
            continue
        text = path.read_text()
        for m in INCLUDE.finditer(text):
            target = (path.parent / m.group(1)).resolve()
            if not target.is_file():
                target = (src / m.group(1)).resolve()
            line = text.count("\n", 0, m.start()) + 1
            inside = target.is_relative_to(src) and len(target.relative_to(src).parts) > 1
            yield path.relative_to(src), line, target.relative_to(src).parts[0] if inside else None


def main(root):
    src = (root / "src").resolve()
    rank = {name: i for i, name in enumerate(LAYERS)}
    graph = Counter()
    problems = []
    for path, line, to in includes(src):
        here = path.parts[0]
        if to is None:
            problems.append(f"src/{path}:{line}: includes a file outside the folders of src/")
            continue
        unplaced = [f for f in (here, to) if f not in rank]
        for folder in unplaced:
            problems.append(f"src/{path}:{line}: folder {folder!r} has no place in LAYERS")
        if here == to or unplaced:
            continue
        graph[here, to] += 1
        if rank[to] > rank[here]:
            problems.append(f"src/{path}:{line}: {here} includes {to}, a layer above it")
    print("Includes by folder, top layer first (number of includes):")
    for here in reversed(LAYERS):
        arrows = [f"{to} {graph[here, to]}" + (" (UP)" if rank[to] > rank[here] else "")
                  for to in reversed(LAYERS) if graph[here, to]]
        print(f"  {here:9} -> {', '.join(arrows) if arrows else '(nothing)'}")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(Path(__file__).resolve().parent.parent))
