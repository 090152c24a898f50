#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the library, the simulator and the tests, and runs every test through CTest.
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset host
cmake --build --preset host -j "$jobs"
ctest --preset host -j "$jobs"
