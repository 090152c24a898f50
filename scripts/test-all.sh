#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every test stage: the sources' formatting; the Linux build and its tests; the same under
# AddressSanitizer and UndefinedBehaviorSanitizer; the concurrency tests under ThreadSanitizer;
# a short run of each fuzz harness; the Debian packages installed, used, removed and installed
# over the single package they replace; then the Windows deliverables under Wine.
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
stage() {
  echo "== $1"
  cmake --preset "$1" > /dev/null
  cmake --build --preset "$1" -j "$jobs"
  ctest --preset "$1" -j "$jobs"
}
echo "== Formatting"
bash scripts/format.sh --check
echo "== Linux build and tests"
bash scripts/test.sh
stage sanitize
stage tsan
stage fuzz
bash scripts/test-package.sh
echo "== Windows deliverables under Wine"
bash scripts/test-windows.sh
