#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Cross-builds the libraries the service needs on Windows from Debian's own source packages,
# with Debian's patches, into build/windows-deps/PROCESSOR/{include,lib}:
#   include/httplib.h          cpp-httplib as upstream ships it: one header, declarations and
#                              code (Debian's split library is made for its own build only)
#   lib/libmosquitto.a         the MQTT client library, static, without TLS
#   lib/libmodbus.a            libmodbus, static, by its own autotools build
#   lib/libsqlite3.a           SQLite, static: its one-file form made by its own tools here,
#                              then compiled for Windows
# cmake/windows_deps.cmake makes imported targets of them. The folder is a cache: while the
# versions below, this script, the toolchain files and the compiler are those its file
# "versions" records, nothing is fetched or built.
#   build-windows-deps.sh [x86_64|i686]   (default x86_64)
# A source package not yet downloaded is taken from the archive the machine's deb lines name:
# the deb-src lines are added for it (as root, or through sudo) if they are missing.
set -eu
cd "$(dirname "$0")/.."
me=build-windows-deps.sh

# Source package and its version, exactly as this Debian release ships it: a fetch fails when
# the archive has moved on, and names the version to write here.
pins="cpp-httplib 0.11.4+ds-1+deb12u1
mosquitto 2.0.11-1.2+deb12u2
libmodbus 3.1.6-2.1+deb12u1
sqlite3 3.40.1-2+deb12u2"

processor=${1:-x86_64}
case "$processor" in
  x86_64 | i686) ;;
  *) echo "usage: scripts/$me [x86_64|i686]" >&2; exit 2 ;;
esac
host=$processor-w64-mingw32
toolchain=$PWD/cmake/mingw-$processor.cmake
jobs=$(nproc 2>/dev/null || echo 2)
root=$PWD/build/windows-deps
downloads=$root/sources
out=$root/$processor
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

fail() {
  echo "$me: $*" >&2
  exit 1
}

# What the cache was built from: a change to any line builds it again.
recipe() {
  echo "$pins"
  sha256sum scripts/$me cmake/mingw-common.cmake "$toolchain" | sed "s|$PWD/||"
  dpkg-query -W -f '${Package} ${Version}\n' "gcc-mingw-w64-${processor/_/-}-posix" \
    "mingw-w64-${processor/_/-}-dev"
}

command -v "$host-gcc-posix" > /dev/null || fail "$host-gcc-posix is missing: run scripts/setup.sh"
mkdir -p "$root"
if [ -f "$out/versions" ] && [ "$(cat "$out/versions")" = "$(recipe)" ]; then
  echo "Windows dependencies for $processor: cached in ${out#"$PWD"/}"
  exit 0
fi
exec 9> "$root/.lock"
flock -w 1800 9 || fail "another build of $root held its lock for 30 minutes"
if [ -f "$out/versions" ] && [ "$(cat "$out/versions")" = "$(recipe)" ]; then
  echo "Windows dependencies for $processor: built meanwhile in ${out#"$PWD"/}"
  exit 0
fi

# Each enabled deb entry of this release's own suites, as a deb-src entry: the same archive,
# mirror and keyring, in the form it was written in.
add_source_lines() {
  local codename list stanzas lines
  codename=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release)
  list=/etc/apt/sources.list.d/tolvar-deb-src
  stanzas=$(for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    awk -v codename="$codename" 'BEGIN { RS = ""; ORS = "" }
      /(^|\n)Types:[^\n]*deb( |\n|$)/ && $0 ~ ("(^|\n)Suites:[^\n]* " codename) &&
      !/(^|\n)Enabled: *no/ {
        n = split($0, lines, "\n")
        for (i = 1; i <= n; i++) {
          if (lines[i] ~ /^#/) continue
          print (lines[i] ~ /^Types:/ ? "Types: deb-src" : lines[i]) "\n"
        }
        print "\n"
      }' "$file"
  done)
  lines=$(for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    awk -v codename="$codename" '$1 == "deb" {
        i = 2
        if ($i ~ /^\[/) { while (i < NF && $i !~ /\]$/) i++; i++ }
        if (index($(i + 1), codename) == 1) { $1 = "deb-src"; print }
      }' "$file"
  done)
  [ -n "$stanzas$lines" ] || fail "no deb line in /etc/apt for Debian's $codename to add deb-src for"
  echo "$me: adding deb-src lines for Debian's $codename archive"
  if [ -n "$stanzas" ]; then echo "$stanzas" | $SUDO tee "$list.sources" > /dev/null; fi
  if [ -n "$lines" ]; then echo "$lines" | $SUDO tee "$list.list" > /dev/null; fi
  $SUDO apt-get update -q > /dev/null
}

newest_source() {
  local version newest=""
  for version in $(apt-cache showsrc --only-source "$1" 2> /dev/null | sed -n 's/^Version: //p'); do
    if [ -z "$newest" ] || dpkg --compare-versions "$version" gt "$newest"; then
      newest=$version
    fi
  done
  echo "$newest"
}

