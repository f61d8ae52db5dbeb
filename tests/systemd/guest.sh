#!/bin/bash
# The cases of the real-guest test, in the Debian guest (CID 3) with systemd
# as PID 1 and the package installed (run.sh installed it with apt before the
# boot). quorvel-test.service (tests/systemd/image) runs it from the share
# with the outer VM ($share) at the end of the boot. Once quorvel's services
# are up it logs the test user in on tty1 (a PAM login with a headless sway)
# and runs the cases against the services and the session, asking the outer
# VM (the host, CID 2) for quorvel-peer runs and raw frames; last, it removes
# and purges the package. Each case appends one line to $share/results: "passed|FAILED <case>
# (<seconds> s)[: why]", where why quotes the journal where it tells.
set -uo pipefail
export LC_ALL=C  # frame bytes counted as bytes; tools' messages untranslated

readonly USER_NAME=tester
readonly USER_ID=1000
readonly TEXT_MIME='text/plain;charset=utf-8'
readonly SERVICE=quorvel.service
readonly BRIDGE=quorvel-session-bridge.service
readonly LOGIN=quorvel-test-login.service
readonly LINK=/run/tesmer/wayland-0
readonly OPENED=/var/lib/quorvel-test/opened  # the xdg-open recorder's records
# How long the bridge may take to follow logind. logind announces no change
# of a session's State; a bridge that re-reads answers within a second.
readonly FOLLOW_BOUND=5
readonly LOGIN_BOUND=60  # seconds from starting the login unit to sway's socket
# How long to wait for what only the harness takes time for: a tool's
# process, a log line, a unit starting. Generous, for a loaded machine.
readonly HARNESS_BOUND=30

share=/run/quorvel-test
scratch=/run/quorvel-test-scratch
results=$share/results
mkdir -p "$scratch"
source "$share/judge.sh"
source "$share/eventually.sh"

# --- Waiting, running as the user, asking the host.


# fail WHY: ends the case (each runs in a subshell of its own) as failed, for WHY.
fail() {
  echo "$*"
  exit 1
}

# The Wayland socket of the user's compositor, or nothing.
compositor_socket() {
  local socket
  for socket in "/run/user/$USER_ID"/wayland-*; do
    [[ -S $socket ]] && { echo "$socket"; return 0; }
  done
  return 1
}

# as_user COMMAND...: COMMAND as the session's user with only its ids and
# groups, in the session's runtime folder and Wayland display.
as_user() {
  local socket
  socket=$(compositor_socket) || socket=none
  setpriv --reuid="$USER_ID" --regid="$USER_ID" --init-groups --reset-env \
    env XDG_RUNTIME_DIR="/run/user/$USER_ID" WAYLAND_DISPLAY="${socket##*/}" "$@"
}

# host WORD...: a request to the host, "peer" with quorvel-peer's arguments
# (it adds --cid 3 --timeout 30) or "raw" (the bytes of $scratch/in through
# socat). Its standard input is $scratch/in; sets `status` and leaves the
# output in $scratch/out and $scratch/err.
host() {
  local number base deadline=$((SECONDS + 60))
  number=$(($(compgen -G "$share/host/*.args" | wc -l) + 1))
  base=$share/host/$number
  cp "$scratch/in" "$base.in"
  printf '%s\0' "$@" > "$base.args.part"
  mv "$base.args.part" "$base.args"
  until [[ -f $base.status ]]; do
    if ((SECONDS >= deadline)); then
      status=255
      echo "the host did not answer request $number ($*)" > "$scratch/err"
      : > "$scratch/out"
      return
    fi
    pause 0.1
  done
  read -r status < "$base.status"
  cp "$base.out" "$scratch/out"
  cp "$base.err" "$scratch/err"
}

expect_status() {
  test "$status" -eq "$1" ||
    fail "quorvel-peer exited with $status, not $1: $(head -c 300 "$scratch/err") $(journal_since "$SERVICE")"
}

# --- The journal, logind and the bridge.

# NOTE: the journal is read from the second in which the case began
# ($case_since), not after a cursor: after a cursor, journalctl -u missed
# lines that services wrote to standard error.

