#!/usr/bin/env python3
"""Fails when a file includes another module's internal header.

A module is a folder src/<module>/; what it keeps in src/<module>/internal/ is its own, to
be included only from inside src/<module>/ (its sources and its tests). Everything else
under src/ and tests/ must use the module's public headers. The fuzz targets (fuzz/) and
benchmarks (bench/) are left out: each is a white-box harness of one module's internals,
like that module's own tests.

Usage: check_internal_includes.py [ROOT]   (ROOT defaults to the checkout this file is in)
Prints each offending line as FILE:LINE: ... and exits 1 when there is one.
"""

import pathlib
import re
import sys

CHECKED = ("src", "tests")
SUFFIXES = {".h", ".cc", ".in", ".inc"}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')


def owner(path: pathlib.Path, root: pathlib.Path):
    """The module a file belongs to, or None outside src/<module>/."""
    parts = path.relative_to(root).parts
    return parts[1] if len(parts) > 2 and parts[0] == "src" else None


def findings(root: pathlib.Path):
    for top in CHECKED:
        for path in sorted((root / top).rglob("*")):
            if not path.is_file() or path.suffix not in SUFFIXES:
                continue
            mine = owner(path, root)
            text = path.read_text(encoding="utf-8", errors="replace")
            for number, line in enumerate(text.splitlines(), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = pathlib.PurePosixPath(m.group(1)).parts
                if "internal" not in target:
                    continue
                # "module/internal/x.h" names its module; a bare "internal/x.h" is the
                # including file's own module (or, outside src/, nobody's).
                where = target.index("internal")
                module = target[where - 1] if where > 0 else mine
                if module != mine:
                    rel = path.relative_to(root)
                    yield f"{rel}:{number}: includes {m.group(1)}, internal to module {module}"


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else __file__).resolve()
    if len(sys.argv) <= 1:
        root = root.parent.parent
    bad = list(findings(root))
    for line in bad:
        print(line)
    if bad:
        print(f"{len(bad)} include(s) of another module's internal header; move what is "
              "shared into a public header of its module (or src/testing for test helpers)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
