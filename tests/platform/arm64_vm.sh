#!/usr/bin/env bash
# Runs the arm64 build's process tests on a real aarch64 kernel: qemu-user
# lacks clone3 and runs a vfork as a fork, so only a VM runs the aarch64
# clone3 start as it runs on an arm64 machine.
#
#   tests/platform/arm64_vm.sh BUILD_DIR   # an arm64 build
#
# The VM (qemu-system-aarch64, TCG) boots Debian's arm64 kernel, downloaded
# once into BUILD_DIR/arm64-vm-cache, with a tiny initramfs: the static
# busybox of arm64 (its sh and tools are the programs the tests start), the
# test program and the multiarch libraries it links. Exits non-zero when a
# test fails or the VM does not finish within its limit.
set -euo pipefail

readonly TIME_LIMIT=240  # seconds
# NOTE: busybox's sh ignores SIGQUIT while it runs a lone command in its own
# process, so that test would read the shell's mask, not the start's.
readonly FILTER='-ProcessDeathTest.InheritedIgnoredSignalIsResetInTheChild'

[[ $# -eq 1 ]] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
test_program=$build/tests/platform/process_test
[[ -x $test_program ]] || { echo "$test_program is not built" >&2; exit 1; }
cache=$build/arm64-vm-cache
work=$(mktemp -d "$build/arm64-vm.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$cache"

# cached PACKAGE: the cached .deb of PACKAGE (an arm64 package), downloaded
# first when the cache lacks it.
cached() {
  local deb
  deb=$(compgen -G "$cache/${1}_*_arm64.deb" | head -1) && { echo "$deb"; return; }
  (cd "$cache" && apt-get download -q -o APT::Sandbox::User=root "$1:arm64" >/dev/null)
  compgen -G "$cache/${1}_*_arm64.deb" | head -1
}

meta=$(cached linux-image-arm64)
image=$(dpkg-deb -f "$meta" Depends | sed -n 's/^\(linux-image-[^ ,:]*\).*/\1/p')
dpkg-deb -x "$(cached "$image")" "$work/kernel"
dpkg-deb -x "$(cached busybox-static)" "$work/busybox"

tree=$work/tree
mkdir -p "$tree"/{bin,usr/bin,lib/aarch64-linux-gnu,proc,sys,dev,tmp,test}
cp "$work/busybox/bin/busybox" "$tree/bin/"
# A place of its own: a build tree under /tmp would be hidden by the tmpfs.
cp "$test_program" "$tree/test/process_test"
for library in ld-linux-aarch64.so.1 libc.so.6 libm.so.6 libgcc_s.so.1 libstdc++.so.6; do
  cp -L "/usr/lib/aarch64-linux-gnu/$library" "$tree/lib/aarch64-linux-gnu/"
done
ln -s aarch64-linux-gnu/ld-linux-aarch64.so.1 "$tree/lib/ld-linux-aarch64.so.1"
cat > "$tree/init" <<INIT
#!/bin/busybox sh
/bin/busybox --install -s /bin
ln -s /bin/env /usr/bin/env
export PATH=/bin:/usr/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
cd /tmp
/test/process_test --gtest_color=no --gtest_filter='$FILTER'
echo "arm64-vm: status \$?"
poweroff -f
INIT
chmod +x "$tree/init"
(cd "$tree" && find . | cpio -o -H newc --quiet) | gzip -1 > "$work/initrd.gz"

timeout --signal=KILL "$TIME_LIMIT" qemu-system-aarch64 -M virt -cpu max -accel tcg,thread=multi -smp 2 -m 1024 \
  -nodefaults -display none -no-reboot \
  -kernel "$(compgen -G "$work/kernel/boot/vmlinuz-*" | head -1)" -initrd "$work/initrd.gz" \
  -append "console=ttyAMA0 panic=-1 quiet" -serial "file:$work/console.log" >"$work/qemu.log" 2>&1 || true
tr -d '\r' < "$work/console.log" > "$work/console.txt"  # the serial console's line ends
sed -n '/^\[==========\] Running/,/^arm64-vm: status/p' "$work/console.txt"
grep -qx 'arm64-vm: status 0' "$work/console.txt" || {
  echo "FAIL: the process tests on the arm64 kernel (console and QEMU logs follow)" >&2
  tail -n 40 "$work/console.txt" "$work/qemu.log" >&2
  exit 1
}