# journal_since UNIT: UNIT's journal lines since the case began, for a
# failure's reason.
journal_since() {
  echo "[journal of $1 since the case began:"
  journalctl --quiet --no-pager -o cat -u "$1" --since="$case_since" | sed 's/^/  | /'
  echo "]"
}

# journal_has UNIT PATTERN: a line of UNIT since the case began matches PATTERN.
journal_has() {
  journalctl --quiet --no-pager -u "$1" --since="$case_since" --grep="$2" > /dev/null
}

session_id() {
  local ids
  ids=$(loginctl show-user "$USER_NAME" --property=Sessions --value 2>/dev/null)
  echo "${ids%% *}"
}

session_property() { loginctl show-session "$(session_id)" --property="$1" --value 2>/dev/null; }

session_active() { [[ $(session_property State) == active ]]; }

session_locked() { [[ $(session_property LockedHint) == yes ]]; }

no_session() { [[ -z $(session_id) ]]; }

# set_locked_hint true|false: the session's user tells logind its screen is
# locked or not, as a screen locker does.
set_locked_hint() {
  local path
  path=$(busctl --system call org.freedesktop.login1 /org/freedesktop/login1 \
    org.freedesktop.login1.Manager GetSession s "$(session_id)" | sed -n 's/^o "\(.*\)"$/\1/p')
  as_user busctl --system call org.freedesktop.login1 "$path" org.freedesktop.login1.Session \
    SetLockedHint b "$1" > /dev/null
}

# What the bridge answers the service: ask_bridge METHOD prints the text.
ask_bridge() {
  busctl --system call org.halvorn.SessionManager /org/halvorn/SessionManager \
    org.halvorn.SessionManagerInterface "$1" 2>&1 | sed -n 's/^s "\(.*\)"$/\1/p'
}

bridge_answers() { [[ $(ask_bridge RetrieveSessionState) == "$1" && $(ask_bridge IsScreenLocked) == "$2" ]]; }

link_leads_to_compositor() { [[ -S $LINK && $(readlink "$LINK") == "$(compositor_socket)" ]]; }

# What the bridge answers and where the link leads, for a failure's reason.
bridge_view() {
  echo "(logind: session $(session_id) $(session_property State) LockedHint=$(session_property LockedHint);" \
    "bridge: $(ask_bridge RetrieveSessionState)/$(ask_bridge IsScreenLocked);" \
    "$LINK -> $(readlink "$LINK" || echo nothing); compositor: $(compositor_socket || echo none))"
}

# login: starts the user's login and waits until sway listens and logind
# has the session active.
login() {
  systemctl start "$LOGIN" || fail "cannot start $LOGIN"
  eventually "$LOGIN_BOUND" compositor_socket > /dev/null ||
    fail "sway made no socket in /run/user/$USER_ID within ${LOGIN_BOUND} s"
  eventually 30 session_active ||
    fail "logind did not make the session active within 30 s $(bridge_view)"
}

# The session is served: the bridge follows logind within FOLLOW_BOUND
# seconds, with the link leading to the compositor.
expect_bridge_follows() {
  eventually "$FOLLOW_BOUND" bridge_answers started false ||
    fail "the bridge did not answer started/false within ${FOLLOW_BOUND} s of logind's active, unlocked session $(bridge_view) $(journal_since "$BRIDGE")"
  eventually "$FOLLOW_BOUND" link_leads_to_compositor ||
    fail "$LINK does not lead to the compositor $(bridge_view) $(journal_since "$BRIDGE")"
}

# --- Clipboard round trips.

# host_set_shows TEXT SEQ: the host sets TEXT; the user's wl-paste shows it.
host_set_shows() {
  printf '%s' "$1" > "$scratch/in"
  host peer --seq "$2" set
  expect_status 0
  eventually "$HARNESS_BOUND" pasted "$1" ||
    fail "the user's wl-paste shows \"$(as_user wl-paste --no-newline 2>&1 | head -c 200)\", not what the host set $(journal_since "$SERVICE")"
}

