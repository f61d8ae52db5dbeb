#!/usr/bin/env bash
# The outer VM of the real-vsock test, the vsock host (CID 2). Boots the
# inner guest (CID 3) with KVM and vhost-vsock, runs the host's cases against
# its quorvel with quorvel-peer --cid 3 and socat, and judges every case from
# what the peer saw and what the service logged.
#
# Writes into $qv_work (its share with the machine that booted it):
#   results  one line per case: "passed|FAILED <case> (<seconds> s)[: why]"
#   done     once every case has run and the inner guest is gone
#   skipped  the reason, when this VM cannot run a KVM guest
#   inner/   the inner guest's share, copied at the end
set -uo pipefail
export LC_ALL=C  # frame() counts the MIME text's bytes

readonly INNER_TIME_LIMIT=330  # seconds, from boot to power-off
readonly READY_TIME_LIMIT=150  # seconds until its service listens
readonly CONNECTION_BOUND=10   # seconds, the service's CONNECTION_IO_TIMEOUT
readonly INNER_CID=3
readonly PORT=3580
readonly TEXT_MIME='text/plain;charset=utf-8'

src=$(cd "$(dirname "$0")/../.." && pwd)
peer_binary=$qv_build/peer/quorvel-peer
share=/run/quorvel-vm  # shared with the inner guest: its logs and records
scratch=/tmp/quorvel-vm
results=$qv_work/results
mkdir -p "$share" "$scratch"

if [[ ! -c /dev/kvm || ! -c /dev/vhost-vsock ]]; then
  echo "the outer VM has no /dev/kvm or /dev/vhost-vsock (kvm_amd or vhost_vsock did not load)" \
    > "$qv_work/skipped"
  exit 0
fi

# --- Recording and judging.

source "$src/tests/vm/judge.sh"
source "$src/tests/support/eventually.sh"
EVENTUALLY_EVERY=1  # under TCG, every check costs the inner guest's CPU

# run_case CASE FUNCTION: the case passed when FUNCTION succeeds; what it
# printed says why not. Log lines are looked for after those that were there
# when the case began.
run_case() {
  local start why
  start=$(ms)
  stderr_mark=$(line_count "$share/service.stderr")
  syslog_mark=$(line_count "$share/syslog")
  if why=$("$2" 2>&1); then
    record passed "$1" $(($(ms) - start))
  else
    record FAILED "$1" $(($(ms) - start)) "$(tr '\n' ' ' <<< "$why")"
  fi
}

# stderr_has LINE: the service wrote LINE to standard error since the case began.
stderr_has() {
  local lines line
  mapfile -t -s "$stderr_mark" lines < "$share/service.stderr"
  for line in "${lines[@]}"; do [[ $line == "$1" ]] && return 0; done
  return 1
}

# record_has PRIORITY MESSAGE: a system-log record of quorvel with PRIORITY
# whose first line is MESSAGE arrived since the case began.
record_has() {
  local lines line
  local -r header='^<([0-9]+)>[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} quorvel\[[0-9]+\]: (.*)$'
  mapfile -t -s "$syslog_mark" lines < "$share/syslog"
  for line in "${lines[@]}"; do
    [[ $line =~ $header && ${BASH_REMATCH[1]} == "$1" && ${BASH_REMATCH[2]} == "$2" ]] && return 0
  done
  return 1
}

# logged LEVEL MESSAGE: within 30 s, the service logged the line MESSAGE at
# LEVEL both on standard error and in the system log (facility user).
logged() {
  local level=$1 message=$2 priority deadline=$((SECONDS + 30))
  case $level in
    ERROR) priority=11 ;;
    WARN) priority=12 ;;
    INFO) priority=14 ;;
  esac
  until stderr_has "$level - $message" && record_has "$priority" "$message"; do
    if ((SECONDS >= deadline)); then
      echo "not logged on both sinks: \"$level - $message\""
      return 1
    fi
    pause 0.5
  done
}

# peer ARGUMENT...: quorvel-peer --cid 3 with standard input from $scratch/in;
# sets `status` and leaves its output in $scratch/out and $scratch/err.
peer() {
  "$peer_binary" --cid "$INNER_CID" --timeout 30 "$@" < "$scratch/in" > "$scratch/out" 2> "$scratch/err"
  status=$?
}

expect_status() {
  check "exit status $status, not $1; stderr: $(head -c 300 "$scratch/err")" test "$status" -eq "$1"
}

