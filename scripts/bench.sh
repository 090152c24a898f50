#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs the benchmark program, the measurement of tolvard's front-ends and the fleet
# page's benchmark, then writes docs/performance.md, docs/performance.json and docs/latency.png
# from what they measured (and from the Windows stage's figures of the waits under Wine, when
# scripts/test-windows.sh has run).
#   TOLVAR_BENCH_CPUS=2,3   run the benchmark on these processors only (taskset -c), e.g. a
#                           pair that the machine's other work leaves quiet
#   TOLVAR_SKIP_SETUP=yes   skip scripts/setup.sh
set -eu
cd "$(dirname "$0")/.."
if [ "${TOLVAR_SKIP_SETUP:-no}" != yes ]; then bash scripts/setup.sh all; fi
cmake --preset host > /dev/null
cmake --build --preset host -j "$(nproc 2>/dev/null || echo 2)" --target tolvar_bench tolvarctl \
  tolvar-boardsim
run=()
if [ -n "${TOLVAR_BENCH_CPUS:-}" ]; then run=(taskset -c "$TOLVAR_BENCH_CPUS"); fi
out=build/host/bench/last-run.json  # kept, so a report can be made again from it
"${run[@]}" build/host/bench/tolvar_bench --benchmark_out="$out" --benchmark_out_format=json
# Debian's python3, for which python3-paho-mqtt, python3-pymodbus and python3-selenium are there.
front_ends=build/host/bench/front-ends.json
TOLVARD=build/host/tools/service/tolvard TOLVARCTL=build/host/tools/tolvarctl/tolvarctl \
  TOLVAR_BOARDSIM=build/host/tools/boardsim/tolvar-boardsim \
  "${run[@]}" /usr/bin/python3 bench/service_front_ends.py "$front_ends"
# The fleet page under 1,000 and 5,000 simulated machines, in headless Chromium: its own
# figures, docs/fleet-performance.md, which the report takes in.
cmake --build --preset host -j "$(nproc 2>/dev/null || echo 2)" --target tolvard tolvar-fleetsim
TOLVARD=build/host/tools/service/tolvard TOLVAR_FLEETSIM=build/host/tools/fleetsim/tolvar-fleetsim \
  /usr/bin/python3 bench/fleet_page.py --out docs
# What the Windows stage measured of the waits under Wine, when it has run.
python3 bench/report.py "$out" docs build/windows-tests "$front_ends"
echo "wrote docs/performance.md, docs/performance.json and docs/latency.png"
