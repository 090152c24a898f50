#!/usr/bin/env bash
# Every test stage: the Linux build and its tests, the same under the sanitizers, then the
# Windows deliverables under Wine.
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
echo "== Linux build and tests"
bash scripts/test.sh
echo "== AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --preset sanitize
cmake --build --preset sanitize -j "$jobs"
ctest --preset sanitize -j "$jobs"
echo "== Windows deliverables under Wine"
bash scripts/test-windows.sh
