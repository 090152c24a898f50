# SPDX-License-Identifier: MIT
# What check_deb_install.sh and check_deb_upgrade.sh share, sourced by both: the packages, a
# private work folder, and the checks of what dpkg leaves behind. Needs packages_dir set.

# The packages that hold files, in the order they can be removed (each before those it needs),
# and the transitional one that replaced the single package of 1.1.0.
SPLIT_PACKAGES=(python3-tolvar tolvard tolvar-tools libtolvar-dev libtolvar1)
TRANSITIONAL=tolvar
# The first version of the split packages: those taking over 1.1.0's files replace and break
# tolvar before it.
SPLIT_VERSION=1.1.0-2
SERVICE_CONFIG=/etc/tolvar/tolvard.conf
MULTIARCH=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
PYTHON_DIR=/usr/lib/python3/dist-packages/tolvar

work=$(mktemp -d /tmp/tolvar-deb-check-XXXXXX)
chmod 700 "$work"
sim=""
finish() {
  if [ -n "$sim" ]; then kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; fi
  # Where nothing is overlaid a failed check still leaves the machine as it found it.
  dpkg --purge "${SPLIT_PACKAGES[@]}" "$TRANSITIONAL" > /dev/null 2>&1 || true
  rm -rf "$work"
}
trap finish EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
expect() {  # expect WHAT ACTUAL EXPECTED
  [ "$2" = "$3" ] || fail "$1: got '$2', expected '$3'"
  echo "ok: $1"
}

deb_of() {  # deb_of PACKAGE: its one .deb in packages_dir
  local found=("$packages_dir/$1"_*.deb)
  [ "${#found[@]}" -eq 1 ] && [ -f "${found[0]}" ] || fail "not one $1_*.deb in $packages_dir"
  echo "${found[0]}"
}

status_of() {  # status_of PACKAGE: dpkg's status and version, or not-installed
  local status
  status=$(dpkg-query -W -f='${db:Status-Status} ${Version}' "$1" 2> /dev/null) || status=""
  case "$status" in
    "" | "not-installed "*) echo not-installed ;;
    *) echo "$status" ;;
  esac
}

owner_of() {  # owner_of PATH: the packages dpkg says hold it
  dpkg-query -S "$1" 2> /dev/null | sed -n 's/: .*//p' | head -n 1
}

require_none_installed() {
  local package
  for package in "${SPLIT_PACKAGES[@]}" "$TRANSITIONAL"; do
    case "$(status_of "$package")" in
      not-installed | config-files*) ;;
      *) fail "$package is installed on this machine already; remove it first (dpkg -r $package)" ;;
    esac
  done
}

installed_files() {  # installed_files PACKAGE FILE: what it holds, to check after removal
  dpkg-query -L "$1" > "$2"
}

# After dpkg -r: none of the package's files left but its configuration, which only a purge
# takes, and none of the directories it alone had.
expect_removed() {  # expect_removed PACKAGE FILE
  local path left=""
  while read -r path; do
    if [ "$path" = "$SERVICE_CONFIG" ] || [ "$path" = "${SERVICE_CONFIG%/*}" ]; then
      [ -f "$SERVICE_CONFIG" ] || fail "dpkg -r $1 took the configuration; only a purge does"
    elif [ -L "$path" ] || [ -f "$path" ]; then
      left="$left $path"
    elif [ -d "$path" ] && ! dpkg-query -S "$path" > /dev/null 2>&1; then
      left="$left $path/"
    fi
  done < "$2"
  expect "files of $1 left after dpkg -r" "$left" ""
}

# The service as its postinst left it: enabled for multi-user.target and not masked.
expect_service_enabled() {  # expect_service_enabled WHEN
  [ -L /etc/systemd/system/multi-user.target.wants/tolvard.service ] ||
    fail "$1: tolvard.service is not enabled for multi-user.target"
  [ ! -L /etc/systemd/system/tolvard.service ] ||
    fail "$1: tolvard.service is masked ($(readlink /etc/systemd/system/tolvard.service))"
  echo "ok: $1: tolvard.service enabled, not masked"
}

# dpkg --purge of the split packages it still knows (one with no configuration and no postrm
# it forgets at dpkg -r already), then: each forgotten, and nothing of theirs anywhere.
purge_all() {
  local package left known=()
  for package in "${SPLIT_PACKAGES[@]}"; do
    [ "$(status_of "$package")" = not-installed ] || known+=("$package")
  done
  [ "${#known[@]}" -eq 0 ] || dpkg --purge "${known[@]}"
  for package in "${SPLIT_PACKAGES[@]}" "$TRANSITIONAL"; do
    expect "dpkg status of $package after dpkg --purge" "$(status_of "$package")" not-installed
  done
  left=$(find /etc/tolvar /etc/systemd/system /var/lib/systemd/deb-systemd-helper-enabled \
    /var/lib/systemd/deb-systemd-helper-masked /usr/share/doc /usr/lib/python3/dist-packages \
    -name '*tolvar*' 2> /dev/null || true)
  [ ! -e /etc/tolvar ] || left="$left /etc/tolvar"
  expect "files left after dpkg --purge" "$left" ""
}
