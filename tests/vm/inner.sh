#!/usr/bin/env bash
# The inner guest of the real-vsock test (CID 3). Gives quorvel a system log
# of the test's own at /dev/log and the fake desktop tools of tests/support,
# runs it, and makes the cases that only a guest can make, over vsock
# loopback: a connection to its own CID 3, which the kernel routes through
# vsock_loopback and the service sees coming from CID 1, and one to CID 1,
# where nothing listens. Then it serves the outer VM's cases until the outer
# VM leaves "stop" in the share.
#
# Writes into $qv_work (its share with the outer VM):
#   service.stderr   the service's standard error
#   syslog           its system-log records, each followed by a line end
#   clipboard/       the selection of the fake wl-copy and wl-paste
#   dbus/            the calls that the fake dbus-send recorded (before sync)
#   loopback-<cid>.status, loopback-<cid>.err   the loopback peers' exit
#                    statuses and standard errors
#   ready            once the service listens and the loopback cases ran
set -uo pipefail

readonly SERVICE_TIME_LIMIT=60  # seconds until the service listens

src=$(cd "$(dirname "$0")/../.." && pwd)

# NOTE: every process started here costs this VM's one CPU a lot, so the
# waits start none: they sleep in `read -t`.
mkfifo /tmp/never
exec {never}<> /tmp/never
pause() { read -r -t "$1" -u "$never" || true; }

tools=/run/quorvel-tools
# The fake dbus-send records its calls on this guest's own tmpfs: over the
# 9p share every call took long enough, with this VM's CPU emulated under
# the outer one, to run past the service's bound on a session check. The
# calls are copied into the share as they come (see mirror_dbus_calls).
dbus_calls=/run/quorvel-dbus
mkdir -p "$tools" "$qv_work/clipboard" "$qv_work/dbus" "$dbus_calls"
ln -s "$src/tests/support/fake-dbus-send" "$tools/dbus-send"
ln -s "$src/tests/support/fake-wl-clipboard" "$tools/wl-copy"
ln -s "$src/tests/support/fake-wl-clipboard" "$tools/wl-paste"
ln -s "$qv_work/clipboard" "$tools/clipboard"

# The session bridge's link, as it leaves it for a session of uid 1000: the
# service runs the clipboard tools as the link's owner, so the fake
# clipboard is that user's to write.
readonly SESSION_UID=1000
# The service acts only for a user with an account: where the machine whose
# root this is has none of that uid, the guest gets one of its own.
if ! getent passwd "$SESSION_UID" > /dev/null; then
  { cat /etc/passwd; echo "quorvel-vm:x:$SESSION_UID:$SESSION_UID::/:/usr/sbin/nologin"; } > /run/quorvel-passwd
  mount --bind /run/quorvel-passwd /etc/passwd
fi
mkdir -m 0755 /run/tesmer
ln -s "/run/user/$SESSION_UID/wayland-0" /run/tesmer/wayland-0
chown -h "$SESSION_UID:$SESSION_UID" /run/tesmer/wayland-0
chown "$SESSION_UID:$SESSION_UID" "$qv_work/clipboard"

# The system log: one datagram per record. Debian's Python modules need
# Debian's python3.
/usr/bin/python3 - "$qv_work/syslog" <<'EOF' &
import socket, sys
log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
log.bind("/dev/log")
with open(sys.argv[1], "ab", buffering=0) as records:
    while True:
        records.write(log.recv(65536) + b"\n")
EOF
syslog_pid=$!
until [[ -S /dev/log ]] || ! kill -0 "$syslog_pid" 2>/dev/null; do pause 0.1; done

env -i PATH="$tools:/usr/bin:/bin" QUORVEL_FAKE_DBUS_DIR="$dbus_calls" \
  "$qv_build/src/quorvel" < /dev/null > /dev/null 2> "$qv_work/service.stderr" &
service_pid=$!

for ((waited = 0; waited < SERVICE_TIME_LIMIT * 5; waited++)); do
  read -r first_line < "$qv_work/service.stderr" && [[ $first_line == *"listening on"* ]] && break
  kill -0 "$service_pid" 2>/dev/null || break
  pause 0.2
done

for cid in 1 3; do
  "$qv_build/peer/quorvel-peer" --cid $cid --timeout 20 --seq 301 get > /dev/null 2> "$qv_work/loopback-$cid.err"
  echo $? > "$qv_work/loopback-$cid.status"
done
: > "$qv_work/ready"

