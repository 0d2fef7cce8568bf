#!/usr/bin/env python3
"""Checks that every library source below lib/src is listed in a sources.cmake, and every listed one exists.

The libraries build from the lists in the sources.cmake files (one per source folder), not from a glob, so a
deleted file fails the build at once; this check catches the other half: a new source that no list names
would silently not be compiled. A source belongs to the list of its nearest folder that has one.
Usage: check_sources.py [--root DIR]   (exit status 1 and one line per problem when it fails)
"""
import argparse
import os
import re
import sys

LIST = "sources.cmake"
ENTRY = re.compile(r"^\s+([^\s#()]+\.(?:cpp|c))\s*$", re.M)


def check(root):
    src = os.path.join(root, "lib", "src")
    problems = []
    listed = {}  # folder -> set of relative paths
    for folder, _, files in os.walk(src):
        if LIST in files:
            with open(os.path.join(folder, LIST), encoding="utf-8") as f:
                names = ENTRY.findall(f.read())
            listed[folder] = set(names)
            for name in names:
                if not os.path.isfile(os.path.join(folder, name)):
                    problems.append("%s: lists %s, which does not exist" %
                                    (os.path.relpath(os.path.join(folder, LIST), root), name))
    for folder, _, files in os.walk(src):
        for name in files:
            if not name.endswith((".cpp", ".c")):
                continue
            path = os.path.join(folder, name)
            owner = folder
            while owner not in listed and owner != src and owner.startswith(src):
                owner = os.path.dirname(owner)
            rel = os.path.relpath(path, owner)
            if owner not in listed or rel not in listed[owner]:
                where = os.path.relpath(os.path.join(owner, LIST), root) if owner in listed else "no sources.cmake"
                problems.append("%s: not listed (%s)" % (os.path.relpath(path, root), where))
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    args = parser.parse_args()
    problems = check(os.path.abspath(args.root))
    for p in problems:
        print(p)
    if problems:
        print("%d source list problem(s)" % len(problems))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
