#!/usr/bin/env python3
"""Checks that every include of the sources follows the layers.

The layers are the folders of src/, each one library declared in
src/CMakeLists.txt by a line `talmer_layer(NAME NEEDS lower... EXTERNAL ...)`.
A file of src/NAME/ may include files of its own folder and of the folders
NAME needs, directly or through another. Files directly in src/ and in tools/
are the programs: they may include any layer. A folder of src/ that no line
declares fails, and so does an #include "..." that names no file of the
repository (it is looked up beside the including file, then under src/) or a
file outside the layers.

Usage: layers_check.py [ROOT]   (ROOT: the repository, by default the one
this script is in). Prints one line per finding; exits 0 when there is none,
1 when there are findings, 2 when the layers cannot be read.
"""

import os
import re
import sys

DECLARATIONS = "src/CMakeLists.txt"
CHECKED = ("src", "tools")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
LAYER = re.compile(r"^\s*talmer_layer\(([^)]*)\)", re.M)
TOP = None  # the programs' place: above every layer


class LayersError(Exception):
    pass


def read_layers(root):
    """{layer: set of the layers it may include, itself among them}."""
    try:
        with open(os.path.join(root, DECLARATIONS), encoding="utf-8") as f:
            text = f.read()
    except OSError as e:
        raise LayersError(f"cannot read {DECLARATIONS}: {e.strerror}")
    needs = {}
    for m in LAYER.finditer(text):
        words = m.group(1).split()
        if not words:
            raise LayersError(f"{DECLARATIONS}: a talmer_layer() line names no layer")
        name, rest = words[0], words[1:]
        if name in needs:
            raise LayersError(f"{DECLARATIONS}: layer {name} is declared twice")
        listed = rest[rest.index("NEEDS") + 1:] if "NEEDS" in rest else []
        needs[name] = [w for w in listed[:listed.index("EXTERNAL")] if w] if "EXTERNAL" in listed else listed
    for name, lower in needs.items():
        for other in lower:
            if other not in needs:
                raise LayersError(f"{DECLARATIONS}: layer {name} needs {other}, which is not declared")

    def reach(name, seen):
        for other in needs[name]:
            if other not in seen:
                seen.add(other)
                reach(other, seen)
        return seen

    return {name: reach(name, {name}) for name in needs}


def layer_of(path):
    """The folder of src/ a path is in; TOP for a program; "" outside the layers."""
    parts = path.split("/")
    if parts[0] == "tools" or (parts[0] == "src" and len(parts) == 2):
        return TOP
    if parts[0] == "src" and len(parts) == 3:
        return parts[1]
    return ""


def source_files(root):
    for top in CHECKED:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                yield os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")


def resolve(root, includer, target):
    for base in (os.path.dirname(includer), "src"):
        candidate = os.path.normpath(os.path.join(base, target)).replace(os.sep, "/")
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def check(root):
    """The files looked at and the findings, one text each."""
    layers = read_layers(root)
    findings = []
    files = list(source_files(root))
    for path in files:
        layer = layer_of(path)
        if layer not in layers and layer is not TOP:
            findings.append(f"{path}: in no layer: declare its folder in {DECLARATIONS}")
            continue
        try:
            with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                lines = f.readlines()
        except OSError as e:
            findings.append(f"{path}: cannot be read: {e.strerror}")
            continue
        for number, line in enumerate(lines, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = resolve(root, path, m.group(1))
            if target is None:
                findings.append(f'{path}:{number}: includes "{m.group(1)}", which is no file here')
                continue
            included = layer_of(target)
            if included not in layers:
                what = "a program" if included is TOP else "in no layer"
                findings.append(f'{path}:{number}: includes "{m.group(1)}", which is {what}')
            elif layer is not TOP and included not in layers[layer]:
                findings.append(f'{path}:{number}: includes "{m.group(1)}": layer {layer} may not '
                                f"include layer {included}, which it does not need")
    return files, findings


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    try:
        files, findings = check(root)
    except LayersError as e:
        print(f"layers_check: {e}", file=sys.stderr)
        return 2
    for finding in findings:
        print(finding)
    if findings:
        print(f"layers_check: {len(findings)} finding(s) in {len(files)} files")
        return 1
    print(f"layers_check: {len(files)} files, every include stays in its layer or goes to one it needs")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
