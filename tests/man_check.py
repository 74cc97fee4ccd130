#!/usr/bin/env python3
"""Checks that every manual page under docs/man formats cleanly.

Each page (a file named like talmerd.8) is run through `groff -man -ww -z`:
every warning on, no output. Anything groff writes to standard error, or a
non-zero exit, is a finding: a macro it does not know, a bad escape, a line
that cannot be broken.

Usage: man_check.py SOURCE_DIR. Prints each failing page with groff's
message; exits 0 when every page is clean, 1 when a page is not (or there is
no page at all), 2 when groff cannot be run.
"""

import os
import re
import subprocess
import sys

PAGES = os.path.join("docs", "man")
PAGE_NAME = re.compile(r"^[\w.-]+\.[1-9]$")


def pages(source_dir):
    folder = os.path.join(source_dir, PAGES)
    try:
        names = os.listdir(folder)
    except OSError:
        return []
    return sorted(os.path.join(folder, n) for n in names if PAGE_NAME.match(n))


def main(argv):
    if len(argv) != 2:
        print("usage: man_check.py SOURCE_DIR", file=sys.stderr)
        return 2
    found = pages(argv[1])
    if not found:
        print(f"no manual pages under {os.path.join(argv[1], PAGES)}")
        return 1
    failed = 0
    for page in found:
        try:
            done = subprocess.run(["groff", "-man", "-ww", "-z", page],
                                  capture_output=True, text=True, timeout=60)
        except (OSError, subprocess.TimeoutExpired) as e:
            print(f"cannot run groff: {e}", file=sys.stderr)
            return 2
        if done.stderr or done.returncode != 0:
            failed += 1
            print(f"{os.path.relpath(page, argv[1])}: groff exited with {done.returncode}")
            print(done.stderr.rstrip())
    print(f"{len(found)} manual pages, {failed} with findings")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
