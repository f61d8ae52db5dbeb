#!/bin/sh
# Runs a program in a mount namespace of its own whose /dev holds only the
# pseudo devices, /dev/vsock, pts and shm of the machine, and, if asked, a
# system-log socket of the caller's as /dev/log, a folder of the caller's
# as /run (where the service finds /run/tesmer), and accounts for uids that
# have none (the service acts only for a user with an account). The tests and
# the demo start the real service this way. Run it as root:
#
#   private-dev.sh DIR [--log SOCKET] [--run FOLDER] [--account UID]... [--no-vsock] -- PROGRAM [ARG...]
#
# DIR is a folder of the caller's; the machine's /dev stays reachable in
# DIR/host-dev inside the namespace only. Every step execs, so PROGRAM keeps
# this script's pid and its environment.
set -eu
if [ "${1:-}" != --in-namespace ]; then
  exec /usr/bin/unshare --mount --propagation private /bin/sh "$0" --in-namespace "$@"
fi
shift
dir=$1
shift
log=
run=
accounts=
nodes="null zero full random urandom tty vsock"
while [ $# -gt 0 ]; do
  case $1 in
    --log) log=$2; shift 2 ;;
    --run) run=$2; shift 2 ;;
    --account) accounts="$accounts $2"; shift 2 ;;
    --no-vsock) nodes="null zero full random urandom tty"; shift ;;
    --) shift; break ;;
    *) echo "private-dev.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[ $# -gt 0 ] || { echo "private-dev.sh: no program given" >&2; exit 2; }

host=$dir/host-dev
/usr/bin/mkdir -p "$host"
/usr/bin/mount --rbind /dev "$host"
/usr/bin/mount -t tmpfs -o mode=755 tmpfs /dev
for node in $nodes; do
  [ -e "$host/$node" ] || continue
  : > "/dev/$node"
  /usr/bin/mount --bind "$host/$node" "/dev/$node"
done
for sub in pts shm; do
  [ -d "$host/$sub" ] || continue
  /usr/bin/mkdir "/dev/$sub"
  /usr/bin/mount --rbind "$host/$sub" "/dev/$sub"
done
if [ -n "$log" ]; then
  : > /dev/log
  /usr/bin/mount --bind "$log" /dev/log
fi
if [ -n "$accounts" ]; then
  # Copies of the user database with a line per uid, seen in here alone.
  /usr/bin/cp /etc/passwd "$dir/passwd"
  /usr/bin/cp /etc/group "$dir/group"
  for uid in $accounts; do
    /usr/bin/getent passwd "$uid" > /dev/null && continue
    echo "quorvel-test-$uid:x:$uid:$uid::/:/usr/sbin/nologin" >> "$dir/passwd"
    /usr/bin/getent group "$uid" > /dev/null || echo "quorvel-test-$uid:x:$uid:" >> "$dir/group"
  done
  /usr/bin/mount --bind "$dir/passwd" /etc/passwd
  /usr/bin/mount --bind "$dir/group" /etc/group
fi
if [ -n "$run" ]; then
  /usr/bin/mount --bind "$run" /run
fi
exec "$@"
