#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A stand-in for the released single package tolvar 1.1.0, to upgrade from: the files a plain
# install of a deb-preset build puts under /usr and /etc (the very paths 1.1.0 held; what only
# the split packages add installs with their components alone), with the control file and
# maintainer scripts 1.1.0 was released with (released-1.1.0/).
# Usage: make_released_package.sh BUILD_DIR OUTPUT.deb
set -eu
build=$1
output=$2
released=$(cd "$(dirname "$0")" && pwd)/released-1.1.0
stage=$(mktemp -d /tmp/tolvar-released-XXXXXX)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage/root cmake --install "$build" > "$stage/install.log" ||
  { cat "$stage/install.log" >&2; exit 1; }
# 1.1.0 was a native package: its changelog had the native name.
mv "$stage/root/usr/share/doc/tolvar/changelog.Debian.gz" "$stage/root/usr/share/doc/tolvar/changelog.gz"
mkdir "$stage/root/DEBIAN"
sed "s/^Architecture: .*/Architecture: $(dpkg --print-architecture)/" "$released/control" \
  > "$stage/root/DEBIAN/control"
for file in postinst prerm postrm triggers conffiles shlibs; do
  install -m "$([ -x "$released/$file" ] && echo 755 || echo 644)" "$released/$file" \
    "$stage/root/DEBIAN/$file"
done
dpkg-deb --root-owner-group --build "$stage/root" "$output" > /dev/null
