#!/usr/bin/env bash
# Checks installing and packaging a built tree:
#   check.sh BUILD_DIR
# - cmake --install into a temporary prefix puts quorvel and quorvel-peer
#   in bin and the systemd unit in lib/systemd/system, its ExecStart naming
#   the installed service;
# - systemd-analyze verify accepts the unit without a single complaint (it
#   only warns about unknown keys and bad values, so any output fails);
# - the Debian package holds the same files, its unit names /usr/bin/quorvel,
#   and it depends on wl-clipboard and dbus.
set -euo pipefail

build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed() {
  echo "FAIL: $*" >&2
  exit 1
}

verify_unit() {
  local output
  output=$(systemd-analyze verify "$1" 2>&1) || failed "systemd-analyze verify: $output"
  [[ -z $output ]] || failed "systemd-analyze verify complains: $output"
}

echo "== cmake --install"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
unit=$prefix/lib/systemd/system/quorvel.service
[[ -x $prefix/bin/quorvel ]] || failed "bin/quorvel not installed"
[[ -x $prefix/bin/quorvel-peer ]] || failed "bin/quorvel-peer not installed"
[[ -f $unit ]] || failed "lib/systemd/system/quorvel.service not installed"
grep -qx "ExecStart=$prefix/bin/quorvel" "$unit" || failed "installed unit: $(grep ExecStart "$unit")"
find "$prefix" -type f | sed "s#^$prefix/##" | sort

echo "== systemd-analyze verify"
verify_unit "$unit"

echo "== cpack -G DEB"
cpack --config "$build/CPackConfig.cmake" -B "$work/deb" >/dev/null
debs=("$work"/deb/*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || failed "expected one .deb, found: ${debs[*]}"
deb=${debs[0]}
echo "$(basename "$deb"):"
dpkg-deb -c "$deb"
listing=$(dpkg-deb -c "$deb" | awk '{print $NF}')
for file in ./usr/bin/quorvel ./usr/bin/quorvel-peer ./usr/lib/systemd/system/quorvel.service; do
  grep -qx -- "$file" <<<"$listing" || failed "$file missing from the package"
done
# NOTE: read whole before grep -q, which would end the pipe early (pipefail).
packaged_unit=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/system/quorvel.service)
grep -qx "ExecStart=/usr/bin/quorvel" <<<"$packaged_unit" || failed "packaged unit does not start /usr/bin/quorvel"

[[ $(dpkg-deb -f "$deb" Package) == quorvel ]] || failed "package name: $(dpkg-deb -f "$deb" Package)"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for package in wl-clipboard dbus; do
  grep -qE "(^|, )$package(\$|,| )" <<<"$depends" || failed "does not depend on $package"
done
[[ -n $(dpkg-deb -f "$deb" Maintainer) ]] || failed "no maintainer"
echo "packaging: ok"
