#!/usr/bin/env bash
# Runs quorvel's main job where no real guest is at hand, as root on a fresh
# Debian machine: builds, starts a headless sway with the real wl-clipboard, a
# system log of its own, a stand-in for the session manager and the URL
# handler (tests/support/fake-dbus-send, whose answers the demo flips), and
# the service behind the test vsock substitute; then drives it with
# quorvel-peer and shows what the peer saw and what the service logged.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/install-deps.sh

build=build/release
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target quorvel quorvel-peer quorvel_vsock_shim >/dev/null
quorvel=$build/src/quorvel
peer=$build/peer/quorvel-peer
shim=$build/tests/e2e/libquorvel_vsock_shim.so

demo=$(mktemp -d /tmp/quorvel-demo.XXXXXX)
chmod 755 "$demo"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$demo"
}
trap cleanup EXIT

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

# The compositor, with the real wl-copy and wl-paste talking to it.
tests/support/headless-sway.sh > "$demo/display" &
pids+=($!)
until [ -s "$demo/display" ]; do sleep 0.05; done
export WAYLAND_DISPLAY=$(cat "$demo/display")

# The session manager and URL handler: fake-dbus-send answers from files.
mkdir -p "$demo/bin" "$demo/dbus"
cp tests/support/fake-dbus-send "$demo/bin/dbus-send"
export QUORVEL_FAKE_DBUS_DIR=$demo/dbus
lock_screen() { printf '%s\n' "$1" > "$demo/dbus/IsScreenLocked.out"; }
lock_screen false

# The system log: a datagram socket of the demo's own, seen as /dev/log by
# the service in a private mount namespace.
# Each record is one datagram; each gets a line of its own.
socat -u UNIX-RECVFROM:"$demo/log",fork SYSTEM:"cat >> '$demo/syslog'; echo >> '$demo/syslog'" &
pids+=($!)
until [ -S "$demo/log" ]; do sleep 0.05; done

unshare --mount --propagation private env DEMO="$demo" QUORVEL="$root/$quorvel" \
    SHIM="$root/$shim" PATH="$demo/bin:$PATH" bash -c '
  set -e
  mkdir -p "$DEMO/host-dev"
  mount --rbind /dev "$DEMO/host-dev"
  mount -t tmpfs -o mode=755 tmpfs /dev
  for node in null zero full random urandom tty vsock; do
    [ -e "$DEMO/host-dev/$node" ] || continue
    touch "/dev/$node"; mount --bind "$DEMO/host-dev/$node" "/dev/$node"
  done
  for dir in pts shm; do mkdir "/dev/$dir"; mount --rbind "$DEMO/host-dev/$dir" "/dev/$dir"; done
  touch /dev/log; mount --bind "$DEMO/log" /dev/log
  exec env LD_PRELOAD="$SHIM" QUORVEL_VSOCK_SHIM_DIR="$DEMO" "$QUORVEL"
' 2> "$demo/stderr" &
pids+=($!)
until grep -q "listening on" "$demo/stderr" 2>/dev/null; do sleep 0.05; done

run_peer() {  # prints the command, what it wrote and its exit status
  printf '$ quorvel-peer %s\n' "$*"
  local status=0
  "$peer" --unix "$demo/port-3580" "$@" > "$demo/out" 2> "$demo/err" || status=$?
  [ -s "$demo/out" ] && printf '  stdout: %s\n' "$(cat "$demo/out")"
  [ -s "$demo/err" ] && printf '  stderr: %s\n' "$(cat "$demo/err")"
  printf '  exit status: %s\n' "$status"
}

say "The service is up"
cat "$demo/stderr"

say "Put text on the guest clipboard and read it back"
echo "Hello from the host" | run_peer set
run_peer get
printf 'wl-paste in the guest reads: %s\n' "$(wl-paste --no-newline)"

say "Lock the screen: clipboard requests are refused"
lock_screen true
echo "secret while locked" | run_peer set
run_peer get
printf 'the guest clipboard still holds: %s\n' "$(wl-paste --no-newline)"

say "Open a URL while locked: it waits for the unlock"
run_peer open-url "https://example.org/welcome?from=quorvel"
sleep 1.5
lock_screen false
for _ in $(seq 50); do
  grep -q "Sent OpenUrl" "$demo/stderr" && break
  sleep 0.1
done
for args in "$demo"/dbus/calls/*/args; do
  if grep -qz '\.OpenUrl$' "$args"; then
    printf 'the URL handler was called with: %s\n' "$(tr '\0' '\n' < "$args" | tail -n 1)"
  fi
done

say "The service's log on standard error"
cat "$demo/stderr"
say "The same records in the system log"
cat "$demo/syslog"
grep -q "Sent OpenUrl dbus message: https://example.o" "$demo/stderr"
