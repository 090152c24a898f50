# SPDX-License-Identifier: MIT
"""Build check of an import library: one short import member (the format Microsoft's tools
write) for each of the ten exports and nothing else beside the three import descriptors, all
naming the DLL, for code, and binding the C name a caller of that width uses to the plain
export name.

usage: check_import_lib.py LLVM_READOBJ LIB DLL x64|x86
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_dll import EXPORTS  # noqa: E402

# What each width's caller references, and the name type that makes the loader import the
# plain name: x86 C names carry a leading underscore that "noprefix" strips.
WIDTHS = {"x64": ("COFF-x86-64", "", "name"), "x86": ("COFF-i386", "_", "noprefix")}
DESCRIPTORS = 3  # import descriptor, null import descriptor, null thunk data


def members(dump):
    """The members llvm-readobj lists, each as a dict of its fields (Symbol: a list)."""
    found = []
    for block in dump.split("\n\n"):
        fields = {"Symbol": []}
        for line in block.strip().splitlines():
            key, _, value = line.partition(": ")
            if key == "Symbol":
                fields["Symbol"].append(value)
            elif key:
                fields[key] = value
        if "Format" in fields:
            found.append(fields)
    return found


def main():
    readobj, lib, dll, width = sys.argv[1:5]
    object_format, prefix, name_type = WIDTHS[width]
    dump = subprocess.run([readobj, "--coff-imports", lib], capture_output=True, text=True,
                          check=True).stdout
    failures = []
    imports = {}
    descriptors = 0
    for member in members(dump):
        if member["Format"] == "COFF-import-file":
            symbols = sorted(member["Symbol"])
            plain = [s for s in symbols if not s.startswith("__imp_")]
            name = plain[0][len(prefix):] if len(plain) == 1 else "?"
            imports[name] = member
            want = sorted(["__imp_" + prefix + name, prefix + name])
            if (member.get("File") != dll or member.get("Type") != "code"
                    or member.get("Name type") != name_type or symbols != want):
                failures.append("member %s: %s, want %s, code, %s, symbols %s"
                                % (name, member, dll, name_type, want))
        elif member["Format"] == object_format and member.get("File", "").endswith("(%s)" % dll):
            descriptors += 1
        else:
            failures.append("unexpected member %s" % member)
    if set(imports) != EXPORTS:
        failures.append("short import members %s, want %s" % (sorted(imports), sorted(EXPORTS)))
    if descriptors != DESCRIPTORS:
        failures.append("%d descriptor members, want %d" % (descriptors, DESCRIPTORS))
    for failure in failures:
        print("%s: %s" % (lib, failure))
    if not failures:
        print("%s: ten short import members for %s (%s, name type %s)"
              % (lib, dll, object_format, name_type))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
