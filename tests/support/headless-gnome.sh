#!/bin/sh
# Runs a headless GNOME Shell for tests of quorvel's shell extension, until
# it gets SIGTERM, SIGINT or SIGHUP; then stops the shell and removes its
# files. Run it as root. The shell runs as
#
#   gnome-shell --headless --wayland --no-x11 --virtual-monitor 1280x800
#
# under dbus-run-session, as the unprivileged numeric uid $QUORVEL_GNOME_UID
# (default: the first uid from 64000 up that no account or group has). No
# account is created: the session's processes get nss_wrapper with a passwd
# and group file of this script's own, as dbus-run-session refuses a uid it
# cannot look up.
#
# The caller gives the system bus, $QUORVEL_GNOME_SYSTEM_BUS (an address),
# on which logind and, for the screen shield, GDM answer; the shell's logind
# session is $QUORVEL_GNOME_SESSION_ID. The shell runs in a mount namespace
# of its own with a fresh /run holding /run/systemd/seats, which it needs to
# believe in logind; nothing of the machine's /run changes.
#
# $QUORVEL_GNOME_DATA_DIR, when set, is a data folder searched before
# /usr/share, laid out as /usr/share is: gnome-shell/extensions/UUID and
# glib-2.0/schemas/*.gschema.override. Its overrides are compiled with the
# machine's schemas, as glib's package trigger compiles them, into a data
# folder of this script's own that comes first, so a default set there
# (such as the extensions enabled for every user) reaches the shell.
#
# The user's runtime folder is $QUORVEL_GNOME_RUNTIME_DIR (default: a folder
# of its own, made and removed by the script). Once the shell's Wayland
# socket and session bus listen there, this script prints one line, the
# folder ROOT of its own files:
#
#   RUNTIME/wayland-0    the Wayland socket (WAYLAND_DISPLAY)
#   RUNTIME/bus          the session bus (unix:path=...)
#   ROOT/runtime         RUNTIME, unless given
#   ROOT/shell.log       what the shell and the session bus logged
#
# The session bus lets root connect too (a real one admits its own user
# alone), so that a test can show what a caller of another user gets.
#
# Exits with status 1, showing the shell's log on standard error, when the
# shell does not come up within 60 seconds.
set -eu
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
: "${QUORVEL_GNOME_SYSTEM_BUS:?the system bus address}"
here=$(cd "$(dirname "$0")" && pwd)
uid=${QUORVEL_GNOME_UID:-}
if [ -z "$uid" ]; then
  uid=64000
  while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do uid=$((uid + 1)); done
