#!/usr/bin/env bash
# Installs what building and testing quorvel needs on a Debian machine, as
# root. Packages already present are left alone.
set -euo pipefail

packages=(
  g++ cmake make pkg-config          # build
  libsystemd-dev                     # sd-bus for dbus-send and the session bridge
  libgtest-dev libgmock-dev          # unit tests
  libbenchmark-dev                   # benchmarks
  clang-19 libclang-rt-19-dev        # fuzzer (clang 14 cannot compile <expected>)
  clang-format                       # the format check (scripts/check-format.sh)
  sway wl-clipboard                  # real clipboard tools on a headless compositor,
  kwin-wayland weston                # and on KDE's and on weston, which has no data-control
  dbus-daemon dbus-bin python3-dbusmock  # a real system bus, the stock dbus-send, logind
  gnome-shell dconf-service          # the GNOME Shell extension on headless gnome-shell,
  libnss-wrapper libglib2.0-bin      # its bare uid; gdbus, gsettings, glib-compile-schemas
  util-linux procps socat            # unshare, ps; the demo's system log
  dpkg-dev systemd                   # packaging check: dpkg-shlibdeps, systemd-analyze
  scdoc man-db lintian               # manual pages: build, render; the package's lint
  bash-completion                    # completion test of quorvel-peer
  qemu-system-x86 busybox-static     # the real-vsock test: its VMs and their init,
  cpio python3-minimal               # initramfs images, a system log in the guest
  crossbuild-essential-arm64         # the arm64 cross build: toolchain,
  libsystemd-dev:arm64               # its multiarch libraries,
  libgtest-dev:arm64 libgmock-dev:arm64
  libstdc++6:arm64                   # (the package's dependencies, and qemu's)
  qemu-user qemu-system-arm          # and qemu to run its tests, in a VM too
  mmdebstrap e2fsprogs               # the real-guest test: its Debian image, made an ext4 file system
)

# The arm64 libraries come from Debian's multiarch archive.
added_architecture=false
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  dpkg --add-architecture arm64
  added_architecture=true
fi

missing=()
for p in "${packages[@]}"; do
  [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) == *"install ok installed" ]] || missing+=("$p")
done
if ((${#missing[@]})) || $added_architecture; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
