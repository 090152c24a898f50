#!/usr/bin/env bash
# Builds and runs the benchmark program, then writes docs/performance.md, docs/performance.json
# and docs/latency.png from what it measured.
set -eu
cd "$(dirname "$0")/.."
if [ "${TOLVAR_SKIP_SETUP:-no}" != yes ]; then bash scripts/setup.sh all; fi
cmake --preset host > /dev/null
cmake --build --preset host -j "$(nproc 2>/dev/null || echo 2)" --target tolvar_bench
out=$(mktemp)
build/host/bench/tolvar_bench --benchmark_out="$out" --benchmark_out_format=json
python3 bench/report.py "$out" docs
rm -f "$out"
echo "wrote docs/performance.md, docs/performance.json and docs/latency.png"
