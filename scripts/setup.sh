#!/usr/bin/env bash
# Installs what building and testing need on a fresh Debian 12 machine.
set -eu
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends \
  cmake ninja-build g++ make pkg-config ca-certificates \
  libgtest-dev libgmock-dev googletest libbenchmark-dev \
  clang-14 libclang-rt-14-dev valgrind python3 python3-serial socat \
  g++-mingw-w64-x86-64 g++-mingw-w64-i686 binutils-mingw-w64 \
  wine64 wine32:i386 gnuplot-nox
