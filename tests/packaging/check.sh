#!/usr/bin/env bash
# Checks installing and packaging a built tree:
#   check.sh BUILD_DIR
# - cmake --install into a temporary prefix puts each file in its place: the
#   programs (quorvel and quorvel-peer in bin, dbus-send and
#   quorvel-session-bridge and quorvel-notify in libexec/quorvel, the GNOME
#   wl-copy and wl-paste in libexec/quorvel/gnome), the two
#   system units and the two user units of sync (their
#   ExecStart naming the installed programs, the service's PATH starting with
#   libexec/quorvel), the bridge's D-Bus policy, the manual pages, the bash
#   completion where bash-completion loads it, the changelog and the
#   copyright file, the GNOME Shell extension's two folders and the schema
#   default that enables it;
# - systemd-analyze verify accepts both units without a single complaint (it
#   only warns about unknown keys and bad values, so any output fails), and
#   finds the manual pages that their Documentation= lines name;
# - the Debian package holds the same files under /usr, its units name /usr,
#   it depends on wl-clipboard, dbus and libsystemd0 and recommends
#   xdg-utils, its changelog opens with the package's version, its copyright
#   file names the licence, its quorvel-peer --version prints the package's
#   version, and each manual page renders with man -l without a warning;
# - the extension's folders are named after their metadata's UUIDs, for
#   shell versions that do not overlap, and the schema default compiles
#   with GNOME Shell's schema and enables both;
# - the package's postinst, prerm and postrm are there with mode 0755 and
#   name both units: postinst enables and starts them, prerm stops them,
#   postrm purges what enabled them;
# - lintian reports no error and no warning on the package (its info and
#   pedantic tags are shown).
set -euo pipefail

build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed() {
  echo "FAIL: $*" >&2
  exit 1
}

# Relative to the prefix; the package has them under /usr.
manual_pages=(
  share/man/man8/quorvel.8.gz
  share/man/man1/quorvel-peer.1.gz
  share/man/man8/quorvel-session-bridge.8.gz
  share/man/man1/dbus-send.1quorvel.gz
  share/man/man1/quorvel-notify.1.gz
)
files=(
  bin/quorvel
  bin/quorvel-peer
  libexec/quorvel/dbus-send
  libexec/quorvel/quorvel-session-bridge
  libexec/quorvel/quorvel-notify
  libexec/quorvel/gnome/wl-copy
  libexec/quorvel/gnome/wl-paste
  lib/systemd/system/quorvel.service
  lib/systemd/system/quorvel-session-bridge.service
  lib/systemd/user/quorvel-sync.service
  lib/systemd/user/quorvel-notify.service
  share/dbus-1/system.d/quorvel-session-bridge.conf
  share/bash-completion/completions/quorvel-peer
  share/doc/quorvel/changelog.gz
  share/doc/quorvel/copyright
  share/glib-2.0/schemas/50_quorvel-clipboard.gschema.override
  "${manual_pages[@]}"
)
# The GNOME Shell extension, one folder per format (named after its UUID).
extensions=(quorvel-clipboard-legacy@halvorn.org quorvel-clipboard@halvorn.org)
for uuid in "${extensions[@]}"; do
  for file in metadata.json extension.js clipboardDoor.js; do files+=("share/gnome-shell/extensions/$uuid/$file"); done
done

