#!/usr/bin/env bash
# Cross-builds TOLVAR.dll (64-bit) and TOLVAR_32.dll (32-bit) from the same sources, each with
# its import library and the public header, into dist/windows/x64 and dist/windows/x86. The
# Windows test programs stay in the build folders: dist/ holds only what a user receives.
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
for target in x64 x86; do
  cmake --preset "windows-$target" > /dev/null
  cmake --build --preset "windows-$target" -j "$jobs"
  out="dist/windows/$target"
  rm -rf "$out"
  mkdir -p "$out"
  cp build/windows-$target/Api/TOLVAR/TOLVAR*.dll build/windows-$target/Api/TOLVAR/TOLVAR*.lib \
     Api/TOLVAR/TOLVAR.h "$out/"
done
ls -l dist/windows/x64 dist/windows/x86
