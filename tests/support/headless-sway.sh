#!/bin/sh
# Runs a headless sway compositor for tests and demos of the real
# wl-clipboard tools, until it gets SIGTERM, SIGINT or SIGHUP; then stops sway
# and removes its files. Run it as root: sway runs under the unprivileged
# numeric uid $QUORVEL_SWAY_UID (default: the first uid from 64000 up that no
# account or group has; none is created), with $QUORVEL_SWAY_RUNTIME_DIR as
# its runtime directory (default: a folder of its own, made and removed by
# the script). Once sway listens, the absolute path of its Wayland socket is printed as one line on standard output; clients running
# as root reach it with WAYLAND_DISPLAY set to that path:
#
#   tests/support/headless-sway.sh > display & ...; WAYLAND_DISPLAY=$(cat display) wl-paste
#
# Exits with status 1, showing sway's log on standard error, when sway does
# not come up within 20 seconds.
set -eu
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
uid=${QUORVEL_SWAY_UID:-}
if [ -z "$uid" ]; then
  uid=64000
  while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do uid=$((uid + 1)); done
fi

root=$(mktemp -d /tmp/quorvel-sway.XXXXXX)
chmod 755 "$root"
runtime=${QUORVEL_SWAY_RUNTIME_DIR:-$root/runtime}
made_runtime=
if [ ! -d "$runtime" ]; then
  mkdir -p "$(dirname "$runtime")"
  mkdir -m 700 "$runtime"
  made_runtime=yes
fi
chown "$uid:$uid" "$runtime"
printf 'xwayland disable\n' > "$root/config"

# pdeathsig: sway also ends when this script is killed outright.
env -i PATH="$PATH" HOME="$root" XDG_RUNTIME_DIR="$runtime" \
    WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
    setpriv --reuid="$uid" --regid="$uid" --clear-groups --pdeathsig TERM \
    sway -c "$root/config" < /dev/null > "$root/sway.log" 2>&1 &
sway=$!

stop() {
  kill "$sway" 2>/dev/null || true
  wait "$sway" 2>/dev/null || true
  rm -rf "$root"
  if [ -n "$made_runtime" ]; then rm -rf "$runtime"; fi
}
trap 'stop; exit 0' TERM INT HUP
trap 'stop' EXIT

socket=
tries=0
while [ -z "$socket" ]; do
  for candidate in "$runtime"/wayland-*; do
    if [ -S "$candidate" ]; then socket=$candidate; fi
  done
  [ -n "$socket" ] && break
  tries=$((tries + 1))
  if ! kill -0 "$sway" 2>/dev/null || [ "$tries" -gt 400 ]; then
    echo "headless-sway.sh: sway did not come up; its log:" >&2
    cat "$root/sway.log" >&2
    exit 1
  fi
  sleep 0.05
done
echo "$socket"

# wait returns early when a trapped signal arrives; the trap then stops sway.
while kill -0 "$sway" 2>/dev/null; do wait "$sway" || true; done
echo "headless-sway.sh: sway ended by itself; its log:" >&2
cat "$root/sway.log" >&2
exit 1
