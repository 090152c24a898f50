#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The main job: installs and builds what is needed, starts a simulated board (both units) and
# walks through every verb of tolvarctl against it, then stops the simulator.
#   run.sh          against the simulator
#   run.sh --real   against whatever boards discovery finds (no simulator, no firmware upgrade)
set -eu
cd "$(dirname "$0")/.."
real=no
[ "${1:-}" = "--real" ] && real=yes
if [ "${TOLVAR_SKIP_SETUP:-no}" != yes ]; then bash scripts/setup.sh build; fi
cmake --preset host > /dev/null
cmake --build --preset host -j "$(nproc 2>/dev/null || echo 2)" --target tolvarctl tolvar-boardsim > /dev/null
ctl=build/host/tools/tolvarctl/tolvarctl
sim=build/host/tools/boardsim/tolvar-boardsim

show() {
  echo "\$ tolvarctl $*"
  "$ctl" "$@" || echo "(exit status $?)"
  echo
}

if [ "$real" = no ]; then
  runtime=$(mktemp -d)
  export XDG_RUNTIME_DIR="$runtime"
  control="$runtime/control"
  "$sim" --unit both --control "$control" < /dev/null > "$runtime/sim.log" 2>&1 &
  sim_pid=$!
  trap 'kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; rm -rf "$runtime"' EXIT
  for _ in $(seq 100); do
    grep -q '^ready' "$runtime/sim.log" 2>/dev/null && break
    sleep 0.1
  done
  grep -q '^ready' "$runtime/sim.log" || { cat "$runtime/sim.log"; exit 1; }
  echo "# Simulated boards:"
  grep '^unit' "$runtime/sim.log"
  echo
  board() { echo "# the board's side: $*"; "$sim" send "$control" "$@" > /dev/null; }
else
  board() { echo "# (on a real board, change the inputs by hand now: $*)"; }
fi

show -h
show --version
show list
show --json list
show info
show -u 2 --json info
show info -u2
show dout -h
show dout get
show dout set 0xA5
show dout get
show dout default 0b00001111
show --json dout get
show dout bit 0 set
show dout bit 7 clear
show dout bit 1 toggle
show dout get
show dout bit 1
show --json dout bit 3 set
board inputs 1 0x1234
show din
show --json din
show din bit 2
show --json din bit 4
if [ "$real" = no ]; then
  ( sleep 0.5; board inputs 1 0x00FF; sleep 0.5; board inputs 1 0xFF00 ) &
  changer=$!
  show din --watch --count 2
  wait "$changer"
  # Inputs 0 and 8 only: the first change (input 4) prints no line.
  board inputs 1 0x0000
  ( sleep 0.5; board inputs 1 0x0010; sleep 0.5; board inputs 1 0x0011; sleep 0.5
    board inputs 1 0x0110 ) &
  changer=$!
  show --json din --watch --bits 0,8 --count 2
  wait "$changer"
fi
show counter reset 0
show counter start 0
board pulse 1 0 3
show counter get 0
show counter edge both 0
board pulse 1 0 1
show counter get 0
show counter debounce on 0
show counter stop 0
show counter restart 0
show --json counter get 0
show counter edge rising 0
show counter debounce off 0
show fw upgrade
if [ "$real" = no ]; then
  show fw upgrade --yes
  echo "# What a user sees when things go wrong:"
  show dout set 300
  show counter get 2
  show dout bit 8 set
  show -u 3 info
  show --json dout set 300
  board answer 1 error
  show dout get
  show --json dout get
  board answer 1 silent
  show counter get 1
  board unplug 2
  show -u 2 info
  show --json -u 2 info
  show list
  echo "# the simulated boards' state at the end:"
  "$sim" send "$control" status
fi