pasted() { [[ $(as_user wl-paste --no-newline --type "$TEXT_MIME" 2>/dev/null) == "$1" ]]; }

# user_copy_host_gets TEXT SEQ: the user copies TEXT; the host's get returns it.
user_copy_host_gets() {
  # wl-copy serves the selection from a process of its own that stays.
  as_user wl-copy --type "$TEXT_MIME" "$1" < /dev/null > /dev/null 2>&1
  eventually "$HARNESS_BOUND" pasted "$1" ||
    fail "the user's wl-copy did not take the selection"
  : > "$scratch/in"
  host peer --seq "$2" get
  expect_status 0
  test "$(cat "$scratch/out")" == "$1" ||
    fail "the host got \"$(head -c 200 "$scratch/out")\", not what the user copied $(journal_since "$SERVICE")"
}

# serves SEQ: a set from the host and a copy of the user's both cross.
serves() {
  host_set_shows "set by the host, seq $1" "$1"
  user_copy_host_gets "copied by the user, seq $(($1 + 1))" $(($1 + 1))
}

# --- The cases.

units_enabled_and_active() {
  local unit state
  for unit in "$SERVICE" "$BRIDGE"; do
    state=$(systemctl is-enabled "$unit" 2>&1)
    test "$state" == enabled ||
      fail "$unit is $state, not enabled"
    state=$(systemctl is-active "$unit" 2>&1)
    test "$state" == active ||
      fail "$unit is $state, not active $(journalctl --quiet -b -o cat -u "$unit" | tail -n 5)"
  done
}

case_active_after_boot() {
  units_enabled_and_active
  eventually "$HARNESS_BOUND" journalctl --quiet -b -u "$SERVICE" --grep='^Clipboard server listening on cid: 3 port: 3580$' > /dev/null ||
    fail "quorvel did not log that it listens on cid 3 $(journal_since "$SERVICE")"
}

case_login_seen() {
  login
  expect_bridge_follows
}

case_host_set() { host_set_shows "set by the host over vsock" 401; }

case_user_copy() { user_copy_host_gets "copied by the user in the session" 402; }

case_locked() {
  local before="copied by the user before the lock"
  as_user wl-copy --type "$TEXT_MIME" "$before" < /dev/null > /dev/null 2>&1
  eventually "$HARNESS_BOUND" pasted "$before" ||
    fail "the user's wl-copy did not take the selection"
  set_locked_hint true ||
    fail "the user's SetLockedHint(true) failed"
  eventually "$HARNESS_BOUND" session_locked ||
    fail "logind does not show the session locked"
  eventually "$FOLLOW_BOUND" bridge_answers started true ||
    fail "the bridge did not answer locked within ${FOLLOW_BOUND} s $(bridge_view) $(journal_since "$BRIDGE")"
  printf 'set while locked' > "$scratch/in"
  host peer --seq 403 set
  expect_status 0
  pasted "$before" ||
    fail "a set while locked changed the clipboard to \"$(as_user wl-paste --no-newline 2>&1 | head -c 100)\""
  : > "$scratch/in"
  host peer --seq 404 get
  expect_status 4
  test ! -s "$scratch/out" || fail "a get while locked returned \"$(head -c 100 "$scratch/out")\""
}

