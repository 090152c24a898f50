#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian package: built by CPack from the deb preset, checked by lintian (no errors allowed,
# warnings shown), then installed, used and removed with dpkg (as root). Where mount namespaces
# and overlayfs are at hand, /usr, /etc and /var are overlaid for that check, so the machine's
# own system stays untouched; otherwise the package is installed on the machine itself.
set -eu
cd "$(dirname "$0")/.."
echo "== Debian package: lintian, install, use, removal"
jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset deb > /dev/null
cmake --build --preset deb -j "$jobs"
rm -rf build/deb/packages
cpack --config build/deb/CPackConfig.cmake
deb=$(echo build/deb/packages/tolvar_*.deb)
[ -f "$deb" ] || { echo "no package was made" >&2; exit 1; }

echo "== lintian $deb"
lintian_status=0
lintian --fail-on error "$deb" > build/deb/lintian.txt 2>&1 || lintian_status=$?
grep -v 'running with root privileges' build/deb/lintian.txt || true
if [ "$lintian_status" -ne 0 ]; then
  echo "lintian reports errors (status $lintian_status)" >&2
  exit 1
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "installing the package needs root: run this script as root" >&2
  exit 1
fi
check=(bash tests/package/check_deb_install.sh "$PWD/$deb" "$PWD")
# The overlays' layers are in a tmpfs mounted inside the namespace: all of it vanishes with it.
layers=$(mktemp -d /tmp/tolvar-deb-layers-XXXXXX)
trap 'rmdir "$layers"' EXIT
overlaid='set -eu
layers=$1
shift
mount -t tmpfs tmpfs "$layers"
for d in usr etc var; do
  mkdir -p "$layers/$d/upper" "$layers/$d/work"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$layers/$d/upper,workdir=$layers/$d/work" "/$d"
done
exec "$@"'
if unshare --mount --propagation private sh -c "$overlaid" sh "$layers" true 2> /dev/null; then
  echo "== dpkg -i / use / dpkg -r, with /usr, /etc and /var overlaid in a private namespace"
  unshare --mount --propagation private sh -c "$overlaid" sh "$layers" "${check[@]}"
else
  echo "== dpkg -i / use / dpkg -r, on this machine"
  "${check[@]}"
fi
