#!/usr/bin/env python3
"""Checks that the libraries keep to their layers.

Every quoted #include below lib/, app/, tests/ and bench/ is resolved to the module that owns the header.
The check fails when
  - a file outside a module includes one of the module's internal headers (a header below lib/src that
    is not published, or any *_internal.h), or
  - a library includes the headers of a library above it:
    core < db < image, mtp, camera < mtpdevice < cameratransport < cameraserver < app.

A module's own tests count as the module: they may reach its internals. So may the benchmarks, which
measure what the tests check, often below the published interface (a module's internal step on its own).
Usage: check_layers.py [--root DIR | --self-test]   (exit status 1 and one line per violation when it fails)
"""
import argparse
import os
import re
import sys

# The vendor extensions sit on the device layer, each in lib/src/mtp/<vendor> with its public header
# qx/mtp/mtp<vendor>.h.
VENDORS = ["canon", "fujifilm", "nikon", "sony", "umc", "sigma"]

# name: (rank, source folders, test folders)
MODULES = {
    "core": (0, ["lib/src/core"], ["tests/core"]),
    "db": (1, ["lib/src/db", "lib/src/schema"], ["tests/db"]),
    "image": (2, ["lib/src/image"], ["tests/image"]),
    "mtp": (2, ["lib/src/mtp"], ["tests/mtp"]),
    "camera": (2, ["lib/src/camera"], ["tests/camera"]),
    "mtpdevice": (3, ["lib/src/mtp/device", "lib/src/mtp/generic"] + ["lib/src/mtp/" + v for v in VENDORS],
                  ["tests/mtpdevice", "tests/ptpresponder"]),
    "cameratransport": (4, ["lib/src/cameratransport"], ["tests/cameratransport"]),
    "cameraserver": (5, ["lib/src/cameraserver"], ["tests/cameraserver"]),
    "app": (6, ["lib/src/app", "lib/src/grid", "lib/src/barcode", "app"], ["tests/app", "tests/grid", "tests/program"]),
}

# Public headers under lib/include/qx/<folder>/ and the module they belong to; the PTP device layer
# publishes its headers beside the engine's.
PUBLIC_FOLDERS = {"core": "core", "db": "db", "camera": "camera", "mtp": "mtp", "cameratransport": "cameratransport",
                  "cameraserver": "cameraserver"}
MTPDEVICE_HEADERS = {"mtp_device.h", "mtp_object.h", "mtpgeneric.h", "mtp_cameraproperty.h"} | {
    "mtp%s.h" % v for v in VENDORS}