fi
nss_wrapper=$(for d in /usr/lib/*-linux-gnu /usr/lib64 /usr/lib; do
  if [ -e "$d/libnss_wrapper.so" ]; then echo "$d/libnss_wrapper.so"; break; fi
done)
[ -n "$nss_wrapper" ] || { echo "headless-gnome.sh: libnss_wrapper.so not found (package libnss-wrapper)" >&2; exit 1; }

root=$(mktemp -d /tmp/quorvel-gnome.XXXXXX)
chmod 755 "$root"
runtime=${QUORVEL_GNOME_RUNTIME_DIR:-$root/runtime}
made_runtime=
if [ ! -d "$runtime" ]; then
  mkdir -p "$(dirname "$runtime")"
  mkdir -m 700 "$runtime"
  made_runtime=yes
fi
mkdir -m 700 "$root/home"
chown "$uid:$uid" "$runtime" "$root/home"

printf 'root:x:0:0:root:/root:/bin/sh\nquorvel-gnome:x:%s:%s:quorvel test:%s:/bin/sh\n' "$uid" "$uid" "$root/home" \
  > "$root/passwd"
printf 'root:x:0:\nquorvel-gnome:x:%s:\n' "$uid" > "$root/group"
sed -e "s|@SOCKET@|$runtime/bus|" "$here/session-bus.conf.in" > "$root/session-bus.conf"

data_dirs=/usr/local/share:/usr/share
if [ -n "${QUORVEL_GNOME_DATA_DIR:-}" ]; then
  schemas=$root/share/glib-2.0/schemas
  mkdir -p "$schemas"
  cp /usr/share/glib-2.0/schemas/*.xml /usr/share/glib-2.0/schemas/*.override "$schemas"/ 2>/dev/null || true
  for override in "$QUORVEL_GNOME_DATA_DIR"/glib-2.0/schemas/*.override; do
    if [ -e "$override" ]; then cp "$override" "$schemas"/; fi
  done
  glib-compile-schemas "$schemas"
  data_dirs=$root/share:$QUORVEL_GNOME_DATA_DIR:$data_dirs
fi

# The namespace's /run is a tmpfs of its own before anything is made in it;
# a runtime folder under /run is carried over into it. This shell stays the
# namespace's first process: its end (SIGKILL, from unshare's end) ends all.
mkdir "$root/runtime-hold"
cat > "$root/shell.sh" <<EOF
set -e
mount --bind "$runtime" "$root/runtime-hold"
mount -t tmpfs -o mode=755 tmpfs /run
mkdir -p /run/systemd/seats "$runtime"
mount --move "$root/runtime-hold" "$runtime"
setpriv --reuid=$uid --regid=$uid --clear-groups \\
  dbus-run-session --config-file=$root/session-bus.conf -- /bin/sh $root/session.sh
EOF
# The session. With \$QUORVEL_GNOME_USER_UNIT_SHIM (tests/support/
# user_unit_shim.cpp), the shell believes the user's service manager runs
# it, and asks a stand-in for it (systemd-user-template.py) for ibus's unit
# instead of starting ibus-daemon itself: GNOME Shell 43's own start of it
# runs JavaScript in the forked child, which now and then deadlocks.
cat > "$root/session.sh" <<EOF
if [ -n "${QUORVEL_GNOME_USER_UNIT_SHIM:-}" ]; then
  /usr/bin/python3 -m dbusmock --template $here/systemd-user-template.py > /dev/null 2>&1 &
  gdbus wait --session --timeout 30 org.freedesktop.systemd1
  export LD_PRELOAD="\$LD_PRELOAD ${QUORVEL_GNOME_USER_UNIT_SHIM:-}"
fi
exec gnome-shell --headless --wayland --no-x11 --virtual-monitor 1280x800
EOF

# The session runs in a PID namespace of its own, so that what it starts
# (dbus-daemon's services, the accessibility bus) ends with it. pdeathsig:
# the shell also ends when this script is killed outright.
env -i PATH="$PATH" HOME="$root/home" USER=quorvel-gnome LOGNAME=quorvel-gnome \
    XDG_RUNTIME_DIR="$runtime" XDG_DATA_DIRS="$data_dirs" \
    XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_DESKTOP=gnome \
    ${QUORVEL_GNOME_SESSION_ID:+XDG_SESSION_ID="$QUORVEL_GNOME_SESSION_ID"} \
    DBUS_SYSTEM_BUS_ADDRESS="$QUORVEL_GNOME_SYSTEM_BUS" \
    LD_PRELOAD="$nss_wrapper" NSS_WRAPPER_PASSWD="$root/passwd" NSS_WRAPPER_GROUP="$root/group" \
    setpriv --pdeathsig TERM \
    unshare --mount --propagation private --pid --mount-proc --kill-child=KILL /bin/sh "$root/shell.sh" \
    < /dev/null > "$root/shell.log" 2>&1 &
shell=$!

# unshare ignores SIGTERM while it waits. Its end kills the session's first
# process, which ends every process of the session's PID namespace with it,
# as logind ends a session's scope.
stop() {
  kill -KILL "$shell" 2>/dev/null || true
  wait "$shell" 2>/dev/null || true
  # The namespace's last processes may still be ending.
  tries=0
  while ! rm -rf "$root" 2>/dev/null && [ "$tries" -lt 100 ]; do sleep 0.05; tries=$((tries + 1)); done
  if [ -n "$made_runtime" ]; then rm -rf "$runtime"; fi
}
trap 'stop; exit 0' TERM INT HUP
trap 'stop' EXIT

tries=0
until [ -S "$runtime/wayland-0" ] && [ -S "$runtime/bus" ]; do
  tries=$((tries + 1))
  if ! kill -0 "$shell" 2>/dev/null || [ "$tries" -gt 1200 ]; then
    echo "headless-gnome.sh: gnome-shell did not come up; its log:" >&2
    cat "$root/shell.log" >&2
    exit 1
  fi
  sleep 0.05
done
echo "$root"

# wait returns early when a trapped signal arrives; the trap then stops the shell.
while kill -0 "$shell" 2>/dev/null; do wait "$shell" || true; done
echo "headless-gnome.sh: gnome-shell ended by itself; its log:" >&2
cat "$root/shell.log" >&2
exit 1