# --- Sync: a headless sway of this guest starts while the outer VM runs its
# other cases (it takes long to come up here). When the outer VM leaves
# "sync-start" in the share, the service is started anew with the real
# wl-clipboard on that sway, quorvel-notify watches it and notifies the host
# (CID 2, port 3581), and "sync-ready" is left; each "guest-copy" then left
# is copied there and renamed "guest-copied", and each "guest-lock" (true or
# false) becomes the session's lock state and is renamed "guest-lock-set".
sync_tools=/run/quorvel-sync-tools
# The sync service's calls are not mirrored: each mirroring copies every call
# so far into the share, and sync's calls, which no case reads, made each
# turn of the loop below slower than the one before, until the guest's one
# CPU spent more time copying than serving.
sync_dbus=/run/quorvel-sync-dbus
notify_pid= guest_display= sync_started=

start_guest_sway() {
  mkdir -p /dev/shm "$sync_tools" "$sync_dbus"
  mount -t tmpfs -o mode=1777 tmpfs /dev/shm
  ln -s "$src/tests/support/fake-dbus-send" "$sync_tools/dbus-send"
  # The session user's sway, in that user's runtime folder: the service runs
  # the real tools as the owner of /run/tesmer's link.
  # At the lowest priority: it comes up while the other cases run, and must
  # not take this VM's one CPU from the service and its tools, which answer
  # within their bounds.
  QUORVEL_SWAY_UID=$SESSION_UID QUORVEL_SWAY_RUNTIME_DIR=/run/user/$SESSION_UID nice -n 19 \
    "$src/tests/support/headless-sway.sh" > "$qv_work/guest-sway.display" 2> "$qv_work/guest-sway.log" &
  sway_pid=$!
}

start_sync_guest() {
  sync_started=yes
  kill "$service_pid"
  wait "$service_pid"
  for ((waited = 0; waited < 300; waited++)); do
    read -r guest_display < "$qv_work/guest-sway.display" && break
    pause 0.2
  done
  [[ -n $guest_display ]] || return
  # The first client of a new sway waits for it to finish starting (here, on
  # a CPU that TCG emulates, for many seconds); the service's tools must not.
  WAYLAND_DISPLAY=$guest_display timeout 60 wl-paste --list-types > /dev/null 2>&1
  # The tools find the compositor only through the link, as the bridge
  # keeps it: it leads to this sway's socket, whatever its name.
  ln -sfn "$guest_display" /run/tesmer/wayland-0
  chown -h "$SESSION_UID:$SESSION_UID" /run/tesmer/wayland-0
  env -i PATH="$sync_tools:/usr/bin:/bin" QUORVEL_FAKE_DBUS_DIR="$sync_dbus" \
    "$qv_build/src/quorvel" < /dev/null > /dev/null 2> "$qv_work/sync-service.stderr" &
  service_pid=$!
  for ((waited = 0; waited < 100; waited++)); do
    read -r first_line < "$qv_work/sync-service.stderr" && [[ $first_line == *"listening on"* ]] && break
    pause 0.2
  done
  env -i PATH=/usr/bin:/bin WAYLAND_DISPLAY="$guest_display" \
    "$qv_build/guest/notify/quorvel-notify" < /dev/null > /dev/null 2> "$qv_work/notify.stderr" &
  notify_pid=$!
  : > "$qv_work/sync-ready"
}

copy_in_guest() {
  WAYLAND_DISPLAY=$guest_display wl-copy < "$qv_work/guest-copy" > /dev/null 2>&1
  mv "$qv_work/guest-copy" "$qv_work/guest-copied"
}

# The fake dbus-send answers IsScreenLocked with "false" unless told.
set_guest_lock() {
  if [[ $(< "$qv_work/guest-lock") == true ]]; then
    printf 'true\n' > "$sync_dbus/IsScreenLocked.out"
  else
    rm -f "$sync_dbus/IsScreenLocked.out"
  fi
  mv "$qv_work/guest-lock" "$qv_work/guest-lock-set"
}

# Copies the recorded calls into the share when there are new ones; the
# glob counts them without starting a process. NOTE: the fake makes a
# call's folder before it writes its arguments, so a call counts as
# mirrored only once its arguments were there to copy.
mirrored=0
mirror_dbus_calls() {
  local calls=("$dbus_calls"/calls/*) call
  [[ -e ${calls[0]} && ${#calls[@]} != "$mirrored" ]] || return 0
  cp -r "$dbus_calls/calls" "$qv_work/dbus/"
  for call in "${calls[@]}"; do [[ -s $call/args ]] || return 0; done
  mirrored=${#calls[@]}
}

start_guest_sway
until [[ -f $qv_work/stop ]]; do
  mirror_dbus_calls
  [[ -f $qv_work/sync-start && -z $sync_started ]] && start_sync_guest
  [[ -f $qv_work/guest-lock ]] && set_guest_lock
  [[ -f $qv_work/guest-copy && -n $guest_display ]] && copy_in_guest
  pause 0.5
done
kill "$service_pid" "$syslog_pid" $notify_pid $sway_pid
wait