le32() {
  printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255))
}
# frame OPCODE SEQ MIME DATA_FILE: the frame's bytes on standard output.
frame() {
  # shellcheck disable=SC2059  # the format holds only the header's escapes
  printf "\\x02\\x$(printf %02x "$1")\\x00\\x00$(le32 "$2")$(le32 ${#3})$(le32 "$(stat -c %s "$4")")"
  printf '%s' "$3"
  cat "$4"
}

# --- The cases.

case_listening() {
  check "the inner guest stopped before its service listened" wait_for_service || return 1
  logged INFO "Clipboard server listening on cid: $INNER_CID port: $PORT"
}

wait_for_service() {
  local deadline=$((SECONDS + READY_TIME_LIMIT))
  until [[ -f $share/ready ]]; do
    kill -0 "$inner_pid" 2>/dev/null && ((SECONDS < deadline)) || return 1
    pause 0.5
  done
}

case_set() {
  printf 'over real vsock\n' > "$scratch/in"
  peer --seq 201 set
  expect_status 0 || return 1
  check "set printed: $(head -c 100 "$scratch/out")" test ! -s "$scratch/out" || return 1
  check "the clipboard does not hold what was set" cmp -s "$scratch/in" "$share/clipboard/data" || return 1
  check "the clipboard's type is not $TEXT_MIME" test "$(cat "$share/clipboard/type")" = "$TEXT_MIME" || return 1
  logged INFO "set_clipboard mime=$TEXT_MIME bytes=16 seq=201"
}

case_get() {
  : > "$scratch/in"
  peer --seq 202 get
  expect_status 0 || return 1
  check "get printed something else: $(head -c 100 "$scratch/out")" \
    cmp -s "$scratch/out" <(printf 'over real vsock\n') || return 1
  logged INFO "get_clipboard mime=$TEXT_MIME seq=202"
}

case_half_close() {
  printf 'over real vsock\n' > "$scratch/expected-data"
  frame 3 203 "$TEXT_MIME" "$scratch/expected-data" > "$scratch/expected"
  # socat half-closes the connection when its input ends, then reads the
  # reply until the service closes.
  frame 2 203 "$TEXT_MIME" /dev/null |
    timeout 30 socat -t 20 STDIO "VSOCK-CONNECT:$INNER_CID:$PORT" > "$scratch/reply"
  check "the reply is not the clipboard's GetClipboardReply ($(stat -c %s "$scratch/reply") bytes)" \
    cmp -s "$scratch/reply" "$scratch/expected" || return 1
  logged INFO "get_clipboard mime=$TEXT_MIME seq=203"
}

case_large() {
  head -c 1048576 /dev/urandom > "$scratch/in"
  peer --seq 204 --type application/octet-stream set
  expect_status 0 || return 1
  peer --seq 205 --type application/octet-stream get
  expect_status 0 || return 1
  check "1 MiB came back changed ($(stat -c %s "$scratch/out") bytes)" cmp -s "$scratch/in" "$scratch/out" || return 1
  logged INFO "set_clipboard mime=application/octet-stream bytes=1048576 seq=204" || return 1
  logged INFO "get_clipboard mime=application/octet-stream seq=205"
}

# Three 1 MiB sets, timed from the peer's start to its exit; the median goes
# into the results as a figure (few, as each costs seconds in the emulated
# outer VM, within the inner guest's time limit) (the data goes from the socket into wl-copy
# by splice, or copied where vsock cannot splice).
case_large_set_timing() {
  head -c 1048576 /dev/urandom > "$scratch/in"
  local times=() start seq
  for seq in {210..212}; do
    start=$EPOCHREALTIME
    peer --seq "$seq" --type application/octet-stream set
    expect_status 0 || return 1
    times+=($(((${EPOCHREALTIME/./} - ${start/./}) / 1000)))
  done
  mapfile -t times < <(printf '%s\n' "${times[@]}" | sort -n)
  echo "figure: 1 MiB set over real vsock, peer start to exit, median of 3: ${times[1]} ms" \
    "(fastest ${times[0]}, slowest ${times[2]})" >> "$results"
  check "the clipboard does not hold the last 1 MiB set" cmp -s "$scratch/in" "$share/clipboard/data"
}

case_no_such_type() {
  : > "$scratch/in"
  peer --seq 206 --type text/html get
  expect_status 4 || return 1
  check "stderr does not say why: $(cat "$scratch/err")" grep -qF "nothing of type text/html" "$scratch/err" || return 1
  logged INFO "get_clipboard mime=text/html seq=206" || return 1
  logged INFO "wl-paste text/html: no data (No suitable type of content copied)"
}

