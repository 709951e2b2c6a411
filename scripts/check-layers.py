#!/usr/bin/env python3
"""Checks the include discipline of the runtime's layers (src/<layer>/).

The build already refuses an include that goes up the stack in what it
compiles; this also covers headers nothing compiles yet, and the one rule the
build cannot see: a layer's `detail/` headers are its own (and its tests'),
never included from anywhere else.

Usage: check-layers.py [repository root]; prints each offence, exits 1 on any.
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
src = root / "src"
include_rx = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
deps_rx = re.compile(r"zk_add_layer\(\s*(\w+)([^)]*)\)", re.S)

# Each layer's direct dependencies, from its CMakeLists.txt.
direct = {}
for cml in src.glob("*/CMakeLists.txt"):
    for name, rest in deps_rx.findall(cml.read_text()):
        direct[name] = {d[3:] for d in re.findall(r"\bzk_\w+", rest)}


def beneath(layer, seen=None):
    seen = set() if seen is None else seen
    for dep in direct.get(layer, ()):
        if dep in direct and dep not in seen:
            seen.add(dep)
            beneath(dep, seen)
    return seen


offences = []
for path in sorted(root.rglob("*")):
    if path.suffix not in {".h", ".cpp", ".hpp", ".cc"} or not path.is_file():
        continue
    rel = path.relative_to(root)
    if rel.parts[0] in {"build", ".git"}:
        continue
    home = rel.parts[1] if rel.parts[0] == "src" and len(rel.parts) > 2 else None
    tested = rel.parts[2] if rel.parts[:2] == ("tests", "src") and len(rel.parts) > 3 else None
    for target in include_rx.findall(path.read_text(errors="replace")):
        parts = target.split("/")
        layer = parts[0]
        if layer not in direct or len(parts) < 2:
            continue
        if "detail" in parts[1:-1] and layer not in (home, tested):
            offences.append(f"{rel}: includes {target}, private to src/{layer}/")
        if home in direct and layer != home and layer not in beneath(home):
            offences.append(f"{rel}: includes {target}, but {home} does not stand on {layer}")

for line in offences:
    print(line)
sys.exit(1 if offences else 0)
