#!/usr/bin/env bash
# The Windows stage: cross-build both DLLs, check what they export, import and carry, then
# drive them under Wine against the simulator.
set -eu
cd "$(dirname "$0")/.."
bash scripts/build-windows.sh
python3 tests/windows/check_dll.py x86_64-w64-mingw32-objdump dist/windows/x64/TOLVAR.dll
python3 tests/windows/check_dll.py i686-w64-mingw32-objdump dist/windows/x86/TOLVAR_32.dll
cmake --build --preset host --target tolvar-boardsim > /dev/null
timeout 900 python3 tests/windows/wine_harness.py build/host/tools/boardsim/tolvar-boardsim \
  dist/windows/x64 dist/windows/x86
