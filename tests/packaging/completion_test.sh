#!/usr/bin/env bash
# Tests the bash completion of quorvel-peer with bash-completion's own
# helpers: each case is a command line, the cursor at its end, and the
# candidates that the completion must offer.
#   completion_test.sh COMPLETION_FILE
set -uo pipefail  # not -e: completion helpers return non-zero as they go

source /usr/share/bash-completion/bash_completion || exit 1
source "$1" || exit 1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
touch notes.txt page.html
mkdir shots

# The candidates for LINE, one per line, sorted. The words are split as bash
# splits them for completion here: at blanks, and around "=", which is in
# COMP_WORDBREAKS.
candidates() {
  local line=$1
  COMP_LINE=$line
  COMP_POINT=${#line}
  read -ra COMP_WORDS <<<"${line//=/ = }"
  [[ $line == *' ' ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _quorvel_peer quorvel-peer "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort
}

failures=0
expect() {
  local line=$1 expected actual
  shift
  expected=$(printf '%s\n' "$@" | LC_ALL=C sort | sed '/^$/d')
  actual=$(candidates "$line")
  if [[ $actual != "$expected" ]]; then
    printf 'FAIL: "%s"\n  expected: %s\n  got:      %s\n' "$line" "${expected//$'\n'/ }" "${actual//$'\n'/ }" >&2
    ((failures++))
  fi
}

# Commands, before and after options and after "--".
expect "quorvel-peer " set get open-url sync
expect "quorvel-peer --cid 3 s" set sync
expect "quorvel-peer --cid 3 -- o" open-url

# Options: every one at first; given ones, the other transports, --port
# without vsock, --type for open-url and --raw for all but get drop out.
expect "quorvel-peer -" -h --help --version --cid --hybrid --unix --port --type --seq --timeout --raw
expect "quorvel-peer --cid 3 --" --help --version --port --type --seq --timeout --raw
expect "quorvel-peer --cid=3 get --t" --type --timeout
expect "quorvel-peer --unix /run/q.sock --seq 7 --" --help --version --type --timeout --raw
expect "quorvel-peer --hybrid=/run/v.sock open-url --" --help --version --port --seq --timeout
expect "quorvel-peer --cid 3 sync --" --help --version --cid --hybrid --unix --port --timeout --poll --direction
expect "quorvel-peer --cid 3 sync --direction " both to-guest from-guest
expect "quorvel-peer --cid 3 set --type text/html --t" --timeout
expect "quorvel-peer --cid 3 get --r" --raw
expect "quorvel-peer --cid 3 set --r"
expect "quorvel-peer --cid 3 --raw get --" --help --version --port --type --seq --timeout

# --type: common MIME types, escaped for the shell where they need it.
expect "quorvel-peer --cid 3 get --type te" 'text/plain\;charset=utf-8' text/plain text/html \
  text/uri-list text/markdown text/rtf text/csv text/xml
expect "quorvel-peer --cid 3 get --type=image/p" image/png
expect "quorvel-peer --cid 3 get --type 'text/plain;" 'text/plain;charset=utf-8'

# Files for set and for the socket paths; nothing for values and URLs.
expect "quorvel-peer --cid 3 set no" notes.txt
expect "quorvel-peer --cid 3 set " notes.txt page.html shots
expect "quorvel-peer --cid 3 set notes.txt "
expect "quorvel-peer --cid 3 get "
expect "quorvel-peer --unix sh" shots
expect "quorvel-peer --cid 3 --seq "
expect "quorvel-peer --cid 3 open-url "

if ((failures)); then
  echo "completion: $failures case(s) failed" >&2
  exit 1
fi
echo "completion: ok"