# Needs the session locked (case_locked); unlocks it.
case_open_url_after_unlock() {
  local url="https://example.org/opened-after-unlock" record
  [[ $(session_property LockedHint) == yes ]] || set_locked_hint true
  : > "$scratch/in"
  host peer --seq 405 open-url "$url"
  expect_status 0
  test "$(cat "$scratch/out")" == queued ||
    fail "open-url printed \"$(cat "$scratch/out")\", not queued"
  # The worker has seen the locked session and keeps the URL: then nothing
  # may have been opened.
  eventually "$HARNESS_BOUND" journal_has "$SERVICE" '^Still waiting for user logged in and unlocked$' ||
    fail "the service did not wait for the unlock $(journal_since "$SERVICE")"
  test -z "$(ls "$OPENED")" ||
    fail "the URL was opened while the session was locked: $(ls "$OPENED")"
  set_locked_hint false ||
    fail "the user's SetLockedHint(false) failed"
  eventually "$HARNESS_BOUND" compgen -G "$OPENED/*/complete" > /dev/null ||
    fail "the URL was not opened within ${HARNESS_BOUND} s of the unlock $(bridge_view) $(journal_since "$SERVICE") $(journal_since "$BRIDGE")"
  record=$(dirname "$(compgen -G "$OPENED/*/complete" | head -1)")
  expect_opened_in_session "$record" "$url"
}

# expect_opened_in_session RECORD URL [CGROUP]: the recorder ran with URL as
# the user, in the user's session: under CGROUP (by default the user's
# slice: its session scope or its manager), not in the bridge's service.
expect_opened_in_session() {
  local argv cgroup environ under=${3:-/user.slice/user-$USER_ID.slice/}
  mapfile -d '' -t argv < "$1/argv"
  test "${#argv[@]}" -eq 1 -a "${argv[0]:-}" == "$2" ||
    fail "xdg-open was given \"${argv[*]}\", not the URL"
  test "$(cat "$1/uid")" == "$USER_ID" ||
    fail "xdg-open ran as uid $(cat "$1/uid"), not $USER_ID"
  cgroup=$(sed -n 's/^0:://p' "$1/cgroup")
  test "${cgroup#"$under"}" != "$cgroup" ||
    fail "xdg-open ran in $cgroup, not under $under"
  environ=$(tr '\0' '\n' < "$1/environ")
  { grep -qx "XDG_RUNTIME_DIR=/run/user/$USER_ID" <<< "$environ" && grep -q '^WAYLAND_DISPLAY=wayland-' <<< "$environ"; } ||
    fail "xdg-open's environment lacks the session's XDG_RUNTIME_DIR or WAYLAND_DISPLAY: $(tr '\n' ' ' <<< "$environ")"
}

# Where the user's manager does not run, the system's starts the opener, as
# a transient service of its own with the user's ids: the bridge's unit,
# confined as it is, never holds it.
case_open_url_without_user_manager() {
  local url="https://example.org/opened-by-the-system-manager" record
  systemctl stop "user@$USER_ID.service" || fail "cannot stop user@$USER_ID.service"
  rm -rf "${OPENED:?}"/*
  : > "$scratch/in"
  host peer --seq 406 open-url "$url"
  expect_status 0
  eventually "$HARNESS_BOUND" compgen -G "$OPENED/*/complete" > /dev/null ||
    fail "the URL was not opened within ${HARNESS_BOUND} s $(bridge_view) $(journal_since "$SERVICE") $(journal_since "$BRIDGE")"
  record=$(dirname "$(compgen -G "$OPENED/*/complete" | head -1)")
  expect_opened_in_session "$record" "$url" /system.slice/run-
}

case_second_login() {
  systemctl stop "$LOGIN" || fail "cannot stop $LOGIN"
  eventually 30 no_session ||
    fail "the session did not end within 30 s $(bridge_view)"
  eventually "$FOLLOW_BOUND" bridge_answers stopped true ||
    fail "after the logout the bridge did not answer stopped within ${FOLLOW_BOUND} s $(bridge_view) $(journal_since "$BRIDGE")"
  test ! -e "$LINK" -a ! -L "$LINK" ||
    fail "after the logout $LINK still leads to $(readlink "$LINK")"
  login
  expect_bridge_follows
  serves 411
}

# One of each level, then every record of this service process is looked
# for: each exactly once, at its level's priority, tagged quorvel.
case_journal_once() {
  local pid
  pid=$(systemctl show --property=MainPID --value "$SERVICE")
  # Warn: a connection from the guest itself comes from cid 1 (loopback).
  modprobe vsock_loopback
  quorvel-peer --cid 3 --timeout 20 --seq 421 get > /dev/null 2>&1
  # Error: a frame of protocol version 1 from the host.
  printf '\x01\x02\x00\x00\x16\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00' > "$scratch/in"
  host raw
  eventually "$HARNESS_BOUND" journal_has "$SERVICE" 'protocol version mismatch' ||
    fail "the service logged no error within ${HARNESS_BOUND} s $(journal_since "$SERVICE")"
  journalctl --quiet --no-pager -o json --output-fields=MESSAGE,PRIORITY,SYSLOG_IDENTIFIER,_TRANSPORT \
    -u "$SERVICE" _PID="$pid" > "$scratch/journal.json"
  local failed=0
  expect_once 6 "Clipboard server listening on cid: 3 port: 3580" || failed=1
  expect_once 4 "Refused a connection from cid 1: only the host (cid 2) is served" || failed=1
  expect_once 3 "Failed to handle the request from the client: read frame" || failed=1
  expect_once 3 "protocol version mismatch: expected 2, got 1" || failed=1
  return $failed
}

# expect_once PRIORITY TEXT: one journal record of the service holds TEXT,
# with PRIORITY and the tag quorvel.
expect_once() {
  local entries
  mapfile -t entries < <(grep -F -- "$2" "$scratch/journal.json")
  if [[ ${#entries[@]} -ne 1 ]]; then
    echo "\"$2\" is in ${#entries[@]} records, not 1:"
    printf '  %s\n' "${entries[@]}" | sed -E 's/"_*(CURSOR|REALTIME_TIMESTAMP|MONOTONIC_TIMESTAMP|BOOT_ID)":"[^"]*",?//g'
    return 1
  fi
  grep -qF -e "\"PRIORITY\":\"$1\"" <<< "${entries[0]}" || {
    echo "\"$2\" is not at priority $1: ${entries[0]}"
    return 1
  }
  grep -qF '"SYSLOG_IDENTIFIER":"quorvel"' <<< "${entries[0]}" || {
    echo "\"$2\" is not tagged quorvel: ${entries[0]}"
    return 1
  }
}

# restart_serves UNIT SEQ: after a restart UNIT runs again, in a new
# process, and the clipboard is served both ways.
restart_serves() {
  local before after
  before=$(systemctl show --property=MainPID --value "$1")
  systemctl restart "$1" || fail "systemctl restart $1 failed"
  eventually "$HARNESS_BOUND" systemctl --quiet is-active "$1" ||
    fail "$1 is $(systemctl is-active "$1") after the restart"
  after=$(systemctl show --property=MainPID --value "$1")
  test "$after" != "$before" -a "$after" != 0 ||
    fail "$1 has the same process $after after the restart"
  if [[ $1 == "$SERVICE" ]]; then
    eventually "$HARNESS_BOUND" journal_has "$SERVICE" '^Clipboard server listening on' ||
      fail "quorvel did not log that it listens within ${HARNESS_BOUND} s $(journal_since "$SERVICE")"
  fi
  [[ $1 == "$BRIDGE" ]] && expect_bridge_follows
  serves "$2"
}

case_restart_service() { restart_serves "$SERVICE" 431; }

# What the host set stays on the guest's clipboard across a restart of the
# service (as a package upgrade does one): the wl-copy that serves it is
# not the service's to end.
case_set_survives_restart() {
  local text="set by the host before a restart"
  host_set_shows "$text" 451
  systemctl restart "$SERVICE" || fail "systemctl restart $SERVICE failed"
  eventually "$HARNESS_BOUND" journal_has "$SERVICE" '^Clipboard server listening on' ||
    fail "quorvel did not log that it listens within ${HARNESS_BOUND} s $(journal_since "$SERVICE")"
  pasted "$text" ||
    fail "after the restart the user's wl-paste shows \"$(as_user wl-paste --no-newline 2>&1 | head -c 200)\""
  : > "$scratch/in"
  host peer --seq 452 get
  expect_status 0
  test "$(cat "$scratch/out")" == "$text" ||
    fail "after the restart the host got \"$(head -c 200 "$scratch/out")\" $(journal_since "$SERVICE")"
}

case_restart_bridge() { restart_serves "$BRIDGE" 441; }

# --- The user units of sync, under the user's own manager.

user_unit_pid() { as_user systemctl --user show --property=MainPID --value "$1"; }
user_journal_has() { journalctl --quiet --no-pager _UID="$USER_ID" _SYSTEMD_USER_UNIT="$1" --grep="$2" > /dev/null; }
user_journal() {
  echo "[journal of the user's $1:"
  journalctl --quiet --no-pager -o cat _UID="$USER_ID" _SYSTEMD_USER_UNIT="$1" | tail -n 10 | sed 's/^/  | /'
  echo "]"
}

# confined PID: the process runs with no new privileges and a seccomp filter.
confined() {
  grep -q '^NoNewPrivs:[[:space:]]*1$' "/proc/$1/status" && grep -q '^Seccomp:[[:space:]]*2$' "/proc/$1/status"
}

# The notifier and sync, as the package installs their units, run confined
# in the user's graphical session and do their work: each watches the
# clipboard, sync listens on vsock port 3581, and a copy by the user sends
# the notifier over vsock and sync to the guest service (which refuses the
# loopback CID 1: this guest is not sync's real host, only its manager).
# It runs after the journal case, which counts the service's refusals.
case_user_units() {
  local home=/home/$USER_NAME unit pid
  as_user mkdir -p "$home/.config/systemd/user" "$home/.config/quorvel"
  # What a session's scripts do: the display in the manager's environment,
  # and a target bound to graphical-session.target.
  as_user sh -c "printf '[Unit]\nBindsTo=graphical-session.target\n' > $home/.config/systemd/user/test-session.target"
  as_user sh -c "printf 'QUORVEL_SYNC_ARGS=--cid 1 --timeout 5\n' > $home/.config/quorvel/sync.conf"
  as_user systemctl --user set-environment "WAYLAND_DISPLAY=$(basename "$(compositor_socket)")" ||
    fail "cannot reach the user's manager"
  as_user systemctl --user daemon-reload
  as_user systemctl --user start test-session.target || fail "cannot start the graphical session's target"
  as_user systemctl --user start quorvel-notify.service quorvel-sync.service ||
    fail "cannot start the units $(user_journal quorvel-notify.service) $(user_journal quorvel-sync.service)"
  for unit in quorvel-notify.service quorvel-sync.service; do
    eventually "$HARNESS_BOUND" as_user systemctl --user --quiet is-active "$unit" ||
      fail "$unit is $(as_user systemctl --user is-active "$unit") $(user_journal "$unit")"
    pid=$(user_unit_pid "$unit")
    confined "$pid" || fail "$unit runs unconfined: $(grep -E 'NoNewPrivs|Seccomp' "/proc/$pid/status")"
  done
  eventually "$HARNESS_BOUND" user_journal_has quorvel-sync.service 'syncing with vsock cid 1 port 3580; notifications on vsock port 3581 from cid 1' ||
    fail "sync did not start $(user_journal quorvel-sync.service)"
  eventually "$HARNESS_BOUND" user_journal_has quorvel-notify.service 'watching the clipboard' ||
    fail "the notifier did not start $(user_journal quorvel-notify.service)"
  as_user wl-copy --type "$TEXT_MIME" "copied with sync's units on" < /dev/null > /dev/null 2>&1
  eventually "$HARNESS_BOUND" user_journal_has quorvel-notify.service 'cannot connect to vsock cid 2 port 3581' ||
    fail "the notifier did not try the host $(user_journal quorvel-notify.service)"
  eventually "$HARNESS_BOUND" user_journal_has quorvel-sync.service 'guest unreachable|got no answer' ||
    fail "sync did not send the copy $(user_journal quorvel-sync.service)"
  for unit in quorvel-notify.service quorvel-sync.service; do
    as_user systemctl --user --quiet is-active "$unit" || fail "$unit ended: $(user_journal "$unit")"
  done
  as_user systemctl --user stop quorvel-notify.service quorvel-sync.service test-session.target
}

# Printed by run.sh; the case shows each unit's overall exposure, and fails
# when one is above its goal.
readonly -A EXPOSURE_GOAL=([quorvel.service]=2.0 [quorvel-session-bridge.service]=4.0)
case_security() {
  local unit score failed=0
  for unit in "$SERVICE" "$BRIDGE"; do
    systemd-analyze security --no-pager "$unit" > "$scratch/security.txt" 2>&1 ||
      fail "systemd-analyze security $unit failed: $(tail -n 5 "$scratch/security.txt")"
    cat "$scratch/security.txt" >> "$share/security.txt"
    score=$(sed -n 's/^.*Overall exposure level for [^:]*: \([0-9.]*\).*$/\1/p' "$scratch/security.txt")
    [[ -n $score ]] || fail "no overall exposure for $unit"
    echo "$unit $score (goal ${EXPOSURE_GOAL[$unit]});"
    awk -v s="$score" -v g="${EXPOSURE_GOAL[$unit]}" 'BEGIN { exit !(s > g) }' && failed=1
  done
  return $failed
}

# The package's maintainer scripts under systemd: apt purge (prerm, then
# postrm remove and purge) stops both units and leaves them neither enabled
# nor masked, and no state of deb-systemd-helper.
case_purge() {
  local unit left
  DEBIAN_FRONTEND=noninteractive apt purge --yes quorvel > "$scratch/apt.log" 2>&1 ||
    fail "apt purge failed: $(tail -n 20 "$scratch/apt.log")"
  for unit in "$SERVICE" "$BRIDGE"; do
    test "$(systemctl is-active "$unit")" != active ||
      fail "after apt purge $unit is $(systemctl is-active "$unit")"
  done
  ! pgrep -x quorvel > /dev/null ||
    fail "after apt purge a quorvel process still runs: $(pgrep -a -x quorvel)"
  left=$(find /etc/systemd/system /var/lib/systemd/deb-systemd-helper-enabled \
    /var/lib/systemd/deb-systemd-helper-masked \( -name "$SERVICE*" -o -name "$BRIDGE*" \) 2>/dev/null)
  test -z "$left" || fail "after apt purge these are left: $left"
}

# --- Running the cases.

# run_case CASE FUNCTION: the case passed when FUNCTION succeeds; what it
# printed says why not, or, when it passed, adds to its line.
run_case() {
  local start why
  start=$(ms)
  printf -v case_since '@%(%s)T' -1
  if why=$("$2" 2>&1); then
    record passed "$1" $(($(ms) - start)) "${why//$'\n'/ }"
  else
    record FAILED "$1" $(($(ms) - start)) "${why//$'\n'/ }"
  fi
}

# The guest's logs for the verdict on this machine, then "done".
finish() {
  journalctl --quiet --no-pager -b -o short-precise -u "$SERVICE" > "$share/journal-quorvel.txt"
  journalctl --quiet --no-pager -b -o short-precise -u "$BRIDGE" > "$share/journal-bridge.txt"
  journalctl --quiet --no-pager -b -o short-precise -u "$LOGIN" > "$share/journal-login.txt"
  journalctl --quiet --no-pager -b -o short-precise > "$share/journal.txt"
  : > "$share/done"
}

run_case "after the boot both units are enabled and active, and quorvel listens" case_active_after_boot
run_case "the bridge sees a login after it started; $LINK leads to sway's socket" case_login_seen
run_case "set from the host: the user's wl-paste shows it" case_host_set
run_case "the user's wl-copy: get from the host returns it" case_user_copy
run_case "locked by the user's SetLockedHint: set changes nothing, get returns nothing" case_locked
run_case "open-url while locked opens after the unlock, as the user, in the session" case_open_url_after_unlock
run_case "open-url where the user's manager does not run: the system's starts it" case_open_url_without_user_manager
run_case "logout, then a second login: served again" case_second_login
run_case "each record of the service is in its journal once, at its level's priority" case_journal_once
run_case "sync's user units run confined under the user's manager and do their work" case_user_units
run_case "systemctl restart quorvel: it comes back and serves" case_restart_service
run_case "a set from the host stays on the clipboard across systemctl restart quorvel" case_set_survives_restart
run_case "systemctl restart quorvel-session-bridge: it comes back and serves" case_restart_bridge
run_case "systemd-analyze security of both units within their goals (printed below)" case_security
run_case "apt purge stops both units and leaves nothing of them" case_purge
finish