case_open_url() {
  local url=https://example.org/from-the-host
  : > "$scratch/in"
  peer --seq 207 open-url "$url"
  expect_status 0 || return 1
  check "open-url printed: $(cat "$scratch/out")" cmp -s "$scratch/out" <(echo queued) || return 1
  logged INFO "Sent OpenUrl dbus message: ${url:0:17}***** (len=${#url})" || return 1
  # The guest copies its recorded calls into the share twice a second, when
  # its loop gets the CPU: a wait for the harness only.
  eventually 120 url_handler_called "$url" && return 0
  local last
  last=$(ls "$share"/dbus/calls 2>&1 | sort -n | tail -n 3)
  echo "the URL handler was not called with the URL; the last calls in the share:" \
    "$(for n in $last; do echo "$n: $(tr '\0' ' ' < "$share/dbus/calls/$n/args" 2>&1 | cut -c 60-)"; done)"
  return 1
}

# url_handler_called URL: a recorded call has the argument "string:URL".
# NOTE: a function, so that each try looks at the calls recorded by then:
# a glob in eventually's arguments would name only those of the first try.
url_handler_called() { grep -qzxF "string:$1" "$share"/dbus/calls/*/args 2>/dev/null; }

# The inner guest made these cases before it said it was ready, over vsock
# loopback. A connection to its own CID goes through vsock_loopback and
# comes from CID 1. The service closes it at once, so the peer meets the
# close while it sends its request or when it reads the reply.
case_loopback_own_cid() {
  stderr_mark=0 syslog_mark=0
  loopback_peer 3 "(send request|read reply): " || return 1
  logged WARN "Refused a connection from cid 1: only the host (cid 2) is served"
}

# The service listens on its own CID only, not on CID 1.
case_loopback_cid_1() {
  loopback_peer 1 "cannot connect to vsock cid 1 port $PORT: "
}

# loopback_peer CID PATTERN: the inner guest's quorvel-peer --cid CID failed
# with exit status 2 and a message that begins with PATTERN (extended regex).
loopback_peer() {
  local status err
  status=$(cat "$share/loopback-$1.status")
  err=$(cat "$share/loopback-$1.err")
  check "quorvel-peer --cid $1 in the guest: exit status $status, not 2: $err" test "$status" -eq 2 || return 1
  check "quorvel-peer --cid $1 in the guest: the error is not \"$2...\": $err" \
    matches "$err" "^quorvel-peer: $2"
}

matches() { [[ $1 =~ $2 ]]; }

case_no_listener() {
  : > "$scratch/in"
  peer --port $((PORT + 1)) get
  expect_status 2 || return 1
  check "stderr does not name the address: $(cat "$scratch/err")" \
    grep -qF "cannot connect to vsock cid $INNER_CID port $((PORT + 1))" "$scratch/err"
}

case_silent_peer() {
  local start elapsed
  start=$(ms)
  # socat -u only reads: it sends nothing and ends when the service closes.
  timeout 30 socat -u "VSOCK-CONNECT:$INNER_CID:$PORT" STDOUT > "$scratch/out"
  elapsed=$(($(ms) - start))
  check "the silent peer was held $elapsed ms, not $CONNECTION_BOUND s" \
    test "$elapsed" -ge $((CONNECTION_BOUND * 1000)) -a "$elapsed" -lt $((CONNECTION_BOUND * 1000 + 4000)) || return 1
  check "the silent peer was sent bytes" test ! -s "$scratch/out" || return 1
  logged ERROR "Failed to handle the request from the client: read frame" || return 1
  check "the error's cause is not the timeout" stderr_has "    1: timed out waiting for the peer"
}

# --- Sync: a headless sway stands for the host's desktop, with
# `quorvel-peer --cid 3 sync`; the inner guest runs the service on a sway of
# its own and quorvel-notify (see inner.sh). The sway starts while the inner
# guest boots: under TCG it takes a while.
readonly SYNC_TIME_LIMIT=60  # seconds for each step of the sync cases
host_display=
sync_pid=

start_host_sway() {
  mkdir -p /dev/shm
  mount -t tmpfs -o mode=1777 tmpfs /dev/shm
  "$src/tests/support/headless-sway.sh" > "$scratch/host-sway.display" 2> "$scratch/host-sway.log" &
  host_sway_pid=$!
}


# The first client of a new sway waits for it to finish starting, which
# takes many seconds under TCG: that wait is taken here, not by sync.
host_sway_up() {
  read -r host_display < "$scratch/host-sway.display" &&
    WAYLAND_DISPLAY=$host_display timeout 60 wl-paste --list-types > /dev/null 2>&1
  [[ -n $host_display ]]
}
guest_sync_ready() { [[ -f $share/sync-ready ]]; }
sync_started() { grep -q "syncing with" "$scratch/sync.err"; }

# Outside any case, whose subshell would not keep sync_pid: starts sync and
# asks the inner guest to start its side.
start_sync() {
  eventually "$SYNC_TIME_LIMIT" host_sway_up || return 0
  WAYLAND_DISPLAY=$host_display "$peer_binary" --cid "$INNER_CID" --timeout 20 sync \
    < /dev/null > /dev/null 2> "$scratch/sync.err" &
  sync_pid=$!
  : > "$share/sync-start"
}

stop_sync() {
  kill -TERM "$sync_pid"
  wait "$sync_pid"
  sync_status=$?
}

case_sync_start() {
  check "the host's headless sway did not come up: $(tail -c 300 "$scratch/host-sway.log")" \
    test -n "$host_display" || return 1
  check "the inner guest did not start its sway, service and notifier" eventually "$SYNC_TIME_LIMIT" guest_sync_ready ||
    return 1
  check "sync did not start: $(cat "$scratch/sync.err")" eventually 20 sync_started
}

guest_holds() {
  "$peer_binary" --cid "$INNER_CID" --timeout 20 get > "$scratch/out" 2> "$scratch/err" &&
    [[ $(cat "$scratch/out") == "$1" ]]
}
host_holds() { [[ $(WAYLAND_DISPLAY=$host_display wl-paste --no-newline 2> /dev/null) == "$1" ]]; }

case_sync_host_to_guest() {
  # wl-copy leaves a child serving the selection: it must not hold the
  # case's output open.
  WAYLAND_DISPLAY=$host_display wl-copy "copied on the host" > /dev/null 2>&1
  eventually "$SYNC_TIME_LIMIT" guest_holds "copied on the host" && return 0
  echo "the guest clipboard does not hold the host's copy: $(cat "$scratch/out" "$scratch/err")"
  echo "sync: $(cat "$scratch/sync.err")"
  return 1
}

case_sync_guest_to_host() {
  copy_in_guest 'copied in the guest' || return 1
  eventually "$SYNC_TIME_LIMIT" host_holds "copied in the guest" && return 0
  echo "the host clipboard does not hold the guest's copy; sync: $(cat "$scratch/sync.err")"
  echo "notifier: $(cat "$share/notify.stderr")"
  return 1
}

lock_guest() {
  printf '%s' "$1" > "$share/guest-lock"
  eventually "$SYNC_TIME_LIMIT" test ! -e "$share/guest-lock"
}
copy_in_guest() {
  printf '%s' "$1" > "$share/guest-copy"
  eventually "$SYNC_TIME_LIMIT" test ! -e "$share/guest-copy"
}
sync_said() { grep -q "$1" "$scratch/sync.err"; }
say_sides() {
  guest_holds "" || true
  echo "the guest holds: $(cat "$scratch/out" "$scratch/err"); the host: $(WAYLAND_DISPLAY=$host_display wl-paste)"
  echo "sync: $(cat "$scratch/sync.err")"
  echo "notifier: $(cat "$share/notify.stderr")"
}

# The newest copy wins across a lock, each way. A host copy that the locked
# guest drops reaches it after the unlock, and the guest's older copy does
# not come back over it; a copy that a program makes in the locked guest
# reaches the host after the unlock.
case_sync_lock() {
  check "cannot lock the guest" lock_guest true || return 1
  WAYLAND_DISPLAY=$host_display wl-copy "copied on the host while the guest is locked" > /dev/null 2>&1
  check "sync did not hold the copy for the locked guest: $(cat "$scratch/sync.err")" \
    eventually "$SYNC_TIME_LIMIT" sync_said "the host copy waits until it unlocks" || return 1
  check "cannot unlock the guest" lock_guest false || return 1
  if ! eventually "$SYNC_TIME_LIMIT" guest_holds "copied on the host while the guest is locked"; then
    echo "the host's copy did not reach the guest after the unlock"
    say_sides
    return 1
  fi
  if ! host_holds "copied on the host while the guest is locked"; then
    echo "the host's copy was replaced on the host"
    say_sides
    return 1
  fi

  check "cannot lock the guest" lock_guest true || return 1
  check "cannot copy in the guest" copy_in_guest "copied in the locked guest" || return 1
  check "cannot unlock the guest" lock_guest false || return 1
  if ! eventually "$SYNC_TIME_LIMIT" host_holds "copied in the locked guest"; then
    echo "the guest's copy did not reach the host after the unlock"
    say_sides
    return 1
  fi
  # A get may find the guest locked when its session check runs past its
  # bound on a loaded machine: the guest's content is what counts.
  eventually "$SYNC_TIME_LIMIT" guest_holds "copied in the locked guest" && return 0
  echo "the guest's copy was replaced in the guest"
  say_sides
  return 1
}

# Only the guest that sync serves may notify it: a connection from another
# CID (here the outer VM's own, through vsock_loopback as CID 1) is refused.
case_sync_other_cid() {
  printf 'quorvel-notify 1 selection\n\n' | timeout 20 socat -t 5 STDIO VSOCK-CONNECT:1:3581 > /dev/null 2>&1
  eventually 20 grep -q "refused a connection from cid 1" "$scratch/sync.err" && return 0
  echo "sync did not refuse the notification from cid 1: $(cat "$scratch/sync.err")"
  return 1
}

case_sync_sigterm() {
  check "sync ended with status $sync_status after SIGTERM: $(cat "$scratch/sync.err")" test "$sync_status" -eq 0
}

run_cases() {
  run_case "the inner guest boots and its listening line names cid $INNER_CID" case_listening
  [[ -f $share/ready ]] || return
  run_case "a connection from the guest to its own cid comes from cid 1 and is refused" case_loopback_own_cid
  run_case "in the guest, nothing listens on cid 1" case_loopback_cid_1
  run_case "set from cid 2" case_set
  run_case "get from cid 2" case_get
  run_case "a peer that half-closes after its request is served" case_half_close
  run_case "1 MiB set and get back" case_large
  run_case "1 MiB set, three times, timed" case_large_set_timing
  run_case "get of a type the clipboard lacks" case_no_such_type
  run_case "open-url from cid 2" case_open_url
  run_case "a port where nothing listens" case_no_listener
  run_case "a silent peer is cut off at ${CONNECTION_BOUND} s" case_silent_peer
  start_sync
  run_case "sync starts on the host and the notifier in the guest" case_sync_start
  [[ -n $sync_pid ]] || return
  run_case "sync: a copy on the host reaches the guest" case_sync_host_to_guest
  run_case "sync: a copy in the guest reaches the host" case_sync_guest_to_host
  run_case "sync: across a lock, the newest copy wins on both sides" case_sync_lock
  run_case "sync refuses a notification from another cid" case_sync_other_cid
  stop_sync
  run_case "sync stops on SIGTERM with status 0" case_sync_sigterm
}

# --- The inner guest.

start_host_sway
: > "$share/service.stderr"
: > "$share/syslog"
append="console=ttyS0 panic=-1 quiet qv_script=$src/tests/vm/inner.sh qv_work=$share qv_build=$qv_build"
qemu-system-x86_64 -enable-kvm -cpu host -smp 1 -m 512 \
  -nodefaults -display none -no-reboot \
  -kernel "$qv_work/vmlinuz" -initrd "$qv_work/inner.cpio.gz" -append "$append" \
  -serial "file:$share/console.log" \
  -device "vhost-vsock-pci,guest-cid=$INNER_CID" \
  -virtfs local,path=/,mount_tag=root,security_model=none,readonly=on,multidevs=remap \
  -virtfs "local,path=$share,mount_tag=work,security_model=none,multidevs=remap" \
  > "$share/qemu.log" 2>&1 &
inner_pid=$!
# Its QEMU is killed when its time is up, whatever this script is doing.
(
  for ((waited = 0; waited < INNER_TIME_LIMIT; waited++)); do
    pause 1
    kill -0 "$inner_pid" 2>/dev/null || exit 0
  done
  kill -KILL "$inner_pid" 2>/dev/null
) &
watchdog_pid=$!

run_cases

# Asked to stop through the share first; by its QEMU's PID after 20 s.
: > "$share/stop"
for ((i = 0; i < 100; i++)); do
  kill -0 "$inner_pid" 2>/dev/null || break
  pause 0.2
done
kill -KILL "$inner_pid" 2>/dev/null
wait "$inner_pid" 2>/dev/null
wait "$watchdog_pid" 2>/dev/null
kill "$host_sway_pid" 2>/dev/null
[[ -f $scratch/sync.err ]] && cp "$scratch/sync.err" "$share/host-sync.stderr"
cp -r "$share" "$qv_work/inner"
: > "$qv_work/done"
