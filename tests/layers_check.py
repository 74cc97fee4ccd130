#!/usr/bin/env python3
"""Checks that no source file includes a file of a higher layer.

The layers and the rule that places a file in one are in src/layers.txt: a
file belongs to the first line with a pattern that matches its path. Every file
under src/ and tools/ must belong to a layer, so a new file fails this check
until it is placed. An #include "..." is looked up beside the including file,
then under src/; one that names no file of the repository fails too.

Usage: layers_check.py [ROOT]   (ROOT: the repository, by default the one
this script is in). Prints one line per finding; exits 0 when there is none,
1 when there are findings, 2 when the table cannot be read.
"""

import fnmatch
import os
import re
import sys

TABLE = "src/layers.txt"
CHECKED = ("src", "tools")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


class TableError(Exception):
    pass


def read_table(root):
    """[(layer, rank, [patterns])] in table order; rank 0 is the bottom."""
    path = os.path.join(root, TABLE)
    try:
        with open(path, encoding="utf-8") as f:
            rows = [line.split() for line in f if line.strip() and not line.lstrip().startswith("#")]
    except OSError as e:
        raise TableError(f"cannot read {TABLE}: {e.strerror}")
    if any(len(row) < 2 for row in rows):
        raise TableError(f"{TABLE}: every line needs a layer name and at least one pattern")
    names = [row[0] for row in rows]
    if len(set(names)) != len(names):
        raise TableError(f"{TABLE}: a layer is named twice")
    return [(row[0], len(rows) - 1 - i, row[1:]) for i, row in enumerate(rows)]


def matches(path, pattern):
    # fnmatch's "*" crosses "/"; a pattern matches within its own folder only.
    return path.count("/") == pattern.count("/") and fnmatch.fnmatchcase(path, pattern)


def layer_of(path, table):
    for name, rank, patterns in table:
        if any(matches(path, p) for p in patterns):
            return name, rank
    return None


def source_files(root):
    for top in CHECKED:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                path = os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")
                if path != TABLE:
                    yield path


def resolve(root, includer, target):
    for base in (os.path.dirname(includer), "src"):
        candidate = os.path.normpath(os.path.join(base, target)).replace(os.sep, "/")
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def check(root):
    """The findings, one text each."""
    table = read_table(root)
    findings = []
    files = list(source_files(root))
    for path in files:
        placed = layer_of(path, table)
        if placed is None:
            findings.append(f"{path}: in no layer: add it to {TABLE}")
            continue
        layer, rank = placed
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
            included = layer_of(target, table)
            if included is None:
                findings.append(f'{path}:{number}: includes "{m.group(1)}", which is in no layer')
            elif included[1] > rank:
                findings.append(
                    f'{path}:{number}: includes "{m.group(1)}": layer {layer} may not '
                    f"include layer {included[0]}, which is above it")
    return files, findings


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    try:
        files, findings = check(root)
    except TableError as e:
        print(f"layers_check: {e}", file=sys.stderr)
        return 2
    for finding in findings:
        print(finding)
    if findings:
        print(f"layers_check: {len(findings)} finding(s) in {len(files)} files")
        return 1
    print(f"layers_check: {len(files)} files, every include goes down or stays in its layer")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
