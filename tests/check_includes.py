#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The library's rooms and what may reach into them.

- A tool (tools/**) includes TOLVAR.h and the board room (Api/TOLVAR/board) of the library,
  nothing of link/, ops/ or platform/: neither by its #include lines nor through the include
  paths its build gives it (from compile_commands.json).
- No include circle among the library's sources: a source file and its header of the same name
  are one module; a header without a source of its own is looked through. Module A depends on
  B when a file of A includes (directly or through such headers) a header of B.
- The library's and the tools' constants are named in PascalCase without a k prefix.

Usage: check_includes.py SOURCE_ROOT [COMPILE_COMMANDS_JSON]
Exits 1 and names every finding when a rule is broken.
"""

import json
import os
import re
import shlex
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
K_CONSTANT = re.compile(r"\b(?:constexpr|const)\b[^;=(){}]*?\b(k[A-Z]\w*)\s*(?:\[[^\]]*\]\s*)*[=;{]")
SOURCE_SUFFIXES = (".h", ".cpp", ".c")
INNER_ROOMS = ("link", "ops", "platform")


def sources_under(folder):
    found = []
    for directory, _, names in os.walk(folder):
        for name in names:
            if name.endswith(SOURCE_SUFFIXES):
                found.append(os.path.join(directory, name))
    return sorted(found)


def includes_of(path):
    with open(path, encoding="utf-8") as text:
        return INCLUDE.findall(text.read())


def inside(path, folder):
    path, folder = os.path.realpath(path), os.path.realpath(folder)
    return path == folder or path.startswith(folder + os.sep)


def tool_include_findings(root):
    library = os.path.join(root, "Api", "TOLVAR")
    inner = [os.path.join(library, room) for room in INNER_ROOMS]
    # Every header of the inner rooms by its bare name: a tool spelling one that way reached
    # it through an include path it should not have.
    inner_names = {
        os.path.basename(p) for room in inner for p in sources_under(room) if p.endswith(".h")
    }
    tools = os.path.join(root, "tools")
    tool_folders = [os.path.join(tools, d) for d in sorted(os.listdir(tools))]
    allowed_folders = tool_folders + [os.path.join(library, "board")]
    findings = []
    for path in sources_under(tools):
        for name in includes_of(path):
            here = os.path.normpath(os.path.join(os.path.dirname(path), name))
            where = os.path.relpath(path, root)
            if name.split("/")[0] in INNER_ROOMS or any(inside(here, room) for room in inner):
                findings.append(f"{where}: includes the library's inner header {name}")
            elif os.path.basename(name) in inner_names and not any(
                os.path.isfile(os.path.join(folder, name)) for folder in allowed_folders
            ):
                findings.append(f"{where}: includes {name}, a header of the library's inner rooms")
    return findings


def include_paths(command):
    words = command.get("arguments") or shlex.split(command["command"])
    paths = []
    for i, word in enumerate(words):
        for flag in ("-I", "-isystem", "-iquote"):
            if word == flag and i + 1 < len(words):
                paths.append(words[i + 1])
            elif word.startswith(flag) and len(word) > len(flag):
                paths.append(word[len(flag) :])
    return [os.path.normpath(os.path.join(command["directory"], p)) for p in paths]


def tool_path_findings(root, compile_commands):
    library = os.path.join(root, "Api", "TOLVAR")
    board = os.path.join(library, "board")
    tools = os.path.join(root, "tools")
    with open(compile_commands, encoding="utf-8") as text:
        commands = json.load(text)
    findings = set()
    for command in commands:
        source = os.path.normpath(os.path.join(command["directory"], command["file"]))
        if not inside(source, tools):
            continue
        for path in include_paths(command):
            if inside(path, library) and not inside(path, board):
                findings.add(
                    f"{os.path.relpath(source, root)}: include path "
                    f"{os.path.relpath(path, root)} reaches the library's inner rooms"
                )
    return sorted(findings)


def module_of(path):
    return os.path.splitext(path)[0]


def include_circle_findings(root):
    api = os.path.join(root, "Api")
    library = os.path.join(api, "TOLVAR")
    search = [library, os.path.join(library, "board")]
    files = sources_under(api)
    with_source = {module_of(p) for p in files if p.endswith((".cpp", ".c"))}

    def resolve(path, name):
        for folder in [os.path.dirname(path)] + search:
            candidate = os.path.normpath(os.path.join(folder, name))
            if os.path.isfile(candidate):
                return candidate
        return None  # a system or generated header

    included = {p: [r for r in (resolve(p, n) for n in includes_of(p)) if r] for p in files}

    def modules_reached(path):
        # The modules a file depends on, looking through headers that have no source.
        reached, seen, todo = set(), set(), list(included[path])
        while todo:
            header = todo.pop()
            if header in seen:
                continue
            seen.add(header)
            if module_of(header) in with_source:
                reached.add(module_of(header))
            else:
                todo.extend(included.get(header, []))
        return reached

    depends = {m: set() for m in with_source}
    for path in files:
        module = module_of(path)
        if module in with_source:
            depends[module] |= modules_reached(path) - {module}

    findings, state, trail = [], {}, []

    def visit(module):
        state[module] = "open"
        trail.append(module)
        for other in sorted(depends[module]):
            if state.get(other) == "open":
                circle = trail[trail.index(other) :] + [other]
                findings.append(
                    "include circle: " + " -> ".join(os.path.relpath(m, api) for m in circle)
                )
            elif other not in state:
                visit(other)
        trail.pop()
        state[module] = "done"

    for module in sorted(depends):
        if module not in state:
            visit(module)
    return findings


def constant_name_findings(root):
    findings = []
    paths = sources_under(os.path.join(root, "Api")) + sources_under(os.path.join(root, "tools"))
    for path in paths:
        with open(path, encoding="utf-8") as text:
            for number, line in enumerate(text, 1):
                for name in K_CONSTANT.findall(line):
                    findings.append(
                        f"{os.path.relpath(path, root)}:{number}: constant {name} is not "
                        f"named {name[1:]}"
                    )
    return findings


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__.strip().splitlines()[-2], file=sys.stderr)
        return 2
    root = os.path.abspath(argv[1])
    findings = tool_include_findings(root) + include_circle_findings(root)
    findings += constant_name_findings(root)
    if len(argv) == 3:
        findings += tool_path_findings(root, argv[2])
    for finding in findings:
        print(finding)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
