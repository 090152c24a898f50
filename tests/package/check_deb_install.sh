#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian packages on this machine, as root: what each declares, dpkg -i of the five that
# hold files, which package holds what, then what a user does with them (each program from
# PATH and its manual page, pkg-config, an application built against libtolvar-dev both ways,
# the Python package under Debian's python3, all against the installed simulator), then
# dpkg -r of each, which must leave none of its files behind, and the purge.
# Usage: check_deb_install.sh PACKAGES_DIR SOURCE_DIR
set -eu
packages_dir=$1
source_dir=$2
. "$(dirname "$0")/deb_checks.sh"

require_none_installed
version=$(dpkg-deb -f "$(deb_of libtolvar1)" Version)
case "$version" in
  1.1.0-*) echo "ok: the packages' version $version keeps the library's 1.1.0" ;;
  *) fail "libtolvar1's version $version is not a Debian revision of 1.1.0" ;;
esac

# What each package declares, as "PACKAGE FIELD ITEM": ITEM is among the field's entries
# (an entry that starts with it, for Depends on a library named with its own soname).
while read -r package field item; do
  value=$(dpkg-deb -f "$(deb_of "$package")" "$field")
  case ", $value, " in
    *", $item"*) echo "ok: $package $field: $item" ;;
    *) fail "$package $field does not name '$item': '$value'" ;;
  esac
