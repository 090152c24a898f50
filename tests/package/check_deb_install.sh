#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian package on this machine, as root: dpkg -i, then what a user does with it (each
# program from PATH and its manual page, pkg-config, an application built against it both ways
# and run against the installed simulator), then dpkg -r, which must leave none of its files
# behind.
# Usage: check_deb_install.sh PACKAGE.deb SOURCE_DIR
set -eu
deb=$1
source_dir=$2
work=$(mktemp -d /tmp/tolvar-deb-check-XXXXXX)
chmod 700 "$work"
sim=""
installed=no
finish() {
  if [ -n "$sim" ]; then kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; fi
  if [ "$installed" = yes ]; then dpkg -r tolvar > /dev/null || true; fi
  rm -rf "$work"
}
trap finish EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
expect() {  # expect WHAT ACTUAL EXPECTED
  [ "$2" = "$3" ] || fail "$1: got '$2', expected '$3'"
  echo "ok: $1"
}

if dpkg-query -W -f='${Status}' tolvar 2> /dev/null | grep -q 'ok installed'; then
  fail "tolvar is installed on this machine already; remove it first (dpkg -r tolvar)"
fi
# tolvard's panel and the bridge bring in cpp-httplib's and libmosquitto's libraries. Building the
# package needs their -dev packages, which hold them, so dpkg -i finds them installed here.
depends=$(dpkg-deb -f "$deb" Depends)
for library in libcpp-httplib libmosquitto1; do
  case ", $depends" in
    *", $library"*) echo "ok: Depends names $library" ;;
    *) fail "Depends does not name $library: $depends" ;;
  esac
done
dpkg -i "$deb"
installed=yes

for program in tolvarctl tolvar-boardsim tolvar-mqtt; do
  expect "$program on PATH" "$(command -v "$program")" "/usr/bin/$program"
  "$program" --help > "$work/usage" || fail "$program --help exited with $?"
  expect "$program --help" "$(head -c $((7 + ${#program})) "$work/usage")" "usage: $program"
  expect "man -w $program" "$(man -w "$program" 2> /dev/null || true)" \
    "/usr/share/man/man1/$program.1.gz"
done
# The service: its program and pages, its user, its configuration and its unit as systemd
# reads it. No systemd runs here as process 1, so the unit is checked, not started.
expect "tolvard on PATH" "$(command -v tolvard)" /usr/bin/tolvard
expect "man -w tolvard" "$(man -w tolvard 2> /dev/null || true)" /usr/share/man/man1/tolvard.1.gz
expect "man -w tolvard.conf" "$(man -w 5 tolvard.conf 2> /dev/null || true)" \
  /usr/share/man/man5/tolvard.conf.5.gz
getent passwd tolvar > /dev/null || fail "postinst made no user tolvar"
uid=$(id -u tolvar)
[ "$uid" -lt 1000 ] || fail "tolvar is not a system user (uid $uid)"
case " $(id -nG tolvar) " in
  *" dialout "*) echo "ok: system user tolvar ($uid) in group dialout" ;;
  *) fail "tolvar is not in group dialout: $(id -nG tolvar)" ;;
esac
expect "conffiles" "$(dpkg-query -W -f='${Conffiles}' tolvar | awk 'NF { print $1 }')" \
  /etc/tolvar/tolvard.conf
cmp -s /etc/tolvar/tolvard.conf "$source_dir/packaging/linux/tolvard.conf" ||
  fail "/etc/tolvar/tolvard.conf is not the sample configuration"
expect "tolvard --check-config" "$(tolvard --check-config /etc/tolvar/tolvard.conf)" \
  "/etc/tolvar/tolvard.conf: good"
unit=/usr/lib/systemd/system/tolvard.service
[ -f "$unit" ] || fail "$unit is not installed"
systemd-analyze verify "$unit" > "$work/verify" 2>&1 || fail "systemd-analyze verify: $(cat "$work/verify")"
[ ! -s "$work/verify" ] || fail "systemd-analyze verify complains: $(cat "$work/verify")"
echo "ok: systemd-analyze verify $unit"
# OK (below 5.0) or better: SAFE, PERFECT.
systemd-analyze security --offline=true --threshold=49 "$unit" > "$work/security" 2>&1 ||
  fail "systemd-analyze security: $(cat "$work/security")"
exposure=$(grep -o 'Overall exposure level for tolvard.service: [0-9.]* [A-Z]*' "$work/security" || true)
echo "$exposure"
case "$exposure" in
  *" OK" | *" SAFE" | *" PERFECT") echo "ok: exposure OK or better" ;;
  *) fail "exposure not OK or better: $(cat "$work/security")" ;;
