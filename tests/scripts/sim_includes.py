#!/usr/bin/python3
"""Models and the outside world meet only through Sim/ports: a model's file
that includes a world header, or a world file that includes a model's, fails.
bxCAN's transceiver side is not yet behind a port and is listed apart."""
import argparse
import pathlib
import posixpath
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
# Known crossings still to move behind a port, with the one include each has.
PENDING = {("models/bxcan.h", "world/can_bus.h"), ("models/bxcan.cpp", "world/wiring.h")}


def side_of(include, rel):
    """The folder of Sim an include of file `rel` (from Sim) names, resolved
    as the compiler would: beside the includer first, then from Sim."""
    beside = posixpath.normpath(posixpath.join(posixpath.dirname(rel), include))
    path = beside if not include.startswith("../") and "/" not in include else None
    if path is None:
        path = beside if include.startswith("../") else posixpath.normpath(include)
    return path.split("/", 1)[0]


def crossings(sim):
    bad = []
    for own, other in (("models", "world"), ("world", "models")):
        for f in sorted((sim / own).rglob("*")):
            if f.suffix not in (".h", ".cpp", ".inc"):
                continue
            rel = f"{own}/{f.relative_to(sim / own).as_posix()}"
            for inc in INCLUDE.findall(f.read_text(errors="replace")):
                if side_of(inc, rel) == other and (rel, inc) not in PENDING:
                    bad.append(f"{rel}: includes {inc}")
    return bad


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    args = ap.parse_args()
    bad = crossings(pathlib.Path(args.root) / "Sim")
    for b in bad:
        print(b)
    if bad:
        print("models and world meet through Sim/ports only", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