# The pinned version of a source package, downloaded once into build/windows-deps/sources and
# unpacked into $2 by dpkg-source, which checks every file against the .dsc and applies
# Debian's patches.
unpack() {
  local name=$1 tree=$2 version dsc shipped sandbox=()
  version=$(echo "$pins" | awk -v name="$name" '$1 == name { print $2 }')
  dsc=$downloads/${name}_$version.dsc
  if [ ! -f "$dsc" ]; then
    if [ -z "$(newest_source "$name")" ]; then add_source_lines; fi
    shipped=$(newest_source "$name")
    [ -n "$shipped" ] || fail "apt knows no source package $name"
    [ "$shipped" = "$version" ] ||
      fail "Debian ships $name $shipped, pinned is $version: pin $shipped in scripts/$me"
    # As root, apt's download user could not write into the build tree.
    if [ "$(id -u)" -eq 0 ]; then sandbox=(-o APT::Sandbox::User=root); fi
    mkdir -p "$downloads"
    (cd "$downloads" && timeout 600 apt-get source -q --download-only "${sandbox[@]}" \
      "$name=$version" > /dev/null) || fail "could not download $name $version"
  fi
  rm -rf "$tree"
  # Without Debian's keyring the maintainer's signature goes unchecked (dpkg-source says so in
  # the log): apt took the .dsc by its hash in the archive's signed index.
  logged "$logs/$name.log" dpkg-source -x "$dsc" "$tree"
  [ "$(dpkg-parsechangelog -l "$tree/debian/changelog" -S Version)" = "$version" ] ||
    fail "$dsc unpacked to another version than $version"
}

# Runs a step with its output in a log, shown in part when the step fails.
logged() {
  local log=$1
  shift
  if ! "$@" >> "$log" 2>&1; then
    tail -n 40 "$log" >&2
    fail "failed: $* (the whole log: ${log#"$PWD"/})"
  fi
}

work=$root/work-$processor
stage=$root/$processor.new
logs=$root/logs-$processor
rm -rf "$work" "$stage" "$logs"
# The logs stay for a look after a failure; what was half built does not.
trap 'rm -rf "$work" "$stage"' EXIT
mkdir -p "$work" "$stage/include" "$stage/lib" "$logs"
started=$(date +%s)

unpack cpp-httplib "$work/cpp-httplib"
install -m 644 "$work/cpp-httplib/httplib.h" "$stage/include/"

unpack mosquitto "$work/mosquitto"
# The static client library alone: no broker, clients, plugins or C++ wrapper, and no TLS.
logged "$logs/mosquitto.log" cmake -G Ninja -S "$work/mosquitto" -B "$work/mosquitto-build" \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release -DWITH_STATIC_LIBRARIES=ON \
  -DWITH_TLS=OFF -DWITH_CJSON=OFF -DWITH_SRV=OFF -DWITH_LIB_CPP=OFF -DWITH_CLIENTS=OFF \
  -DWITH_BROKER=OFF -DWITH_APPS=OFF -DWITH_PLUGINS=OFF -DDOCUMENTATION=OFF
logged "$logs/mosquitto.log" cmake --build "$work/mosquitto-build" --target libmosquitto_static \
  -j "$jobs"
install -m 644 "$work/mosquitto-build/lib/libmosquitto_static.a" "$stage/lib/libmosquitto.a"
install -m 644 "$work/mosquitto/include/mosquitto.h" "$work/mosquitto/include/mqtt_protocol.h" \
  "$stage/include/"

unpack libmodbus "$work/libmodbus"
# The source package holds no configure script: Debian's build makes it the same way.
(cd "$work/libmodbus" && logged "$logs/libmodbus.log" autoreconf -fi)
mkdir -p "$work/libmodbus-build"
(cd "$work/libmodbus-build" &&
  logged "$logs/libmodbus.log" ../libmodbus/configure --host="$host" CC="$host-gcc-posix" \
    CFLAGS=-O2 --prefix="$work/libmodbus-install" --enable-static --disable-shared \
    --disable-tests --without-documentation &&
  logged "$logs/libmodbus.log" make -j "$jobs" &&
  logged "$logs/libmodbus.log" make install)
install -m 644 "$work/libmodbus-install/lib/libmodbus.a" "$stage/lib/"
cp -r "$work/libmodbus-install/include/modbus" "$stage/include/"

unpack sqlite3 "$work/sqlite3"
# The source tree's own tools (tclsh and programs built for this machine) make the one-file
# sqlite3.c; that alone is compiled for Windows.
mkdir -p "$work/sqlite3-build"
(cd "$work/sqlite3-build" &&
  logged "$logs/sqlite3.log" ../sqlite3/configure --disable-tcl &&
  logged "$logs/sqlite3.log" make sqlite3.c sqlite3.h)
logged "$logs/sqlite3.log" "$host-gcc-posix" -O2 -DSQLITE_THREADSAFE=1 \
  -DSQLITE_OMIT_LOAD_EXTENSION -c "$work/sqlite3-build/sqlite3.c" -o "$work/sqlite3.o"
logged "$logs/sqlite3.log" "$host-ar" rcs "$stage/lib/libsqlite3.a" "$work/sqlite3.o"
install -m 644 "$work/sqlite3-build/sqlite3.h" "$stage/include/"

recipe > "$stage/versions"
rm -rf "$out"
mv "$stage" "$out"
took=$(($(date +%s) - started))
echo "Windows dependencies for $processor built in $took s into ${out#"$PWD"/}:"
echo "  ${pins//$'\n'/$'\n'  }"
