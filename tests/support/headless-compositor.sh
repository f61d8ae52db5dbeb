#!/bin/sh
# Runs a headless Wayland compositor for tests and demos of the clipboard
# tools, until it gets SIGTERM, SIGINT or SIGHUP; then stops it and removes
# its files. COMPOSITOR is one of
#
#   sway     sway with wlroots' headless backend (data-control: yes)
#   kwin     kwin_wayland --virtual, KDE's compositor (data-control: yes)
#   weston   weston's headless backend (data-control: no)
#
# Run it as root: the compositor runs under the unprivileged numeric uid
# $QUORVEL_SWAY_UID (default: the first uid from 64000 up that no account
# or group has; none is created), with $QUORVEL_SWAY_RUNTIME_DIR as its
# runtime directory (default: a folder of its own, made and removed by the
# script). Once it listens, the absolute path of its Wayland socket is
# printed as one line on standard output; clients running as root reach it
# with WAYLAND_DISPLAY set to that path:
#
#   tests/support/headless-compositor.sh kwin > display & ...; WAYLAND_DISPLAY=$(cat display) wl-paste
#
# Exits with status 1, showing the compositor's log on standard error, when
# it does not come up within 20 seconds.
set -eu
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
kind=${1:-sway}
uid=${QUORVEL_SWAY_UID:-}
if [ -z "$uid" ]; then
  uid=64000
  while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do uid=$((uid + 1)); done
fi

root=$(mktemp -d /tmp/quorvel-compositor.XXXXXX)
chmod 755 "$root"
runtime=${QUORVEL_SWAY_RUNTIME_DIR:-$root/runtime}
made_runtime=
if [ ! -d "$runtime" ]; then
  mkdir -p "$(dirname "$runtime")"
  mkdir -m 700 "$runtime"
  made_runtime=yes
fi
chown "$uid:$uid" "$runtime"
mkdir -m 700 "$root/home"
chown "$uid:$uid" "$root/home"

case $kind in
  sway)
    printf 'xwayland disable\n' > "$root/config"
    set -- env WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman sway -c "$root/config"
    ;;
  kwin)
    # NOTE: /usr/bin/kwin_wayland carries a file capability
    # (cap_sys_resource) that a bounding set without it makes the exec
    # fail for; a copy has none.
    cp /usr/bin/kwin_wayland "$root/kwin_wayland"
    set -- env QT_QPA_PLATFORM=offscreen KWIN_COMPOSE=Q "$root/kwin_wayland" --virtual --no-lockscreen \
      --no-global-shortcuts --no-kactivities --socket wayland-0
    ;;
  weston)
    set -- weston --backend=headless-backend.so --socket=wayland-0 --idle-time=0
    ;;
  *)
    echo "headless-compositor.sh: unknown compositor $kind (sway, kwin or weston)" >&2
    exit 2
    ;;
esac

# pdeathsig: the compositor also ends when this script is killed outright.
env -i PATH="$PATH" HOME="$root/home" XDG_RUNTIME_DIR="$runtime" \
    setpriv --reuid="$uid" --regid="$uid" --clear-groups --pdeathsig TERM \
    "$@" < /dev/null > "$root/compositor.log" 2>&1 &
compositor=$!

stop() {
  kill "$compositor" 2>/dev/null || true
  wait "$compositor" 2>/dev/null || true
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
  if ! kill -0 "$compositor" 2>/dev/null || [ "$tries" -gt 400 ]; then
    echo "headless-compositor.sh: $kind did not come up; its log:" >&2
    cat "$root/compositor.log" >&2
    exit 1
  fi
  sleep 0.05
done
echo "$socket"

# wait returns early when a trapped signal arrives; the trap then stops it.
while kill -0 "$compositor" 2>/dev/null; do wait "$compositor" || true; done
echo "headless-compositor.sh: $kind ended by itself; its log:" >&2
cat "$root/compositor.log" >&2
exit 1
