#!/usr/bin/env bash
# The real-vsock test: quorvel and quorvel-peer on a real virtio-vsock link.
#
# This machine offers no vhost-vsock, so the test boots a VM that does:
#   outer VM  QEMU with TCG (-cpu max emulates SVM); Debian's kernel loads
#             vhost_vsock and kvm-amd, so it is a vsock host (CID 2) that can
#             run KVM guests. It runs tests/vm/outer.sh: quorvel-peer --cid 3
#             and the cases.
#   inner VM  started by the outer one with KVM and vhost-vsock-pci, guest
#             CID 3. It runs tests/vm/inner.sh: the real quorvel.
# Both VMs see this machine's root read-only over 9p and chroot into it, so
# they run the binaries of the build tree as they are. Each VM has its own
# tiny initramfs: busybox, tests/vm/init and the kernel modules it needs.
#
# Usage: tests/vm/run.sh BUILD_DIR
# Exit status: 0 every case passed, 1 a case failed or the run broke,
# 77 skipped (no QEMU here, or no KVM inside the outer VM).
set -euo pipefail

readonly OUTER_TIME_LIMIT=400  # seconds; the whole run must stay within 7 minutes
# Loaded in each VM, with what they depend on. The outer VM needs 9p and
# the vsock host side; the inner one 9p, the guest side and the loopback.
readonly BASE_MODULES=(virtio_pci 9pnet_virtio 9p)
# vsock_loopback in the outer VM too: the sync test connects from its own CID.
readonly OUTER_MODULES=("${BASE_MODULES[@]}" vhost_vsock vsock_loopback kvm_amd)
readonly INNER_MODULES=("${BASE_MODULES[@]}" vmw_vsock_virtio_transport vsock_loopback)

here=$(cd "$(dirname "$0")" && pwd)
[[ $# -eq 1 ]] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
vm_tag=vm
work=
source "$here/lib.sh"

require_vm_tools
# The VMs run this machine's own tools, too.
for tool in apt-get dpkg-deb gzip socat timeout /usr/bin/python3; do
  command -v "$tool" >/dev/null || die "$tool is missing"
done
for binary in src/quorvel peer/quorvel-peer guest/notify/quorvel-notify; do
  [[ -x $build/$binary ]] || die "$build/$binary is not built"
done

cache=$build/tests/vm/kernel-cache
mkdir -p "$cache"
work=$(mktemp -d "$build/tests/vm/run.XXXXXX")
trap vm_cleanup EXIT
trap 'exit 1' INT TERM

# --- The kernel: Debian's package, downloaded once into the cache.

lists_updated=false
# fetch PACKAGE: PACKAGE's .deb into the cache. It is downloaded beside the
# cache and then moved in, so an interrupted download leaves nothing there.
# A fresh machine may have no package lists yet; they are fetched once then.
fetch() {
  local download
  download=$(mktemp -d "$work/download.XXXXXX")
  say "downloading $1"
  until (cd "$download" && apt-get download -q -o APT::Sandbox::User=root "$1" >/dev/null); do
    $lists_updated && die "cannot download $1"
    say "no package $1 in the package lists; updating them"
    lists_updated=true
    apt-get update -qq || die "apt-get update failed"
  done
  mv "$download"/*.deb "$cache/"
  rm -rf "$download"
}

# The cached .deb of PACKAGE, if there is one.
cached() { compgen -G "$cache/${1}_*.deb" | head -1; }

# Sets `package` to the versioned image package that linux-image-amd64
# depends on, fetching what the cache lacks.
find_kernel_package() {
  local meta image
  meta=$(cached linux-image-amd64) || { fetch linux-image-amd64 && meta=$(cached linux-image-amd64); }
  image=$(dpkg-deb -f "$meta" Depends | sed -n 's/^\(linux-image-[^ ,]*\).*/\1/p')
  [[ -n $image ]] || die "cannot tell the image package from $meta"
  package=$(cached "$image") || { fetch "$image" && package=$(cached "$image"); }
}

find_kernel_package
say "unpacking ${package##*/}"
dpkg-deb -x "$package" "$work/kernel"
vmlinuz=$(compgen -G "$work/kernel/boot/vmlinuz-*" | head -1) || die "no kernel image in $package"
modules=$work/kernel/lib/modules/${vmlinuz##*/vmlinuz-}

# --- The initramfs images: busybox, the init script and the modules.

index_modules "$modules"
make_initramfs "$work/outer.cpio.gz" "$here/init" "${OUTER_MODULES[@]}"
make_initramfs "$work/inner.cpio.gz" "$here/init" "${INNER_MODULES[@]}"
cp "$vmlinuz" "$work/vmlinuz"
rm -rf "$work/kernel"

# --- The outer VM.

# Boot parameters without a dot reach init as environment variables.
say "booting the outer VM (TCG), limit ${OUTER_TIME_LIMIT}s"
start_outer_vm "qv_script=$here/outer.sh qv_work=$work qv_build=$build" -smp 1 -m 2048
wait_for_outer_vm "$OUTER_TIME_LIMIT"
judge_results outer-qemu.log outer-console.log inner/qemu.log inner/console.log inner/service.stderr inner/syslog \
  inner/host-sync.stderr inner/sync-service.stderr inner/notify.stderr
