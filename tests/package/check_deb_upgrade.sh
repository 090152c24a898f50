#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The split packages over the single package tolvar 1.1.0, as root: dpkg -i of 1.1.0, an
# administrator's change to its configuration, then dpkg -i of the new packages, which must
# take over its files without a conflict, keep the changed configuration without asking and
# leave the service enabled; then the transitional tolvar is purged (the configuration stays
# with tolvard), and every package purged, leaving nothing behind.
# Usage: check_deb_upgrade.sh RELEASED_1.1.0.deb PACKAGES_DIR SOURCE_DIR
set -eu
released=$1
packages_dir=$2
source_dir=$3
. "$(dirname "$0")/deb_checks.sh"

require_none_installed
dpkg -i "$released" > "$work/dpkg.out" 2>&1 || fail "dpkg -i $released: $(cat "$work/dpkg.out")"
expect "tolvar installed" "$(status_of tolvar)" "installed 1.1.0"
expect_service_enabled "with tolvar 1.1.0"
printf '\n# Changed by the administrator: kept across the upgrade.\n' >> "$SERVICE_CONFIG"
cp "$SERVICE_CONFIG" "$work/changed.conf"
cmp -s "$SERVICE_CONFIG" "$source_dir/packaging/linux/tolvard.conf" && fail "the change did not land"

# A package that takes over some of 1.1.0's files alone would leave 1.1.0 without them: dpkg
# refuses it, as it breaks tolvar 1.1.0.
dpkg -i "$(deb_of libtolvar1)" < /dev/null > "$work/dpkg.out" 2>&1 &&
  fail "dpkg -i libtolvar1 alone over tolvar 1.1.0 was let through: $(cat "$work/dpkg.out")"
grep -q "libtolvar1 breaks tolvar (<< $SPLIT_VERSION)" "$work/dpkg.out" ||
  fail "dpkg -i libtolvar1 alone failed, but not as breaking tolvar: $(cat "$work/dpkg.out")"
expect "libtolvar1 after dpkg -i of it alone" "$(status_of libtolvar1)" not-installed
expect "tolvar after dpkg -i libtolvar1 alone" "$(status_of tolvar)" "installed 1.1.0"

# As apt does it: the packages that take over 1.1.0's files unpacked over it first, each
# replacing the files it now holds (1.1.0 deconfigured meanwhile, as they break it), then tolvar
# upgraded to the transitional package. A question about the configuration would wait for an
# answer: none comes, and the time is bounded.
files=()
for package in libtolvar1 libtolvar-dev python3-tolvar tolvar-tools tolvard "$TRANSITIONAL"; do
  files+=("$(deb_of "$package")")
done
timeout 600 dpkg -i --auto-deconfigure "${files[@]}" < /dev/null > "$work/dpkg.out" 2>&1 ||
  fail "dpkg -i over tolvar 1.1.0: $(cat "$work/dpkg.out")"
grep -q "Configuration file '$SERVICE_CONFIG'" "$work/dpkg.out" &&
  fail "dpkg asked about $SERVICE_CONFIG: $(cat "$work/dpkg.out")"
version=$(dpkg-deb -f "$(deb_of libtolvar1)" Version)
for package in "$TRANSITIONAL" "${SPLIT_PACKAGES[@]}"; do
  expect "$package after the upgrade" "$(status_of "$package")" "installed $version"
done
# Every file in one package only, and none of 1.1.0's left to the transitional package but
# its documentation.
shared=""
for package in "$TRANSITIONAL" "${SPLIT_PACKAGES[@]}"; do
  while read -r path; do
    [ -d "$path" ] && [ ! -L "$path" ] && continue
    case "$(owner_of "$path")" in *,*) shared="$shared $path" ;; esac
  done < <(dpkg-query -L "$package")
done
expect "files held by two packages" "$shared" ""
expect "files of the transitional tolvar" \
  "$(dpkg-query -L tolvar | while read -r path; do [ -d "$path" ] || echo "$path"; done | sort | tr '\n' ' ')" \
  "/usr/share/doc/tolvar/changelog.Debian.gz /usr/share/doc/tolvar/copyright "
cmp -s "$SERVICE_CONFIG" "$work/changed.conf" || fail "the upgrade did not keep the changed $SERVICE_CONFIG"
echo "ok: the changed $SERVICE_CONFIG kept"
expect "$SERVICE_CONFIG held by" "$(owner_of "$SERVICE_CONFIG")" tolvard
expect "conffiles of tolvard" "$(dpkg-query -W -f='${Conffiles}' tolvard | awk 'NF { print $1 }')" \
  "$SERVICE_CONFIG"
expect "tolvard --check-config" "$(tolvard --check-config "$SERVICE_CONFIG")" "$SERVICE_CONFIG: good"
expect_service_enabled "after the upgrade"
expect "tolvarctl --help" "$(tolvarctl --help | head -c 16)" "usage: tolvarctl"

# The transitional package goes, as its description says it may: the configuration, the
# service's state and everything else stay with the packages that hold them now.
dpkg --purge "$TRANSITIONAL" > "$work/dpkg.out" 2>&1 || fail "dpkg --purge tolvar: $(cat "$work/dpkg.out")"
cmp -s "$SERVICE_CONFIG" "$work/changed.conf" || fail "purging tolvar took $SERVICE_CONFIG"
echo "ok: purging tolvar kept $SERVICE_CONFIG"
expect_service_enabled "after purging tolvar"
expect "tolvard --check-config after purging tolvar" \
  "$(tolvard --check-config "$SERVICE_CONFIG")" "$SERVICE_CONFIG: good"

for package in "${SPLIT_PACKAGES[@]}"; do
  installed_files "$package" "$work/files"
  dpkg -r "$package"
  expect_removed "$package" "$work/files"
done
purge_all
