"""Build checks of a Windows deliverable: exactly the ten exports, imports only from Windows
system DLLs, and the version resource 1.1.0.0.

usage: check_dll.py OBJDUMP DLL
"""
import re
import struct
import subprocess
import sys

EXPORTS = {"OpenRudo", "CloseRudo", "SetDout", "SetDoutDefault", "GetDout", "GetDin",
           "GetCounter", "SetCounter", "GetFwVersion", "UpdateFw"}
SYSTEM_DLLS = {"kernel32.dll", "advapi32.dll", "setupapi.dll", "msvcrt.dll"}
FIXED_FILE_INFO_SIGNATURE = 0xFEEF04BD
VERSION = (1, 1, 0, 0)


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
    for failure in failures:
        print("%s: %s" % (dll, failure))
    if not failures:
        print("%s: ten exports, imports %s, version 1.1.0.0" % (dll, ", ".join(sorted(imports))))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
