#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Cross-builds the Windows deliverables, both widths from the same sources, and packs them into
# dist/TOLVAR-<version>-windows.zip: x64/ (TOLVAR.dll, TOLVAR.lib, tolvarctl.exe), x86/
# (TOLVAR_32.dll, TOLVAR_32.lib, tolvarctl.exe), include/TOLVAR.h and README.txt. dist/windows
# holds the same tree unpacked. Test programs stay in the build folders: dist/ holds only what
# a user receives. First the service's libraries for x64, which the x64 preset links its test
# of them against (scripts/build-windows-deps.sh: cached in build/windows-deps).
set -eu
cd "$(dirname "$0")/.."
bash scripts/build-windows-deps.sh x86_64
jobs=$(nproc 2>/dev/null || echo 2)
version=$(sed -n 's/^project(TOLVAR VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
tree=dist/windows
archive=dist/TOLVAR-$version-windows.zip
rm -rf "$tree" "$archive"
for target in x64 x86; do
  cmake --preset "windows-$target" > /dev/null
  cmake --build --preset "windows-$target" -j "$jobs"
  mkdir -p "$tree/$target"
  cp build/windows-$target/Api/TOLVAR/TOLVAR*.dll build/windows-$target/Api/TOLVAR/TOLVAR*.lib \
     build/windows-$target/tools/tolvarctl/tolvarctl.exe "$tree/$target/"
done
mkdir -p "$tree/include"
cp Api/TOLVAR/TOLVAR.h "$tree/include/"
# Windows line ends, for every editor there.
sed -e "s/@VERSION@/$version/" -e 's/$/\r/' packaging/windows/README.txt > "$tree/README.txt"
(cd "$tree" && zip -q -X -r "../$(basename "$archive")" README.txt include x64 x86)
unzip -l "$archive"
