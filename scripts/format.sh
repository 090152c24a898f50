#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Formats the C and C++ sources git tracks with the tree's .clang-format. With --check it
# changes nothing: it lists the files clang-format would change and exits 1 if there are any.
# Generated and third-party code (in a generated/ or third_party/ directory) is left as it is.
set -eu
cd "$(dirname "$0")/.."
check=0
case "${1:-}" in
  --check) check=1 ;;
  "") ;;
  *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac
clang_format=${CLANG_FORMAT:-clang-format}
if ! command -v "$clang_format" > /dev/null; then
  echo "format.sh: $clang_format not found (scripts/setup.sh installs it)" >&2
  exit 2
fi

sources=()
while IFS= read -r -d '' file; do
  [ -f "$file" ] && sources+=("$file")
done < <(git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.cxx' '*.h' '*.hh' '*.hpp' \
           ':(exclude,glob)**/generated/**' ':(exclude,glob)**/third_party/**')

if [ "$check" = 0 ]; then
  [ "${#sources[@]}" -eq 0 ] || "$clang_format" -i -- "${sources[@]}"
  exit 0
fi
unformatted=0
for file in "${sources[@]}"; do
  if ! "$clang_format" --dry-run --Werror -- "$file" > /dev/null 2>&1; then
    echo "$file"
    unformatted=1
  fi
done
if [ "$unformatted" = 1 ]; then
  echo "format.sh: the files above are not formatted; run scripts/format.sh" >&2
fi
exit "$unformatted"
