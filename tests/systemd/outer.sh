#!/usr/bin/env bash
# The outer VM of the real-guest test, the vsock host (CID 2). Boots the
# Debian guest (CID 3, its disk the image on this VM's /dev/vda) with KVM
# and vhost-vsock, and serves what the guest's cases ask of the host: runs
# of the real quorvel-peer --cid 3 and raw frames through socat. The guest
# judges the cases; this VM passes its result lines on as they come.
#
# The share with the guest ($share, the guest's /run/quorvel-test) holds:
#   guest.sh, judge.sh    what the guest runs
#   host/N.args, N.in     a request: NUL-separated words ("peer" and
#                         quorvel-peer's arguments, or "raw"), standard input
#   host/N.out, N.err, N.status   its outcome; N.status comes last
#   results               the guest's result lines
#   done                  the guest ran every case and saved its logs
#
# Writes into $qv_work: results (after the line run.sh wrote), done (once
# the guest is done), skipped, inner-console.log, and inner/, the share,
# at the end; guest-ended and outer-dmesg.log when the guest's QEMU ended
# before the guest was done.
set -uo pipefail

readonly GUEST_TIME_LIMIT=480  # seconds, from its boot to its last case: a harness bound
readonly INNER_CID=3
readonly PORT=3580

src=$(cd "$(dirname "$0")/../.." && pwd)
peer_binary=$qv_build/peer/quorvel-peer
share=/run/quorvel-systemd
scratch=/tmp/quorvel-systemd
mkdir -p "$share/host" "$scratch"

if [[ ! -c /dev/kvm || ! -c /dev/vhost-vsock ]]; then
  echo "the outer VM has no /dev/kvm or /dev/vhost-vsock (kvm_amd or vhost_vsock did not load)" \
    > "$qv_work/skipped"
  exit 0
fi

results=$scratch/unused  # this VM records no results of its own
source "$src/tests/vm/judge.sh"

cp "$src/tests/systemd/guest.sh" "$src/tests/vm/judge.sh" "$src/tests/support/eventually.sh" "$share/"
: > "$share/results"

# --- The guest.

qemu-system-x86_64 -enable-kvm -cpu host -smp 1 -m 1024 \
  -nodefaults -display none -no-reboot \
  -kernel "$qv_work/vmlinuz" -initrd "$qv_work/inner.cpio.gz" -append "console=ttyS0 panic=-1 quiet" \
  -serial "file:$qv_work/inner-console.log" \
  -device "vhost-vsock-pci,guest-cid=$INNER_CID" \
  -drive file=/dev/vda,format=raw,if=virtio,cache=none \
  -virtfs "local,path=$share,mount_tag=share,security_model=none,multidevs=remap" \
  > "$share/qemu.log" 2>&1 &
inner_pid=$!

# --- What the guest asks of the host.

# serve_request N: runs request N and leaves its outcome beside it.
serve_request() {
  local request=$share/host/$1 words status
  mapfile -d '' -t words < "$request.args"
  case ${words[0]} in
    peer)
      "$peer_binary" --cid "$INNER_CID" --timeout 30 "${words[@]:1}" \
        < "$request.in" > "$request.out" 2> "$request.err"
      status=$?
      ;;
    raw)
      # socat half-closes when its input ends, then reads until the service closes.
      timeout 30 socat -t 20 STDIO "VSOCK-CONNECT:$INNER_CID:$PORT" \
        < "$request.in" > "$request.out" 2> "$request.err"
      status=$?
      ;;
    *)
      echo "no such request: ${words[0]}" > "$request.err"
      status=2
      ;;
  esac
  echo "$status" > "$request.status.part"
  mv "$request.status.part" "$request.status"
}

forwarded=0
forward_results() {
  local lines
  mapfile -t lines < "$share/results"
  for ((; forwarded < ${#lines[@]}; forwarded++)); do echo "${lines[forwarded]}" >> "$qv_work/results"; done
}

# --- Serving the guest until it is done or its time is up.

deadline=$((SECONDS + GUEST_TIME_LIMIT))
next_request=1
while kill -0 "$inner_pid" 2>/dev/null && [[ ! -f $share/done ]] && ((SECONDS < deadline)); do
  if [[ -f $share/host/$next_request.args ]]; then
    serve_request "$next_request"
    next_request=$((next_request + 1))
  else
    forward_results
    pause 0.1
  fi
done
forward_results
if ! kill -0 "$inner_pid" 2>/dev/null && [[ ! -f $share/done ]]; then
  # It ended by itself before its last case. A guest that resets (with
  # -no-reboot) or a QEMU that is killed leaves no word on its console.
  wait "$inner_pid"
  echo "the guest's QEMU ended by itself, with status $?, before the guest's last case" > "$qv_work/guest-ended"
  dmesg > "$qv_work/outer-dmesg.log" 2>&1
fi
# Ended by its QEMU's PID, whether it is done (it has nothing left to
# save) or out of time.
kill -KILL "$inner_pid" 2>/dev/null
wait "$inner_pid" 2>/dev/null
forward_results
((SECONDS < deadline)) || echo "FAILED the guest ends within ${GUEST_TIME_LIMIT} s (0.0 s)" >> "$qv_work/results"

cp -r "$share" "$qv_work/inner"
if [[ -f $share/done ]]; then : > "$qv_work/done"; fi
