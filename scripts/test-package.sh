#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian packages: built by CPack from the deb preset, checked by lintian (no errors and no
# complaint about which package holds the library allowed, other warnings shown), then
# installed, used and removed with dpkg (as root), and installed again over a stand-in for the
# single package tolvar 1.1.0 they replace. Where mount namespaces and overlayfs are at hand,
# /usr, /etc and /var are overlaid for each check, so the machine's own system stays untouched;
# otherwise the packages are installed on the machine itself.
set -eu
cd "$(dirname "$0")/.."
echo "== Debian packages: lintian, install, use, removal, upgrade from 1.1.0"
jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset deb > /dev/null
cmake --build --preset deb -j "$jobs"
rm -rf build/deb/packages
cpack --config build/deb/CPackConfig.cmake
packages=(libtolvar1 libtolvar-dev tolvar-tools tolvard python3-tolvar tolvar)
made=$(cd build/deb/packages && ls *.deb | sed 's/_.*//' | sort | tr '\n' ' ')
expected=$(printf '%s\n' "${packages[@]}" | sort | tr '\n' ' ')
if [ "$made" != "$expected" ]; then
  echo "cpack made the packages '$made', not '$expected'" >&2
  exit 1
fi

echo "== lintian build/deb/packages/*.deb"
lintian_status=0
lintian --fail-on error build/deb/packages/*.deb > build/deb/lintian.txt 2>&1 || lintian_status=$?
grep -v 'running with root privileges' build/deb/lintian.txt || echo "(lintian: no errors, no warnings)"
if [ "$lintian_status" -ne 0 ]; then
  echo "lintian reports errors (status $lintian_status)" >&2
  exit 1
fi
# Not even a warning about the library's package: its name, its soname, its links and shlibs.
library_tags='package-name-doesnt-match-sonames|link-to-shared-library-in-wrong-package'
library_tags="$library_tags|shared-library-lacks-version|no-shlibs|empty-shlibs|duplicate-in-shlibs"
library_tags="$library_tags|outdated-relation-in-shlibs|lacks-ldconfig-trigger"
library_tags="$library_tags|lacks-unversioned-link-to-shared-library|lacks-versioned-link-to-shared-library"
library_tags="$library_tags|sharedobject-in-library-directory-missing-soname"
library_tags="$library_tags|library-package-name-for-application|wrong-section-according-to-package-name"
if grep -Eq ": ($library_tags)( |$)" build/deb/lintian.txt; then
  echo "lintian finds the library in the wrong package or without its soname's name:" >&2
  grep -E ": ($library_tags)( |$)" build/deb/lintian.txt >&2
  exit 1
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "installing the package needs root: run this script as root" >&2
  exit 1
fi
# The released 1.1.0 to upgrade from, made from this build's files (see the script).
released=build/deb/released/tolvar_1.1.0_$(dpkg --print-architecture).deb
mkdir -p build/deb/released
bash tests/package/make_released_package.sh build/deb "$released"
# The overlays' layers are in a tmpfs mounted inside the namespace: all of it vanishes with it,
# so each check starts from the machine as it is.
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
  where="with /usr, /etc and /var overlaid in a private namespace"
  isolated=(unshare --mount --propagation private sh -c "$overlaid" sh "$layers")
else
  where="on this machine"
  isolated=()
fi
echo "== dpkg -i / use / dpkg -r, $where"
"${isolated[@]}" bash tests/package/check_deb_install.sh "$PWD/build/deb/packages" "$PWD"
echo "== dpkg -i over tolvar 1.1.0 / dpkg -r, $where"
"${isolated[@]}" bash tests/package/check_deb_upgrade.sh "$PWD/$released" \
  "$PWD/build/deb/packages" "$PWD"