# Modules whose public headers live beside their sources: the headers directly in these folders are
# published, the ones in their subfolders (decoders, back ends) are internal.
PUBLISHED_BESIDE = {"image": ["lib/src/image"], "app": ["lib/src/app", "lib/src/grid", "lib/src/barcode"]}
# ...except these subfolders, which are part of the published interface.
PUBLISHED_SUBFOLDERS = {"lib/src/image/exif", "lib/src/image/barcode", "lib/src/app/gui", "lib/src/app/thread", "lib/src/app/gui/gpu", "lib/src/app/gui/model", "lib/src/app/gui/widget", "lib/src/app/gui/dialog",
                        "lib/src/app/screenshot"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCE_SUFFIXES = (".cpp", ".c", ".h", ".hpp")
# The GUI's dialogs are reached by the main window and by their tests.
PUBLISHED_SUBFOLDERS.add("lib/src/app/gui/dialog")


def owner_of(path):
    """The module a file (relative to the root) belongs to, or None; the longest folder wins."""
    best, best_len = None, -1
    for name, (_, sources, tests) in MODULES.items():
        for folder in sources + tests:
            if (path == folder or path.startswith(folder + "/")) and len(folder) > best_len:
                best, best_len = name, len(folder)
    return best


def is_published(header):
    """Whether a header below lib/src is part of its module's interface."""
    if os.path.basename(header).endswith("_internal.h"):
        return False
    folder = os.path.dirname(header)
    for folders in PUBLISHED_BESIDE.values():
        if folder in folders:
            return True
    return folder in PUBLISHED_SUBFOLDERS


def resolve(root, including, target):
    """The header an include names, relative to root: beside the including file first, then the include
    roots. None for headers outside the tree (system, generated, test support)."""
    candidates = [os.path.join(os.path.dirname(including), target), os.path.join("lib/include", target),
                  os.path.join("lib/src", target)]
    for candidate in candidates:
        candidate = os.path.normpath(candidate)
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def header_module(header):
    if header.startswith("lib/include/qx/"):
        parts = header.split("/")
        if len(parts) < 5:
            return None
        if parts[3] == "mtp" and parts[4] in MTPDEVICE_HEADERS:
            return "mtpdevice"
        return PUBLIC_FOLDERS.get(parts[3])
    return owner_of(header)


def check(root):
    problems = []
    for top in ("lib", "app", "tests", "bench"):
        for folder, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.relpath(os.path.join(folder, name), root)
                me = header_module(path)
                with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for match in INCLUDE.finditer(text):
                    header = resolve(root, path, match.group(1))
                    if header is None:
                        continue
                    them = header_module(header)
                    if them is None or them == me:
                        continue
                    line = text.count("\n", 0, match.start()) + 1
                    where = f"{path}:{line}: includes {match.group(1)}"
                    if header.startswith("lib/src/") and not is_published(header) and not path.startswith("bench/"):
                        problems.append(f"{where}, an internal header of {them}")
                    elif me is not None and path.startswith("lib/") and MODULES[me][0] < MODULES[them][0]:
                        problems.append(f"{where}, a header of {them}, which is above {me}")
    return problems


# (including file, include, whether it breaks the layering) for --self-test.
SELF_TEST_CASES = [
    ("lib/src/app/logic.cpp", "core/core_internal.h", True),
    ("tests/app/test_a.cpp", "image/cr3/cr3decoder.h", True),
    ("lib/src/mtp/device/mtp_object.cpp", "mtp/mtp_internal.h", True),
    ("lib/src/core/log.cpp", "app/logic.h", True),
    ("lib/include/qx/core/log.h", "qx/db/db.h", True),
    ("lib/src/camera/photo.cpp", "qx/mtp/mtp_device.h", True),
    ("lib/src/mtp/mtp_value.cpp", "qx/mtp/mtp_device.h", True),
    ("lib/src/image/imagecontext.cpp", "image/cr3/cr3decoder.h", False),
    ("tests/image/test_a.cpp", "image/cr3/cr3decoder.h", False),
    ("tests/core/test_a.cpp", "core/core_internal.h", False),
    ("lib/src/app/logic.cpp", "image/imageinfo.h", False),
    ("lib/src/mtp/device/mtp_object.cpp", "qx/mtp/mtp_value.h", False),
    ("tests/app/test_a.cpp", "app/logic.h", False),
    ("bench/bench_a.cpp", "mtp/mtp_internal.h", False),
]


def self_test():
    """Runs the check on a small tree, one case at a time; returns the cases it judged wrongly."""
    import tempfile

    headers = ["lib/src/core/core_internal.h", "lib/src/image/cr3/cr3decoder.h", "lib/src/image/image.h",
               "lib/src/image/imageinfo.h", "lib/src/mtp/mtp_internal.h", "lib/src/app/logic.h",
               "lib/include/qx/db/db.h", "lib/include/qx/mtp/mtp_device.h", "lib/include/qx/mtp/mtp_value.h"]
    wrong = []
    for including, include, breaks in SELF_TEST_CASES:
        with tempfile.TemporaryDirectory() as root:
            for path in headers + [including]:
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "a", encoding="utf-8") as f:
                    f.write(f'#include "{include}"\n' if path == including else "#pragma once\n")
            if bool(check(root)) != breaks:
                wrong.append(f"{including} including {include}: expected {'a' if breaks else 'no'} violation")
    return wrong


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    parser.add_argument("--self-test", action="store_true", help="check the checker on a small made-up tree")
    args = parser.parse_args()
    if args.self_test:
        wrong = self_test()
        for line in wrong:
            print(line)
        return 1 if wrong else 0
    problems = check(os.path.abspath(args.root))
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} layering violation(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
