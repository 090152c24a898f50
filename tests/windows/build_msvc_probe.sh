#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds msvc_probe.exe for both widths the way Visual Studio builds a C program: clang-14 for
# the MSVC targets, lld-link with Visual Studio's linker defaults (/SAFESEH on x86, /DYNAMICBASE,
# /NXCOMPAT) against TOLVAR.lib or TOLVAR_32.lib, no GNU runtime. First compiles TOLVAR.h alone
# as C and as C++ for both MSVC targets with every warning an error.
#   build_msvc_probe.sh INCLUDE_DIR LIB64_DIR LIB32_DIR OUT_DIR   puts OUT_DIR/x64 and /x86
#
# Without Microsoft's C runtime and SDK here: mingw-w64's C headers stand in for the few
# TOLVAR.h includes, the probe has its own entry point (/NODEFAULTLIB), and its kernel32.lib is
# made by llvm-dlltool in the same short import format as the SDK's.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
include=$1
lib64=$2
lib32=$3
out=$4
for width in x64 x86; do
  if [ "$width" = x64 ]; then
    triple=x86_64 machine=x64 dlltool_machine=i386:x86-64 lib=$lib64/TOLVAR.lib safeseh=""
  else
    triple=i686 machine=x86 dlltool_machine=i386 lib=$lib32/TOLVAR_32.lib safeseh=/SAFESEH
  fi
  target=$triple-pc-windows-msvc
  crt="-isystem /usr/$triple-w64-mingw32/include"
  for language in c c++; do
    # shellcheck disable=SC2086
    clang-14 --target=$target -fms-extensions -Wall -Wextra -Wpedantic -Werror -fsyntax-only \
      $crt -x $language "$include/TOLVAR.h"
  done
  echo "TOLVAR.h compiles as C and C++ for $target"

  dir=$out/$width
  mkdir -p "$dir"
  if [ "$width" = x64 ]; then
    sed 's/@[0-9]*$//' "$here/msvc_probe_kernel32.def" > "$dir/kernel32.def"
    llvm-dlltool-14 -m "$dlltool_machine" -d "$dir/kernel32.def" -l "$dir/kernel32.lib"
  else
    llvm-dlltool-14 -m "$dlltool_machine" -k -d "$here/msvc_probe_kernel32.def" -l "$dir/kernel32.lib"
  fi
  # shellcheck disable=SC2086
  clang-14 --target=$target -fms-extensions -Wall -Wextra -Werror -O2 $crt -I"$include" \
    -c "$here/msvc_probe.c" -o "$dir/msvc_probe.obj"
  # shellcheck disable=SC2086
  lld-link-14 /NOLOGO /MACHINE:$machine /SUBSYSTEM:CONSOLE /DYNAMICBASE /NXCOMPAT /INCREMENTAL:NO \
    $safeseh /NODEFAULTLIB /ENTRY:ProbeMain /OUT:"$dir/msvc_probe.exe" "$dir/msvc_probe.obj" \
    "$lib" "$dir/kernel32.lib"
  echo "msvc_probe.exe linked for $machine${safeseh:+ with $safeseh} against $(basename "$lib")"
done