done << EOF
libtolvar1 Version $version
libtolvar-dev Version $version
tolvar-tools Version $version
tolvard Version $version
python3-tolvar Version $version
tolvar Version $version
libtolvar-dev Depends libtolvar1 (= $version)
tolvar-tools Depends libtolvar1 (>= $version)
tolvard Depends libtolvar1 (>= $version)
tolvard Depends adduser
tolvard Depends libcpp-httplib
tolvard Depends libmosquitto1
tolvard Depends libsystemd0
python3-tolvar Depends libtolvar1 (>= $version)
python3-tolvar Depends python3:any
python3-tolvar Architecture all
tolvar Depends libtolvar-dev (>= $version)
tolvar Depends tolvar-tools (>= $version)
tolvar Depends tolvard (>= $version)
tolvar Architecture all
tolvar Section oldlibs
libtolvar1 Breaks tolvar (<< $SPLIT_VERSION)
libtolvar1 Replaces tolvar (<< $SPLIT_VERSION)
libtolvar-dev Breaks tolvar (<< $SPLIT_VERSION)
libtolvar-dev Replaces tolvar (<< $SPLIT_VERSION)
tolvar-tools Breaks tolvar (<< $SPLIT_VERSION)
tolvar-tools Replaces tolvar (<< $SPLIT_VERSION)
tolvard Breaks tolvar (<< $SPLIT_VERSION)
tolvard Replaces tolvar (<< $SPLIT_VERSION)
EOF
# The library's package is named for its soname, and its shlibs name that package.
dpkg-deb -x "$(deb_of libtolvar1)" "$work/libtolvar1"
soname=$(readelf -d "$work/libtolvar1/usr/lib/$MULTIARCH/libtolvar.so.1.1.0" |
  sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
expect "SONAME of libtolvar.so.1.1.0" "$soname" libtolvar.so.1
dpkg-deb -e "$(deb_of libtolvar1)" "$work/libtolvar1-control"
expect "shlibs of libtolvar1" "$(cat "$work/libtolvar1-control/shlibs")" \
  "libtolvar 1 libtolvar1 (>= $version)"

files=()
for package in "${SPLIT_PACKAGES[@]}"; do files+=("$(deb_of "$package")"); done
dpkg -i "${files[@]}"

# Which package holds what: "PATH PACKAGE".
while read -r path package; do
  expect "$path in $package" "$(owner_of "$path")" "$package"
done << EOF
/usr/lib/$MULTIARCH/libtolvar.so.1.1.0 libtolvar1
/usr/lib/$MULTIARCH/libtolvar.so.1 libtolvar1
/usr/lib/udev/rules.d/60-tolvar.rules libtolvar1
/usr/lib/$MULTIARCH/libtolvar.so libtolvar-dev
/usr/include/TOLVAR.h libtolvar-dev
/usr/lib/$MULTIARCH/pkgconfig/tolvar.pc libtolvar-dev
/usr/lib/$MULTIARCH/cmake/TOLVAR/TOLVARConfig.cmake libtolvar-dev
/usr/lib/$MULTIARCH/cmake/TOLVAR/TOLVARTargets.cmake libtolvar-dev
/usr/bin/tolvarctl tolvar-tools
/usr/bin/tolvar-boardsim tolvar-tools
/usr/share/man/man1/tolvarctl.1.gz tolvar-tools
/usr/share/man/man1/tolvar-boardsim.1.gz tolvar-tools
/usr/share/bash-completion/completions/tolvarctl tolvar-tools
/usr/bin/tolvard tolvard
/usr/share/man/man1/tolvard.1.gz tolvard
/usr/share/man/man5/tolvard.conf.5.gz tolvard
/usr/lib/systemd/system/tolvard.service tolvard
/usr/lib/sysusers.d/tolvar.conf tolvard
$SERVICE_CONFIG tolvard
$PYTHON_DIR/__init__.py python3-tolvar
$PYTHON_DIR/py.typed python3-tolvar
EOF
for package in "${SPLIT_PACKAGES[@]}"; do
  [ -f "/usr/share/doc/$package/copyright" ] || fail "$package has no /usr/share/doc/$package/copyright"
done
echo "ok: each package's copyright in /usr/share/doc/PACKAGE"

for program in tolvarctl tolvar-boardsim; do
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
expect "conffiles of tolvard" "$(dpkg-query -W -f='${Conffiles}' tolvard | awk 'NF { print $1 }')" \
  "$SERVICE_CONFIG"
cmp -s "$SERVICE_CONFIG" "$source_dir/packaging/linux/tolvard.conf" ||
  fail "$SERVICE_CONFIG is not the sample configuration"
expect "tolvard --check-config" "$(tolvard --check-config "$SERVICE_CONFIG")" \
  "$SERVICE_CONFIG: good"
unit=/usr/lib/systemd/system/tolvard.service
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
expect_service_enabled "after dpkg -i"

MANPAGER=cat MANWIDTH=80 man tolvarctl 2> /dev/null | grep -q '^EXIT STATUS' ||
  fail "man tolvarctl shows no EXIT STATUS section"
expect "pkg-config --modversion tolvar" "$(pkg-config --modversion tolvar)" 1.1.0
cmp -s /usr/lib/udev/rules.d/60-tolvar.rules "$source_dir/packaging/linux/60-tolvar.rules" ||
  fail "the udev rule is not installed in /usr/lib/udev/rules.d"
echo "ok: udev rule in /usr/lib/udev/rules.d"
expect "bash completion" \
  "$(bash --norc -c 'source /usr/share/bash-completion/completions/tolvarctl; complete -p tolvarctl')" \
  "complete -F _tolvarctl tolvarctl"
# Byte-compiled by its postinst, as Debian's own Python packages are.
[ -d "$PYTHON_DIR/__pycache__" ] || fail "python3-tolvar's postinst compiled nothing"
echo "ok: $PYTHON_DIR byte-compiled"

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

# An application built against libtolvar-dev, found where the system looks.
cc -std=c11 -Wall -Wextra -Werror "$source_dir/tests/package/consumer/consumer.c" \
  -o "$work/with-pkg-config" $(pkg-config --cflags --libs tolvar)
expect "application built with pkg-config" "$(timeout 60 "$work/with-pkg-config" 1 0x3C)" \
  "dout 0x3C din 0x1234 version 1.1.0 2026-12-18"
cmake -S "$source_dir/tests/package/consumer" -B "$work/with-cmake" > "$work/cmake.out" ||
  fail "configuring with find_package: $(cat "$work/cmake.out")"
expect "find_package(TOLVAR) found" "$(grep '^TOLVAR_DIR:' "$work/with-cmake/CMakeCache.txt")" \
  "TOLVAR_DIR:PATH=/usr/lib/$MULTIARCH/cmake/TOLVAR"
cmake --build "$work/with-cmake" > "$work/build.out" || fail "building: $(cat "$work/build.out")"
expect "application built with find_package" "$(timeout 60 "$work/with-cmake/consumer" 1 0xC3)" \
  "dout 0xC3 din 0x1234 version 1.1.0 2026-12-18"
expect "tolvarctl dout get" "$(timeout 60 tolvarctl dout get)" "0xC3 11000011"
# The Python package under Debian's own python3, from no source tree and told nothing: the
# loader's search finds the installed libtolvar.so.1. It may write byte code as root does.
python_says=$(cd / && env -u TOLVAR_LIBRARY -u PYTHONPATH -u PYTHONHOME -u PYTHONDONTWRITEBYTECODE \
  timeout 60 /usr/bin/python3 -c 'import tolvar
with tolvar.open(1) as board:
    board.dout = 0x5A
    print(tolvar.__file__, hex(board.din))') || fail "python3 with the installed tolvar failed"
expect "/usr/bin/python3 -c 'import tolvar'" "$python_says" "$PYTHON_DIR/__init__.py 0x1234"
expect "tolvarctl dout get after Python" "$(timeout 60 tolvarctl dout get)" "0x5A 01011010"
kill "$sim"
wait "$sim" || true
sim=""

# What the service keeps in its state directory (its history), as a running service leaves it.
mkdir -p /var/lib/tolvar && touch /var/lib/tolvar/history.db
# Removal, each package before those it needs.
for package in "${SPLIT_PACKAGES[@]}"; do
  installed_files "$package" "$work/files"
  dpkg -r "$package"
  expect_removed "$package" "$work/files"
done
[ ! -e "$PYTHON_DIR" ] || fail "dpkg -r python3-tolvar left $(find "$PYTHON_DIR")"
echo "ok: nothing left in $PYTHON_DIR"
[ -e /var/lib/tolvar/history.db ] || fail "dpkg -r tolvard took the history; only a purge does"
# Purged, the packages are forgotten, with the service's configuration, enablement, mask and
# history.
purge_all
[ ! -e /var/lib/tolvar ] || fail "dpkg --purge tolvard left /var/lib/tolvar"
echo "ok: the history went with the purge"
