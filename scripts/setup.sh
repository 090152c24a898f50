#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is needed on a fresh Debian 12 machine.
#   setup.sh build   the Linux build, its tests and the demo
#   setup.sh all     that, and the Windows cross-build, Wine and the benchmark tools (default)
# Debian's wine package brings the wine, wineserver and wineboot launchers the Wine stage calls;
# wine64 and wine32 alone put nothing on PATH. python3-pymodbus imports python3-serial-asyncio,
# which it only recommends. The Windows build uses the -posix mingw-w64 compilers (std::thread);
# autoconf, automake and libtool make libmodbus's configure script, tcl SQLite's one-file form, for
# scripts/build-windows-deps.sh, which adds the deb-src lines it needs itself. python3-jinja2
# renders the Home Assistant templates tolvard publishes, in its MQTT tests, as Home Assistant does.
set -eu
profile=${1:-all}
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
packages="cmake ninja-build g++ make pkg-config ca-certificates libgtest-dev libgmock-dev googletest
  libbenchmark-dev python3
  libmosquitto-dev nlohmann-json3-dev mosquitto python3-paho-mqtt python3-jinja2 openssl
  libcpp-httplib-dev libssl-dev libcli11-dev
  libtoml11-dev libsystemd-dev libsqlite3-dev
  libmodbus-dev mbpoll python3-pymodbus python3-serial-asyncio"
if [ "$profile" = all ]; then
  packages="$packages clang-14 libclang-rt-14-dev valgrind python3-serial socat
    g++-mingw-w64-x86-64 g++-mingw-w64-i686 g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix
    binutils-mingw-w64 autoconf automake libtool tcl wine wine64 wine32:i386 gnuplot-nox
    clang-format llvm-14 lld-14 zip unzip file
    python3-pytest mypy python3-venv python3-pip python3-setuptools mono-mcs mono-runtime mono-devel
    lintian man-db dpkg-dev udev systemd adduser
    chromium chromium-driver python3-selenium
    mosquitto-clients"
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
  fi
fi
$SUDO apt-get update -q
# shellcheck disable=SC2086
$SUDO apt-get install -y -q --no-install-recommends $packages
