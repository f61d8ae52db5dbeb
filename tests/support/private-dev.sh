#!/bin/sh
# Runs a program in a mount namespace of its own whose /dev holds only the
# pseudo devices, /dev/vsock, pts and shm of the machine, and, if asked, a
# system-log socket of the caller's as /dev/log, and a folder of the caller's
# as /run (where the service finds /run/tesmer). The tests and the demo start
# the real service this way. Run it as root:
#
#   private-dev.sh DIR [--log SOCKET] [--run FOLDER] [--no-vsock] -- PROGRAM [ARG...]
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
nodes="null zero full random urandom tty vsock"
while [ $# -gt 0 ]; do
  case $1 in
    --log) log=$2; shift 2 ;;
    --run) run=$2; shift 2 ;;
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
if [ -n "$run" ]; then
  /usr/bin/mount --bind "$run" /run
fi
exec "$@"