esac
[ -L /etc/systemd/system/multi-user.target.wants/tolvard.service ] ||
  fail "tolvard.service is not enabled for multi-user.target"
echo "ok: tolvard.service enabled"

MANPAGER=cat MANWIDTH=80 man tolvarctl 2> /dev/null | grep -q '^EXIT STATUS' ||
  fail "man tolvarctl shows no EXIT STATUS section"
expect "pkg-config --modversion tolvar" "$(pkg-config --modversion tolvar)" 1.1.0
cmp -s /usr/lib/udev/rules.d/60-tolvar.rules "$source_dir/packaging/linux/60-tolvar.rules" ||
  fail "the udev rule is not installed in /usr/lib/udev/rules.d"
echo "ok: udev rule in /usr/lib/udev/rules.d"
expect "bash completion" \
  "$(bash --norc -c 'source /usr/share/bash-completion/completions/tolvarctl; complete -p tolvarctl')" \
  "complete -F _tolvarctl tolvarctl"

# The installed simulator in a private runtime directory, waited for with a bound.
export XDG_RUNTIME_DIR=$work
tolvar-boardsim --unit 1 --control "$work/control" < /dev/null > "$work/sim.out" 2>&1 &
sim=$!
for _ in $(seq 600); do
  grep -q '^ready' "$work/sim.out" && break
  kill -0 "$sim" 2> /dev/null || fail "tolvar-boardsim ended: $(cat "$work/sim.out")"
  sleep 0.05
done
grep -q '^ready' "$work/sim.out" || fail "tolvar-boardsim not ready within 30 s"
timeout 30 tolvar-boardsim send "$work/control" inputs 1 0x1234 > /dev/null

# An application built against the installed package, found where the system looks.
cc -std=c11 -Wall -Wextra -Werror "$source_dir/tests/package/consumer/consumer.c" \
  -o "$work/with-pkg-config" $(pkg-config --cflags --libs tolvar)
expect "application built with pkg-config" "$(timeout 60 "$work/with-pkg-config" 1 0x3C)" \
  "dout 0x3C din 0x1234 version 1.1.0 2026-12-18"
cmake -S "$source_dir/tests/package/consumer" -B "$work/with-cmake" > "$work/cmake.out" ||
  fail "configuring with find_package: $(cat "$work/cmake.out")"
expect "find_package(TOLVAR) found" "$(grep '^TOLVAR_DIR:' "$work/with-cmake/CMakeCache.txt")" \
  "TOLVAR_DIR:PATH=/usr/lib/x86_64-linux-gnu/cmake/TOLVAR"
cmake --build "$work/with-cmake" > "$work/build.out" || fail "building: $(cat "$work/build.out")"
expect "application built with find_package" "$(timeout 60 "$work/with-cmake/consumer" 1 0xC3)" \
  "dout 0xC3 din 0x1234 version 1.1.0 2026-12-18"
expect "tolvarctl dout get" "$(timeout 60 tolvarctl dout get)" "0xC3 11000011"
kill "$sim"
wait "$sim" || true
sim=""

# Removal: every file gone but the configuration, which only a purge takes, and every
# directory the package alone had.
dpkg -L tolvar > "$work/files"
dpkg -r tolvar
installed=no
left=""
while read -r path; do
  if [ "$path" = /etc/tolvar/tolvard.conf ] || [ "$path" = /etc/tolvar ]; then
    [ -f /etc/tolvar/tolvard.conf ] || fail "dpkg -r took the configuration; only a purge does"
  elif [ -L "$path" ] || [ -f "$path" ]; then
    left="$left $path"
  elif [ -d "$path" ] && ! dpkg -S "$path" > /dev/null 2>&1; then
    left="$left $path/"
  fi
done < "$work/files"
expect "files left after dpkg -r" "$left" ""
# Its maintainer scripts keep it known to dpkg until purged; purging then forgets it.
dpkg --purge tolvar
status=$(dpkg-query -W -f='${db:Status-Status}' tolvar 2> /dev/null || echo not-installed)
expect "dpkg status after dpkg --purge" "$status" not-installed
# Nothing of the service either: its configuration, its enablement and its mask.
left=$(find /etc/tolvar /etc/systemd/system /var/lib/systemd/deb-systemd-helper-enabled \
  /var/lib/systemd/deb-systemd-helper-masked -name '*tolvar*' 2> /dev/null || true)
[ ! -e /etc/tolvar ] || left="$left /etc/tolvar"
expect "service files left after dpkg --purge" "$left" ""
