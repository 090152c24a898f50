#!/usr/bin/env bash
# Every test stage: the Linux build and its tests, then the same under the sanitizers.
set -eu
cd "$(dirname "$0")/.."
bash scripts/test.sh
jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset sanitize
cmake --build --preset sanitize -j "$jobs"
ctest --preset sanitize -j "$jobs"
