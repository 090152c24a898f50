#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows stage: build the Windows archive, unpack it and check its files, the DLLs and
# their import libraries; build the Visual Studio-style probe against the import libraries;
# then drive it all under Wine against the simulator, and the service's libraries over loopback.
set -eu
cd "$(dirname "$0")/.."
bash scripts/build-windows.sh
version=$(sed -n 's/^project(TOLVAR VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
unpacked=build/windows-unpacked
tests=build/windows-tests
rm -rf "$unpacked" "$tests"
python3 tests/windows/check_archive.py "dist/TOLVAR-$version-windows.zip" "$unpacked"
python3 tests/windows/check_dll.py x86_64-w64-mingw32-objdump "$unpacked/x64/TOLVAR.dll"
python3 tests/windows/check_dll.py i686-w64-mingw32-objdump "$unpacked/x86/TOLVAR_32.dll"
python3 tests/windows/check_import_lib.py llvm-readobj-14 "$unpacked/x64/TOLVAR.lib" TOLVAR.dll x64
python3 tests/windows/check_import_lib.py llvm-readobj-14 "$unpacked/x86/TOLVAR_32.lib" TOLVAR_32.dll x86
bash tests/windows/build_msvc_probe.sh "$unpacked/include" "$unpacked/x64" "$unpacked/x86" "$tests"
for target in x64 x86; do
  cp "build/windows-$target/tests/windows/dll_driver.exe" \
     "build/windows-$target/tests/windows/wait_check.exe" "$tests/$target/"
done
cp build/windows-x64/tests/windows/deps_smoke.exe build/windows-x64/tools/service/tolvard.exe \
   "$unpacked/x64/TOLVAR.dll" "$tests/x64/"
cmake --build --preset host --target tolvar-boardsim > /dev/null
timeout 1200 python3 tests/windows/wine_harness.py build/host/tools/boardsim/tolvar-boardsim \
  "$unpacked" "$tests"
