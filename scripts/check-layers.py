#!/usr/bin/env python3
"""Checks the include discipline of the runtime's layers (src/<layer>/).

The build already refuses an include that goes up the stack in what it
compiles; this also covers headers nothing compiles yet, and the one rule the
build cannot see: a layer's `detail/` headers are its own (and its tests'),
never included from anywhere else.

It also checks that what differs between kinds of card is decided in the
device layer alone: outside src/device/ (every other layer and the Python
module), code names no device or hardware ("bellmir-ra", "tarsa", ...), no
catalogue type or hardware version of a chip (DevType::BellmirRA,
HardwareVersion::TarsaRB), no driver family (DeviceFamily, its values, or a
`family` read off a device's configuration), and searches no device or
hardware name for a part of it; it asks device/device_capabilities.h
instead. Comments are not code, nor is the text of a string for the family.

And the components beneath the runtime (qcommon/, hwdep/, kpx/, kestrel/)
include nothing of the runtime's public interface (include/quenlark/): the
runtime maps its exported types onto theirs, never the other way round.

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


# --- The components beneath the runtime do not reach up into its interface. -

BENEATH_RUNTIME = ("qcommon", "hwdep", "kpx", "kestrel")
any_include_rx = re.compile(r'^\s*#\s*include\s*[<"](quenlark/[^">]+)[">]', re.M)
for component in BENEATH_RUNTIME:
    for path in sorted((root / component).rglob("*")):
        if path.suffix not in {".h", ".cpp", ".hpp", ".cc"} or not path.is_file():
            continue
        for target in any_include_rx.findall(path.read_text(errors="replace")):
            offences.append(f"{path.relative_to(root)}: includes {target}, the runtime's public interface, "
                            f"from beneath the runtime")


# --- Device and hardware names stay in the device layer. ---------------------

name_literal_rx = re.compile(r"^(tarsa|bellmir)(-[a-z0-9]+)*$", re.I)
chip_enum_rx = re.compile(
    r"\b(DevType::\w+|HardwareVersion::(K302M|Tarsa\w+|Bellmir\w+))")
name_search_rx = re.compile(
    r"\b(deviceName|hardwareName|chipName|getHardwareName|getDeviceName)\b\s*(\(\s*\))?\s*"
    r"(\.|->)\s*(starts_with|ends_with|find|rfind|contains|compare|substr)\b")
# The driver family: the enum in any use (its values, a parameter, `using
# enum`), and a family read off a configuration (`config().family ==`, a
# switch on `c.family`, `acc->family()`).
family_enum_rx = re.compile(r"\bDeviceFamily\b(\s*::\s*\w+)?")
family_read_rx = re.compile(r"(\.|->)\s*family\b(\s*\(\s*\))?")
token_rx = re.compile(
    r'(?P<string>"(?:\\.|[^"\\\n])*")'
    r"|(?P<char>(?<![0-9A-Za-z_])'(?:\\.|[^'\\\n])*')"
    r"|(?P<line>//[^\n]*)"
    r"|(?P<block>/\*.*?\*/)",
    re.S)


def blank(text):
    """The text with the same line breaks and nothing else."""
    return re.sub(r"[^\n]", " ", text)


def code_of(text):
    """The source without its comments; string literals stay."""
    return token_rx.sub(lambda m: m.group(0) if m.group("string") or m.group("char") else blank(m.group(0)), text)


def without_strings(code):
    """The code (comments already blanked) with its literals blanked too."""
    return token_rx.sub(lambda m: blank(m.group(0)), code)


def squeezed(text):
    """The text without its white space, as an offence quotes it."""
    return re.sub(r"\s+", "", text)


def name_offences(rel, text):
    code = code_of(text)
    found = []
    for m in token_rx.finditer(code):
        if m.group("string") and name_literal_rx.match(m.group("string")[1:-1]):
            found.append((m.start(), f"names the device or hardware {m.group('string')}"))
    for m in chip_enum_rx.finditer(code):
        found.append((m.start(), f"names the chip {m.group(1)}"))
    for m in name_search_rx.finditer(code):
        found.append((m.start(), f"searches a name with {m.group(4)}"))
    bare = without_strings(code)
    for m in family_enum_rx.finditer(bare):
        found.append((m.start(), "names the driver family " + squeezed(m.group(0))))
    for m in family_read_rx.finditer(bare):
        found.append((m.start(), "reads a driver family with " + squeezed(m.group(0))))
    return [f"{rel}:{code.count(chr(10), 0, at) + 1}: {what} outside src/device/; "
            "ask device/device_capabilities.h" for at, what in sorted(found)]


for path in sorted(list((root / "src").rglob("*")) + list((root / "python").rglob("*"))):
    if path.suffix not in {".h", ".cpp", ".hpp", ".cc"} or not path.is_file():
        continue
    rel = path.relative_to(root)
    if rel.parts[:2] == ("src", "device"):
        continue
    offences += name_offences(rel, path.read_text(errors="replace"))

for line in offences:
    print(line)
sys.exit(1 if offences else 0)
