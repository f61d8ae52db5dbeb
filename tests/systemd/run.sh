#!/usr/bin/env bash
# The real-guest test: the .deb just built, on a stock Debian guest under
# systemd, with logind, a user's login and the real quorvel-peer over real
# vsock.
#
#   outer VM  QEMU with TCG, the vsock host (CID 2), booted as tests/vm boots
#             its outer VM: this machine's root over 9p, a tiny initramfs.
#             It runs tests/systemd/outer.sh: it boots the inner guest and
#             runs the real quorvel-peer --cid 3 for it.
#   inner VM  a copy of the cached Debian image (tests/systemd/image.sh)
#             with the package installed by its own apt, offline, as a user
#             installs a .deb; on nested KVM with vhost-vsock-pci (CID 3),
#             1 GiB and virtio-blk, from an initramfs that only mounts it.
#             systemd is PID 1; at the end of its boot it runs
#             tests/systemd/guest.sh: it logs the test user in and runs the
#             cases.
#
# NOTE: the package is installed before the boot, in a chroot, because
# inside the nested guest apt and the maintainer scripts took a minute and
# the reboot that shows the units coming up at boot another one and a half.
# At its end the guest purges it, so prerm and postrm run under systemd.
#
# NOTE: a run that a VM ended or stalled, with no case failed, is run once
# more from a fresh copy of the image (see ended_unjudged); a failed case,
# the guest out of time or a second such end fails the test.
#
# Usage: tests/systemd/run.sh BUILD_DIR
# Exit status: 0 every case passed, 1 a case failed or the run broke,
# 77 skipped (no QEMU here, not root, or no KVM inside the outer VM).
set -euo pipefail

readonly OUTER_TIME_LIMIT=540  # seconds; with the set-up a run stays within 10 minutes
# The outer VM: 9p for its root, the image's disk, the vsock host side and
# KVM. The inner one mounts its ext4 root; udev loads the rest from it.
readonly OUTER_MODULES=(virtio_pci 9pnet_virtio 9p virtio_blk vhost_vsock kvm_amd)
# ext4 needs a crc32c, which it does not name as a dependency.
readonly INNER_MODULES=(virtio_pci virtio_blk crc32c_generic ext4)

here=$(cd "$(dirname "$0")" && pwd)
[[ $# -eq 1 ]] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
vm_tag=systemd
work=
source "$here/../vm/lib.sh"

require_vm_tools
[[ $(id -u) == 0 ]] || skip "the guest image is made and read as root"
for tool in cpack dpkg-deb gzip socat timeout mount chroot; do
  command -v "$tool" >/dev/null || die "$tool is missing"
done
[[ -x $build/peer/quorvel-peer ]] || die "$build/peer/quorvel-peer is not built"

image=$("$here/image.sh") || die "no guest image"
mkdir -p "$build/tests/systemd"
work=$(mktemp -d "$build/tests/systemd/run.XXXXXX")
root=$work/root
cleanup() {
  if mountpoint -q "$root"; then umount "$root"; fi
  vm_cleanup
}
trap cleanup EXIT
trap 'exit 1' INT TERM

say "building the package"
cpack --config "$build/CPackConfig.cmake" -B "$work/deb" > "$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; die "cpack failed"; }
deb=$(compgen -G "$work/deb/quorvel_*.deb") || die "cpack made no quorvel_*.deb"

# install_package: installs the .deb into the guest's root with the guest's
# apt, as a user would: the file copied in, everything it needs already
# there. Its postinst enables the units; nothing runs them in the chroot.
install_package() {
  cp "$deb" "$root/root/"
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
    sh -c "cd /root && apt install --yes ./${deb##*/}" > "$work/apt.log" 2>&1
}

index_modules "$image/modules"
make_initramfs "$work/outer.cpio.gz" "$here/../vm/init" "${OUTER_MODULES[@]}"
make_initramfs "$work/inner.cpio.gz" "$here/init" "${INNER_MODULES[@]}"
cp "$image/vmlinuz" "$work/vmlinuz"

# run_cases: the package installed in a fresh copy of the guest image, and
# the outer VM booted on it; its results and logs in $work.
run_cases() {
  say "installing the package in a copy of the guest image"
  cp --sparse=always "$image/root.ext4" "$work/root.ext4"
  mkdir -p "$root"
  mount -o loop "$work/root.ext4" "$root"
  local started outcome why elapsed
  started=$(date +%s%3N)
  if install_package; then
    outcome=passed why=
  else
    outcome=FAILED why=": $(tail -n 20 "$work/apt.log" | tr '\n' ' ')"
  fi
  elapsed=$(($(date +%s%3N) - started))
  printf '%s apt installs the package offline (%d.%d s)%s\n' "$outcome" $((elapsed / 1000)) \
    $((elapsed % 1000 / 100)) "$why" > "$work/results"
  results_shown=0
  umount "$root"
  [[ $outcome == passed ]] || { show_new_results; die "the package did not install"; }

  # The outer VM hands its /dev/vda, this run's image, to the inner guest.
  # NOTE: one CPU, as the real-vsock test's: with two, the emulation reset
  # or stalled a VM in two runs of fifteen here, with one in none of
  # fourteen, and the runs took as long.
  say "booting the outer VM (TCG), limit ${OUTER_TIME_LIMIT}s"
  start_outer_vm "qv_script=$here/outer.sh qv_work=$work qv_build=$build" -smp 1 -m 2048 \
    -drive "file=$work/root.ext4,format=raw,if=virtio"
  wait_for_outer_vm "$OUTER_TIME_LIMIT"
}

# Whether the last run ended with no verdict: no case had failed, and a VM
# ended before the guest's last case rather than a case or a time limit of
# outer.sh. Now and then the nested emulation resets a VM (the guest's
# QEMU, or the outer VM before its script ended) with no word on either
# console, or stalls the outer VM's CPU in the guest until its time is up.
ended_unjudged() {
  [[ ! -f $work/done ]] || return 1
  ! grep -q '^FAILED' "$work/results" || return 1
  [[ -f $work/guest-ended ]] || ! grep -q '^init: .* ended with status' "$work/outer-console.log"
}

run_cases
if ended_unjudged; then
  say "a VM ended or stalled before the last case, none failed: once more from a fresh copy"
  # What the first run left, for whoever looks into it.
  for log in guest-ended outer-qemu.log outer-console.log outer-dmesg.log inner/qemu.log inner-console.log; do
    [[ -s $work/$log ]] && { echo "----- first run's $log (last 10 lines)"; tail -n 10 "$work/$log" | sed '$a\'; }
  done
  rm -rf "$work/inner" "$work/guest-ended" "$work/outer-dmesg.log"
  run_cases
fi

if [[ -s $work/inner/security.txt ]]; then
  echo "----- systemd-analyze security of both units"
  cat "$work/inner/security.txt"
fi
judge_results guest-ended outer-qemu.log outer-console.log outer-dmesg.log inner/qemu.log inner-console.log \
  inner/journal-quorvel.txt inner/journal-bridge.txt inner/journal-login.txt
