# shellcheck shell=bash
# The one bounded wait of the shell tests and the demo, for a state they
# cannot be told of; sourced. It waits with the caller's `pause SECONDS`
# where there is one (the VM scripts' pause starts no process), else with
# sleep. A bound that only waits for the harness is generous: a machine
# several times slower must not fail there; a bound of the product is
# passed with its margin.

# eventually SECONDS COMMAND...: COMMAND succeeds within SECONDS, tried every
# EVENTUALLY_EVERY seconds (0.3 unless the caller sets it). NOTE: COMMAND's
# words are expanded once, before the first try: a glob or a "$(...)" that
# must be read again at each try belongs in a function that COMMAND names.
eventually() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    if declare -F pause > /dev/null; then
      pause "${EVENTUALLY_EVERY:-0.3}"
    else
      sleep "${EVENTUALLY_EVERY:-0.3}"
    fi
  done
}
