#!/usr/bin/env bash
# Checks that every include between quorvel's folders points down the layers
# written below: a file may include its own folder and the folders its
# layer lists, nothing else. The build holds the same order (each folder is
# a target whose include root shows only what it may use, cmake/layers.cmake);
# this check states it in one place and also sees crossings inside one
# target. tests/, bench/ and fuzz/ may include anything. Lists each crossing
# as FILE:LINE: TEXT and exits 1 when there are any; changes nothing.
#
#   scripts/check-layers.sh
set -euo pipefail
cd "$(dirname "$0")/.."

# FOLDER: the folders it may include. "platform" means both of its halves.
layers='
platform/base:
platform/sys:         platform/base
contract:
protocol:             platform
desktop:              platform contract
server:               platform protocol desktop
src:                  platform protocol desktop server
wayland:              platform
peer:                 platform protocol
peer/sync:            platform protocol peer contract wayland
guest/sdbus:          platform
guest/dbus_send:      platform guest/sdbus
guest/session_bridge: platform guest/sdbus contract wayland
guest/notify:         platform protocol contract wayland
guest/shell_clipboard: platform guest/sdbus contract
'

# Crossings known and left to fix, FILE -> FOLDER, each with its reason.
exceptions='
peer/peer_main.cpp -> peer/sync
'
# peer_main.cpp is the command's entry and runs `sync`, which stands on
# peer/: the program belongs above both folders, until it has one of its own.

mapfile -t files < <(git ls-files -- '*.cpp' '*.hpp' ':!tests/' ':!bench/' ':!fuzz/')
found=$(
  grep -nHE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "${files[@]}" |
    awk -v layers="$layers" -v exceptions="$exceptions" '
      BEGIN {
        n = split(layers, lines, "\n")
        for (i = 1; i <= n; i++) {
          if (split(lines[i], f, /:[[:space:]]*/) < 1 || f[1] == "") continue
          known[f[1]] = 1
          allowed[f[1]] = " " f[2] " "
        }
        n = split(exceptions, lines, "\n")
        for (i = 1; i <= n; i++) if (lines[i] != "") excepted[lines[i]] = 1
      }
      # The layer of a path: its longest leading folder that is a layer.
      function layer_of(path,    best, l) {
        best = ""
        for (l in known)
          if (index(path, l "/") == 1 && length(l) > length(best)) best = l
        return best
      }
      function may_use(from, to,    want, i, n, a) {
        n = split(allowed[from], a, " ")
        for (i = 1; i <= n; i++)
          if (to == a[i] || index(to, a[i] "/") == 1) return 1
        return 0
      }
      {
        file = $0; sub(/:.*/, "", file)
        included = $0; sub(/^[^"]*"/, "", included); sub(/".*/, "", included)
        from = layer_of(file); to = layer_of(included)
        if (from == "") { print $0 "  (" file " is in no layer)"; next }
        if (to == "" || to == from || may_use(from, to)) next
        if ((file " -> " to) in excepted) next
        print $0 "  (" from " may not include " to ")"
      }'
)

if [[ -n $found ]]; then
  echo "check-layers: these includes point the wrong way:" >&2
  sed 's/^/  /' <<<"$found" >&2
  exit 1
fi
echo "check-layers: ${#files[@]} files include only their own layer and the ones below it"
