# SPDX-License-Identifier: MIT
"""Build checks of a Windows deliverable: exactly the ten exports, imports only from Windows
system DLLs, and the version resource of the project's version (CMakeLists.txt), as numbers and
as the FileVersion and ProductVersion texts.

usage: check_dll.py OBJDUMP DLL
"""
import os
import re
import struct
import subprocess
import sys

EXPORTS = {"OpenRudo", "CloseRudo", "SetDout", "SetDoutDefault", "GetDout", "GetDin",
           "GetCounter", "SetCounter", "GetFwVersion", "UpdateFw"}
SYSTEM_DLLS = {"kernel32.dll", "advapi32.dll", "setupapi.dll", "msvcrt.dll", "winmm.dll"}
FIXED_FILE_INFO_SIGNATURE = 0xFEEF04BD


def project_version():
    """(1, 1, 0, 0) for the project's version 1.1.0, read where it is written once."""
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    with open(os.path.join(root, "CMakeLists.txt")) as cmake:
        found = re.search(r"^project\(TOLVAR VERSION (\d+)\.(\d+)\.(\d+)", cmake.read(), re.M)
    return tuple(int(part) for part in found.groups()) + (0,)


VERSION = project_version()


def main():
    objdump, dll = sys.argv[1:3]
    dump = subprocess.run([objdump, "-p", dll], capture_output=True, text=True, check=True).stdout
    failures = []
    table = dump.split("[Ordinal/Name Pointer] Table", 1)
    exports = set(re.findall(r"^\s+\[\s*\d+\]\s+(\S+)$", table[1], re.M)) if len(table) == 2 else set()
    if exports != EXPORTS:
        failures.append("exports %s, want %s" % (sorted(exports), sorted(EXPORTS)))
    imports = {name.lower() for name in re.findall(r"DLL Name: (\S+)", dump)}
    if not imports or not imports <= SYSTEM_DLLS:
        failures.append("imports %s beyond the system DLLs %s" % (sorted(imports), sorted(SYSTEM_DLLS)))
    data = open(dll, "rb").read()
    at = data.find(struct.pack("<I", FIXED_FILE_INFO_SIGNATURE))
    if at < 0:
        failures.append("no version resource")
    else:
        _, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", data, at)
        for name, ms, ls in (("file", file_ms, file_ls), ("product", product_ms, product_ls)):
            version = (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
            if version != VERSION:
                failures.append("%s version %s, want %s" % (name, version, VERSION))
    text = ".".join(str(part) for part in VERSION)
    for key in ("FileVersion", "ProductVersion"):
        # A string entry: its key, padding to a 4-byte boundary, then the value, zero-terminated.
        value = re.search(re.escape(key.encode("utf-16-le")) + b"\0\0(?:\0\0)?((?:[^\0].|\0[^\0])*)\0\0",
                          data, re.S)
        found = value.group(1).decode("utf-16-le", "replace") if value else None
        if found != text:
            failures.append("%s text %r, want %r" % (key, found, text))
    for failure in failures:
        print("%s: %s" % (dll, failure))
    if not failures:
        print("%s: ten exports, imports %s, version %s" % (dll, ", ".join(sorted(imports)), text))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
