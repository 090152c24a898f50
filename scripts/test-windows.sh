#!/usr/bin/env bash
# The Windows stage: cross-build both DLLs, check what they and their import libraries export,
# import and carry, build the Visual Studio-style probe against the import libraries, then
# drive it all under Wine against the simulator.
set -eu
cd "$(dirname "$0")/.."
bash scripts/build-windows.sh
python3 tests/windows/check_dll.py x86_64-w64-mingw32-objdump dist/windows/x64/TOLVAR.dll
python3 tests/windows/check_dll.py i686-w64-mingw32-objdump dist/windows/x86/TOLVAR_32.dll
python3 tests/windows/check_import_lib.py llvm-readobj-14 dist/windows/x64/TOLVAR.lib TOLVAR.dll x64
python3 tests/windows/check_import_lib.py llvm-readobj-14 dist/windows/x86/TOLVAR_32.lib TOLVAR_32.dll x86
tests=build/windows-tests
bash tests/windows/build_msvc_probe.sh dist/windows/x64 dist/windows/x86 "$tests"
for target in x64 x86; do
  cp "build/windows-$target/tests/windows/dll_driver.exe" "$tests/$target/"
done
cmake --build --preset host --target tolvar-boardsim > /dev/null
timeout 900 python3 tests/windows/wine_harness.py build/host/tools/boardsim/tolvar-boardsim \
  dist/windows "$tests"