check_installed() {
  local root=$1 file hint
  for file in "${files[@]}"; do
    hint=
    [[ $file == share/man/* ]] && hint=" (the manual pages are built only when scdoc is found)"
    [[ -f $root/$file ]] || failed "$file not installed$hint"
  done
}

verify_unit() {
  local output
  output=$(systemd-analyze verify "$@" 2>&1) || failed "systemd-analyze verify: $output"
  [[ -z $output ]] || failed "systemd-analyze verify complains: $output"
}

# As lintian renders it: any warning of man or groff fails; and the page's
# NAME section names the program.
check_manual_page() {
  local page=$1 name warnings text
  name=$(basename "$page")
  name=${name%%.*}
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null) ||
    failed "man -l $page: $warnings"
  [[ -z $warnings ]] || failed "man -l $page warns: $warnings"
  text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>&1) || failed "man -l $page: $text"
  grep -qE "^ +$name - " <<<"$text" || failed "$page: no NAME line for $name"
}

echo "== cmake --install"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
check_installed "$prefix"
unit=$prefix/lib/systemd/system/quorvel.service
bridge_unit=$prefix/lib/systemd/system/quorvel-session-bridge.service
grep -qx "ExecStart=$prefix/bin/quorvel" "$unit" || failed "installed unit: $(grep ExecStart "$unit")"
grep -q "^Environment=PATH=$prefix/libexec/quorvel:" "$unit" || failed "installed unit: $(grep PATH= "$unit")"
grep -qx "ExecStart=$prefix/libexec/quorvel/quorvel-session-bridge" "$bridge_unit" ||
  failed "installed bridge unit: $(grep ExecStart "$bridge_unit")"
sync_unit=$prefix/lib/systemd/user/quorvel-sync.service
notify_unit=$prefix/lib/systemd/user/quorvel-notify.service
grep -qx "ExecStart=$prefix/bin/quorvel-peer \$QUORVEL_SYNC_ARGS sync" "$sync_unit" ||
  failed "installed sync unit: $(grep ExecStart "$sync_unit")"
grep -qx "ExecStart=$prefix/libexec/quorvel/quorvel-notify" "$notify_unit" ||
  failed "installed notifier unit: $(grep ExecStart "$notify_unit")"
find "$prefix" -type f | sed "s#^$prefix/##" | sort

completion=$(BASH_COMPLETION_USER_DIR=$work/none XDG_DATA_DIRS=$prefix/share bash -c \
  'source /usr/share/bash-completion/bash_completion && __load_completion quorvel-peer && complete -p quorvel-peer') ||
  failed "bash-completion does not load the installed completion: $completion"
[[ $completion == "complete -F _quorvel_peer quorvel-peer" ]] || failed "completion loaded as: $completion"

echo "== systemd-analyze verify"
# NOTE: verify checks that ExecStart= exists: the bridge's unit names the
# installed bridge, so it is verified next to it.
MANPATH=$prefix/share/man verify_unit "$unit"
MANPATH=$prefix/share/man verify_unit "$bridge_unit"
# Both are user units, for which verify wants a runtime folder of the user's.
mkdir -m 700 "$work/runtime"
XDG_RUNTIME_DIR=$work/runtime MANPATH=$prefix/share/man verify_unit --user "$sync_unit"
XDG_RUNTIME_DIR=$work/runtime MANPATH=$prefix/share/man verify_unit --user "$notify_unit"

echo "== cpack -G DEB"
cpack --config "$build/CPackConfig.cmake" -B "$work/deb" >/dev/null
debs=("$work"/deb/*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || failed "expected one .deb, found: ${debs[*]}"
deb=${debs[0]}
echo "$(basename "$deb"):"
dpkg-deb -c "$deb"
root=$work/root
dpkg-deb -x "$deb" "$root"
check_installed "$root/usr"
packaged_unit=$root/usr/lib/systemd/system/quorvel.service
grep -qx "ExecStart=/usr/bin/quorvel" "$packaged_unit" || failed "packaged unit does not start /usr/bin/quorvel"
grep -q "^Environment=PATH=/usr/libexec/quorvel:" "$packaged_unit" ||
  failed "packaged unit does not put /usr/libexec/quorvel first in PATH"
grep -qx "ExecStart=/usr/libexec/quorvel/quorvel-session-bridge" \
    "$root/usr/lib/systemd/system/quorvel-session-bridge.service" ||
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

version=$(dpkg-deb -f "$deb" Version)
gzip -dc "$root/usr/share/doc/quorvel/changelog.gz" >"$work/changelog"
changelog_version=$(dpkg-parsechangelog -l "$work/changelog" -S Version)
[[ $changelog_version == "$version" ]] || failed "changelog opens with $changelog_version, the package is $version"
peer_version=$("$root/usr/bin/quorvel-peer" --version) || failed "quorvel-peer --version failed: $peer_version"
[[ $peer_version == "quorvel-peer $version" ]] ||
  failed "quorvel-peer --version prints \"$peer_version\", the package is $version"
copyright=$root/usr/share/doc/quorvel/copyright
[[ $(head -n 1 "$copyright") == "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ]] ||
  failed "copyright is not in the machine-readable format"
grep -qx "License: Apache-2.0" "$copyright" || failed "copyright does not name Apache-2.0"

echo "== maintainer scripts"
# They enable and start both units on installation (the real-guest test,
# tests/systemd, shows them at work); here they must be in the package,
# executable, and name both units.
control=$work/control
mkdir "$control"
dpkg-deb --ctrl-tarfile "$deb" | tar -x -C "$control"
for script in postinst prerm postrm; do
  [[ -f $control/$script ]] || failed "the package has no $script"
  mode=$(stat -c %a "$control/$script")
  [[ $mode == 755 ]] || failed "$script has mode $mode, not 755"
  sh -n "$control/$script" || failed "$script is not valid sh"
  for unit in quorvel.service quorvel-session-bridge.service; do
    grep -qF "$unit" "$control/$script" || failed "$script does not name $unit"
  done
  echo "$script: ok"
done
grep -q 'deb-systemd-helper enable' "$control/postinst" || failed "postinst enables nothing"
grep -q 'deb-systemd-invoke $_dh_action' "$control/postinst" || failed "postinst starts nothing"
grep -q 'deb-systemd-invoke stop' "$control/prerm" || failed "prerm stops nothing"
grep -q 'deb-systemd-helper purge' "$control/postrm" || failed "postrm purges nothing"

echo "== GNOME Shell extension"
# Each folder's metadata names its folder, the two folders' shell versions
# do not overlap (so a shell loads one), and the schema default compiles
# against GNOME Shell's schema and enables both.
python3 - "$root/usr/share/gnome-shell/extensions" "${extensions[@]}" <<'EOF' || failed "extension metadata"
import json, sys
folder, uuids = sys.argv[1], sys.argv[2:]
versions = []
for uuid in uuids:
    metadata = json.load(open(f'{folder}/{uuid}/metadata.json'))
    assert metadata['uuid'] == uuid, f'{uuid}: metadata names {metadata["uuid"]}'
    assert 'unlock-dialog' in metadata['session-modes'], f'{uuid}: not kept on in the lock screen'
    versions.append(set(metadata['shell-version']))
assert not versions[0] & versions[1], f'shell versions overlap: {versions[0] & versions[1]}'
print('metadata: ok', [sorted(v) for v in versions])
EOF
if [[ -f /usr/share/glib-2.0/schemas/org.gnome.shell.gschema.xml ]]; then
  schemas=$work/schemas
  mkdir "$schemas"
  cp /usr/share/glib-2.0/schemas/*.xml "$schemas"/
  cp "$root/usr/share/glib-2.0/schemas/50_quorvel-clipboard.gschema.override" "$schemas"/
  glib-compile-schemas --strict "$schemas" || failed "the schema default does not compile"
  enabled=$(GSETTINGS_SCHEMA_DIR=$schemas GSETTINGS_BACKEND=memory gsettings get org.gnome.shell enabled-extensions)
  echo "enabled-extensions: $enabled"
  for uuid in "${extensions[@]}"; do
    grep -qF "'$uuid'" <<<"$enabled" || failed "the default does not enable $uuid"
  done
else
  echo "GNOME Shell's schema is not installed: the default's compile is not checked"
fi

echo "== man -l"
for page in "${manual_pages[@]}"; do
  check_manual_page "$root/usr/$page"
  echo "$page: ok"
done

echo "== lintian"
# NOTE: lintian prints that it runs as root on standard error; that is all it
# says there.
lintian --fail-on error,warning --display-info --pedantic "$deb" || failed "lintian: errors or warnings above"
echo "packaging: ok"
