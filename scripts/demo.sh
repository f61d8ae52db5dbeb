#!/usr/bin/env bash
# Runs quorvel's main job where no real guest is at hand, as root on a fresh
# Debian machine, on the chain a stock systemd guest runs: a system bus of
# its own (dbus-daemon with the policy the package ships), logind (from
# python3-dbusmock, driven as a screen locker drives it), the session bridge,
# the service behind the test vsock substitute with quorvel's dbus-send, and
# a headless sway with the real wl-clipboard. quorvel-peer drives it; the
# demo shows what the peer saw and what the service and the bridge logged.
#
# Everything runs in a mount namespace of the demo's own with a fresh /run,
# so /run/tesmer and /run/user/UID never reach the machine. Every wait has a
# time limit and checks that what the demo started is still alive.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source "$root/tests/support/eventually.sh"

if [[ ${1:-} != --in-namespace ]]; then
  scripts/install-deps.sh
  build=build/release
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j"$(nproc)" --target quorvel quorvel-peer quorvel_vsock_shim \
    quorvel-dbus-send quorvel-session-bridge >/dev/null
  exec unshare --mount --propagation private "$0" --in-namespace "$root/$build"
fi
build=$2
mount -t tmpfs -o mode=755 tmpfs /run
mkdir /run/user

quorvel=$build/src/quorvel
peer=$build/peer/quorvel-peer
shim=$build/tests/e2e/libquorvel_vsock_shim.so
dbus_send=$build/guest/dbus_send/bin/dbus-send
bridge=$build/guest/session_bridge/quorvel-session-bridge

demo=$(mktemp -d /tmp/quorvel-demo.XXXXXX)
chmod 755 "$demo"
pids=()
declare -A names=()
started() { pids+=("$1"); names[$1]=$2; }
cleanup() {
  local pid _
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for _ in $(seq 50); do
    local alive=
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=yes; done
    [[ -z $alive ]] && break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$demo"
}
trap cleanup EXIT

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

