# shellcheck shell=bash
# Sourced by the scripts that run the cases inside the test VMs
# (tests/vm/outer.sh, tests/systemd/guest.sh): recording each case's result
# and waiting without starting a process. The caller sets `results` (the
# file of result lines) and `scratch` (a folder of its own) first.

ms() { date +%s%3N; }

# record STATUS CASE MILLISECONDS [WHY]: one result line,
# "passed|FAILED <case> (<seconds> s)[: why]".
record() {
  local line
  line=$(printf '%s %s (%d.%d s)' "$1" "$2" $(($3 / 1000)) $(($3 % 1000 / 100)))
  [[ -n ${4:-} ]] && line+=": $4"
  echo "$line" >> "$results"
}

# check WHAT COMMAND...: runs COMMAND; when it fails, says that WHAT went wrong.
check() {
  local what=$1
  shift
  "$@" && return 0
  echo "$what"
  return 1
}

# NOTE: every process started in these VMs costs tens of milliseconds of the
# CPU that the inner guest runs on, so the waits start none: they read
# files with builtins and sleep in `read -t` on a FIFO that stays empty.
mkfifo "$scratch/never"
exec {never}<> "$scratch/never"
pause() { read -r -t "$1" -u "$never" || true; }

line_count() {
  local lines
  mapfile -t lines < "$1"
  echo "${#lines[@]}"
}
