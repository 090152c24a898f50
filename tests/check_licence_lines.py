#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Every source of the tree names its licence in an SPDX line near its top.

usage: check_licence_lines.py ROOT
"""
import os
import sys

LINE = "SPDX-License-Identifier: MIT"
# The sources, by how a name ends; built trees, data and generated figures are no sources.
SUFFIXES = (".cpp", ".h", ".c", ".cs", ".py", ".sh", ".cmake", ".in", ".js", ".css", ".html",
            ".rc", ".def", ".map", ".rules", ".sysusers")
NAMES = ("CMakeLists.txt", "run", "postinst", "postrm", "prerm")
SKIPPED = ("build", "dist", ".git", "corpus", "docs", "node_modules", "__pycache__")
HEAD = 5  # lines: after a #! line, a doctype, or a comment that names the file's job


def sources(root):
    for directory, folders, names in os.walk(root):
        folders[:] = sorted(f for f in folders if f not in SKIPPED and not f.startswith("build"))
        for name in sorted(names):
            if name.endswith(SUFFIXES) or name in NAMES:
                yield os.path.join(directory, name)


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    root = os.path.abspath(argv[1])
    missing = []
    for path in sources(root):
        with open(path, encoding="utf-8", errors="replace") as text:
            head = [text.readline() for _ in range(HEAD)]
        if not any(LINE in line for line in head):
            missing.append(os.path.relpath(path, root))
    for path in missing:
        print("%s: no '%s' line in its first %d lines" % (path, LINE, HEAD))
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
