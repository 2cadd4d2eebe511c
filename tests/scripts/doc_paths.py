#!/usr/bin/python3
"""Every file or folder of the tree the documents name exists: a path that
starts at one of the tree's top folders (`Sim/session/watch.cpp`,
`Drivers/BoardHAL/Seam/{chip,host}`, `fuzz/planted/*.patch`) and every
relative link target. Build outputs (`build/...`) are not the tree's, and a
path with a placeholder (`xxx`, `NAME`) names a file still to be written."""
import argparse
import pathlib
import re
import sys

TOP = ("Core", "Drivers", "Sim", "Tools", "bench", "cmake", "docs", "examples", "fuzz", "python", "scripts",
       "tests", ".ci")
PATH = re.compile(r"(?<![\w./-])((?:%s)/[\w./*{},+-]*)" % "|".join(re.escape(t) for t in TOP))
LINK = re.compile(r"\]\(([^)#\s]+)")
PLACEHOLDER = re.compile(r"xxx|\bNAME\b")


def documents(root):
    for doc in sorted(root.rglob("*.md")):
        # Build trees and installed packages hold other projects' documents.
        parts = doc.relative_to(root).parts
        if parts[0].startswith(("build", ".")) or "node_modules" in parts:
            continue
        yield doc


def expanded(path):
    """`a/{b,c}/d` as `a/b/d` and `a/c/d`."""
    brace = re.search(r"\{([^{}]*)\}", path)
    if not brace:
        return [path]
    return [p for alt in brace.group(1).split(",")
            for p in expanded(path[:brace.start()] + alt + path[brace.end():])]


def exists(base, path):
    if any(c in path for c in "*?["):
        return any(base.glob(path))
    return (base / path).exists()


def missing(root):
    bad = []
    for doc in documents(root):
        text = doc.read_text(encoding="utf-8")
        found = [(m.start(), m.group(1).rstrip(".,"), root) for m in PATH.finditer(text)]
        found += [(m.start(), m.group(1), doc.parent) for m in LINK.finditer(text) if "://" not in m.group(1)]
        for start, path, base in found:
            if PLACEHOLDER.search(path):
                continue
            for one in expanded(path):
                if not exists(base, one):
                    line = text.count("\n", 0, start) + 1
                    bad.append(f"{doc.relative_to(root)}:{line}: {one} is not in the tree")
    return list(dict.fromkeys(bad))  # a link's target is also a path: once


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--root", required=True, type=pathlib.Path)
    bad = missing(parser.parse_args().root)
    for line in bad:
        print(line)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
