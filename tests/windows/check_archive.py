# SPDX-License-Identifier: MIT
"""Unpacks the Windows archive and checks what a user receives: exactly the expected files,
each program and DLL built for the width of its folder, and tolvarctl.exe importing only
Windows system DLLs and the library of its width.

usage: check_archive.py ARCHIVE OUT_DIR
"""
import os
import re
import subprocess
import sys
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_dll import SYSTEM_DLLS  # noqa: E402

# folder: (objdump, the format it reports, the library's DLL)
WIDTHS = {"x64": ("x86_64-w64-mingw32-objdump", "pei-x86-64", "TOLVAR.dll"),
          "x86": ("i686-w64-mingw32-objdump", "pei-i386", "TOLVAR_32.dll")}
FILES = {"README.txt", "include/TOLVAR.h",
         "x64/TOLVAR.dll", "x64/TOLVAR.lib", "x64/tolvarctl.exe",
         "x86/TOLVAR_32.dll", "x86/TOLVAR_32.lib", "x86/tolvarctl.exe"}


def main():
    archive, out = sys.argv[1:3]
    failures = []
    with zipfile.ZipFile(archive) as packed:
        names = {name for name in packed.namelist() if not name.endswith("/")}
        if names != FILES:
            failures.append("files %s, want %s" % (sorted(names), sorted(FILES)))
        packed.extractall(out)
    with open(os.path.join(out, "README.txt"), "rb") as readme:
        text = readme.read()
    if b"@" + b"VERSION@" in text or b"\n" in text.replace(b"\r\n", b""):
        failures.append("README.txt: version not filled in, or lines not ended by CR LF")
    for width, (objdump, image_format, dll) in WIDTHS.items():
        for name in (dll, "tolvarctl.exe"):
            path = os.path.join(out, width, name)
            if not os.path.exists(path):
                continue
            dump = subprocess.run([objdump, "-p", path], capture_output=True, text=True).stdout
            if "file format %s" % image_format not in dump:
                failures.append("%s/%s is not %s" % (width, name, image_format))
            if name == "tolvarctl.exe":
                imports = {found.lower() for found in re.findall(r"DLL Name: (\S+)", dump)}
                want = SYSTEM_DLLS | {dll.lower()}
                if dll.lower() not in imports or not imports <= want:
                    failures.append("%s/tolvarctl.exe imports %s, want %s and system DLLs only"
                                    % (width, sorted(imports), dll))
    for failure in failures:
        print("%s: %s" % (archive, failure))
    if not failures:
        print("%s: %d files as expected, unpacked in %s" % (archive, len(FILES), out))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