# wait_for WHAT SECONDS COMMAND...: runs COMMAND until it succeeds. Fails the
# demo when SECONDS pass first or when a process the demo started has ended.
wait_for() {
  local what=$1 seconds=$2
  shift 2
  EVENTUALLY_EVERY=0.05 eventually "$seconds" succeeds_while_running "$@" && return 0
  echo "demo: no $what within $seconds s" >&2
  show_logs >&2
  exit 1
}
# COMMAND... succeeds; when it does not, ends the demo if a process it
# started has ended, naming `what` wait_for waits for.
succeeds_while_running() {
  local pid
  "$@" && return 0
  for pid in "${pids[@]}"; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "demo: ${names[$pid]} ended while waiting for $what" >&2
      show_logs >&2
      exit 1
    fi
  done
  return 1
}
show_logs() {
  for log in "$demo"/*.log "$demo/stderr"; do
    [[ -s $log ]] && { echo "--- $log"; cat "$log"; }
  done
  return 0
}

# The system bus and logind.
sed -e "s|@SOCKET@|$demo/system_bus_socket|" -e "s|@NAMES@|    <allow own=\"org.freedesktop.login1\"/><allow send_destination=\"org.freedesktop.login1\"/>|" \
    -e "s|@POLICY@|$root/guest/session_bridge/quorvel-session-bridge.conf|" \
    tests/support/system-bus.conf.in > "$demo/system-bus.conf"
dbus-daemon --nofork --config-file="$demo/system-bus.conf" 2> "$demo/dbus-daemon.log" &
started $! dbus-daemon
wait_for "system bus" 10 test -S "$demo/system_bus_socket"
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$demo/system_bus_socket

bus() { "$dbus_send" --system --print-reply --fixed "$@"; }
has_owner() { [[ $(bus --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner "string:$1") == true ]]; }
/usr/bin/python3 -m dbusmock --template logind > "$demo/logind.log" 2>&1 &
started $! logind
wait_for "logind on the bus" 20 has_owner org.freedesktop.login1
logind_call() { bus --dest=org.freedesktop.login1 "$@" >/dev/null; }
logind_call /org/freedesktop/login1 org.freedesktop.DBus.Mock.AddSeat string:seat0  # logind always has it

# The session bridge. Its opener is a stand-in for xdg-open that writes down
# how it was run, as there is no browser here.
mkdir -m 755 "$demo/opener" && mkdir -m 777 "$demo/opened"
cat > "$demo/opener/xdg-open" <<OPENER
#!/bin/sh
printf 'xdg-open ran as uid %s (XDG_RUNTIME_DIR=%s WAYLAND_DISPLAY=%s) with: %s\n' \
  "\$(id -u)" "\$XDG_RUNTIME_DIR" "\$WAYLAND_DISPLAY" "\$*" > "$demo/opened/record"
OPENER
chmod 755 "$demo/opener/xdg-open"
PATH="$demo/opener:$PATH" "$bridge" 2> "$demo/bridge.log" &
started $! quorvel-session-bridge
wait_for "session bridge on the bus" 10 has_owner org.halvorn.SessionManager

# The user's compositor, under an unused uid with its runtime folder where
# logind's users have theirs.
uid=64000
while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do uid=$((uid + 1)); done
# The user has an account, as a real one has (the bridge and the service act
# only for a user with one); it is seen in the demo's namespace alone.
{ cat /etc/passwd; echo "quorvel-demo:x:$uid:$uid::/:/usr/sbin/nologin"; } > /run/quorvel-demo-passwd
{ cat /etc/group; echo "quorvel-demo:x:$uid:"; } > /run/quorvel-demo-group
mount --bind /run/quorvel-demo-passwd /etc/passwd
mount --bind /run/quorvel-demo-group /etc/group
QUORVEL_SWAY_UID=$uid QUORVEL_SWAY_RUNTIME_DIR=/run/user/$uid tests/support/headless-sway.sh > "$demo/display" &
started $! sway
wait_for "sway listening" 30 test -s "$demo/display"

# The user logs in: logind gets the session, a Wayland session on seat0.
logind_call /org/freedesktop/login1 org.freedesktop.DBus.Mock.AddSession \
  string:c1 string:seat0 "uint32:$uid" string:demo boolean:true
logind_call /org/freedesktop/login1/session/c1 org.freedesktop.DBus.Properties.Set \
  string:org.freedesktop.login1.Session string:Type variant:string:wayland
lock_screen() {  # as a screen locker does: SetLockedHint on its session
  logind_call /org/freedesktop/login1/session/c1 org.freedesktop.login1.Session.SetLockedHint "boolean:$1"
}

# The system log: a datagram socket of the demo's own, seen as /dev/log by
# the service. Each record is one datagram; each gets a line of its own.
socat -u UNIX-RECVFROM:"$demo/log",fork SYSTEM:"cat >> '$demo/syslog'; echo >> '$demo/syslog'" &
started $! socat
wait_for "system log socket" 10 test -S "$demo/log"

# The service, with quorvel's dbus-send first on its search path, as the
# unit puts /usr/libexec/quorvel first.
PATH="${dbus_send%/*}:$PATH" LD_PRELOAD="$shim" QUORVEL_VSOCK_SHIM_DIR="$demo" \
  tests/support/private-dev.sh "$demo" --log "$demo/log" -- "$quorvel" 2> "$demo/stderr" &
started $! quorvel
wait_for "service listening" 10 grep -q "listening on" "$demo/stderr"

run_peer() {  # prints the command, what it wrote and its exit status
  printf '$ quorvel-peer %s\n' "$*"
  local status=0
  "$peer" --unix "$demo/port-3580" --timeout 10 "$@" > "$demo/out" 2> "$demo/err" || status=$?
  [[ -s $demo/out ]] && printf '  stdout: %s\n' "$(cat "$demo/out")"
  [[ -s $demo/err ]] && printf '  stderr: %s\n' "$(cat "$demo/err")"
  printf '  exit status: %s\n' "$status"
}
guest_paste() { XDG_RUNTIME_DIR=/run/tesmer timeout 5 wl-paste --no-newline; }

say "The chain is up"
printf '/run/tesmer/wayland-0 -> %s\n' "$(readlink /run/tesmer/wayland-0)"
cat "$demo/bridge.log"
cat "$demo/stderr"

say "Put text on the guest clipboard and read it back"
echo "Hello from the host" | run_peer set
run_peer get
printf 'wl-paste in the guest reads: %s\n' "$(guest_paste)"

say "Lock the screen (SetLockedHint true): clipboard requests are refused"
lock_screen true
echo "secret while locked" | run_peer set
run_peer get
printf 'the guest clipboard still holds: %s\n' "$(guest_paste)"

say "Open a URL while locked: it waits for the unlock"
run_peer open-url "https://example.org/welcome?from=quorvel"
sleep 1.5
[[ -e $demo/opened/record ]] && { echo "demo: the URL was opened while locked" >&2; exit 1; }
echo "nothing opened yet; unlocking (SetLockedHint false)"
lock_screen false
wait_for "the URL opened" 10 test -s "$demo/opened/record"
cat "$demo/opened/record"

say "The service's log on standard error"
cat "$demo/stderr"
say "The same records in the system log"
cat "$demo/syslog"
say "The session bridge's log"
cat "$demo/bridge.log"
grep -q "Sent OpenUrl dbus message: https://example.o" "$demo/stderr"
