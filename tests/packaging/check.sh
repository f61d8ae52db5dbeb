#!/usr/bin/env bash
# Checks installing and packaging a built tree:
#   check.sh BUILD_DIR
# - cmake --install into a temporary prefix puts quorvel and quorvel-peer
#   in bin, dbus-send and quorvel-session-bridge in libexec/quorvel, both
#   units in lib/systemd/system (their ExecStart naming the installed
#   programs, the service's PATH starting with libexec/quorvel) and the
#   bridge's D-Bus policy in share/dbus-1/system.d;
# - systemd-analyze verify accepts both units without a single complaint
#   (it only warns about unknown keys and bad values, so any output fails);
# - the Debian package holds the same files, its units name /usr, it depends
#   on wl-clipboard, dbus and libsystemd0 and recommends xdg-utils.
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
bridge_unit=$prefix/lib/systemd/system/quorvel-session-bridge.service
for program in bin/quorvel bin/quorvel-peer libexec/quorvel/dbus-send libexec/quorvel/quorvel-session-bridge; do
  [[ -x $prefix/$program ]] || failed "$program not installed"
done
for file in "$unit" "$bridge_unit" "$prefix/share/dbus-1/system.d/quorvel-session-bridge.conf"; do
  [[ -f $file ]] || failed "${file#"$prefix/"} not installed"
done
grep -qx "ExecStart=$prefix/bin/quorvel" "$unit" || failed "installed unit: $(grep ExecStart "$unit")"
grep -q "^Environment=PATH=$prefix/libexec/quorvel:" "$unit" || failed "installed unit: $(grep PATH= "$unit")"
grep -qx "ExecStart=$prefix/libexec/quorvel/quorvel-session-bridge" "$bridge_unit" ||
  failed "installed bridge unit: $(grep ExecStart "$bridge_unit")"
find "$prefix" -type f | sed "s#^$prefix/##" | sort

echo "== systemd-analyze verify"
# NOTE: verify checks that ExecStart= exists: the bridge's unit names the
# installed bridge, so it is verified next to it.
verify_unit "$unit"
verify_unit "$bridge_unit"

echo "== cpack -G DEB"
cpack --config "$build/CPackConfig.cmake" -B "$work/deb" >/dev/null
debs=("$work"/deb/*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || failed "expected one .deb, found: ${debs[*]}"
deb=${debs[0]}
echo "$(basename "$deb"):"
dpkg-deb -c "$deb"
listing=$(dpkg-deb -c "$deb" | awk '{print $NF}')
for file in ./usr/bin/quorvel ./usr/bin/quorvel-peer ./usr/lib/systemd/system/quorvel.service \
    ./usr/libexec/quorvel/dbus-send ./usr/libexec/quorvel/quorvel-session-bridge \
    ./usr/lib/systemd/system/quorvel-session-bridge.service \
    ./usr/share/dbus-1/system.d/quorvel-session-bridge.conf; do
  grep -qx -- "$file" <<<"$listing" || failed "$file missing from the package"
done
# NOTE: read whole before grep -q, which would end the pipe early (pipefail).
packaged_unit=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/system/quorvel.service)
grep -qx "ExecStart=/usr/bin/quorvel" <<<"$packaged_unit" || failed "packaged unit does not start /usr/bin/quorvel"
grep -q "^Environment=PATH=/usr/libexec/quorvel:" <<<"$packaged_unit" ||
  failed "packaged unit does not put /usr/libexec/quorvel first in PATH"
packaged_bridge_unit=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/system/quorvel-session-bridge.service)
grep -qx "ExecStart=/usr/libexec/quorvel/quorvel-session-bridge" <<<"$packaged_bridge_unit" ||
  failed "packaged bridge unit does not start /usr/libexec/quorvel/quorvel-session-bridge"

[[ $(dpkg-deb -f "$deb" Package) == quorvel ]] || failed "package name: $(dpkg-deb -f "$deb" Package)"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for package in wl-clipboard dbus libsystemd0; do
  grep -qE "(^|, )$package(\$|,| )" <<<"$depends" || failed "does not depend on $package"
done
recommends=$(dpkg-deb -f "$deb" Recommends)
echo "Recommends: $recommends"
grep -qE "(^|, )xdg-utils(\$|,| )" <<<"$recommends" || failed "does not recommend xdg-utils"
[[ -n $(dpkg-deb -f "$deb" Maintainer) ]] || failed "no maintainer"
echo "packaging: ok"
