#!/usr/bin/env bash
# The real-guest test's Debian bookworm image, made once and cached:
#   image.sh   prints the folder that holds it:
#     root.ext4   the root file system (mke2fs -d of an mmdebstrap tree)
#     vmlinuz     the kernel installed in it
#     modules/    that kernel's modules, for the test's initramfs images
#
# The root is what a stock desktop guest has, from the configured apt
# sources, plus what image/customize.sh adds for the test. The cache is
# keyed by the package list, the sources and the files that shape the
# image, so changing any of them makes a new image (and drops the old one).
# Needs root: mmdebstrap's root mode, and a tree whose files keep their
# owners for mke2fs -d.
set -euo pipefail

readonly CACHE_ROOT=/var/cache/quorvel-tests
readonly SUITE=bookworm
readonly PACKAGES=(
  systemd-sysv dbus udev libpam-systemd login passwd dbus-user-session  # systemd, logind, a PAM login
  sway wl-clipboard xdg-utils   # the desktop the service serves
  kmod procps                   # modules loaded by udev; ps, pgrep
  linux-image-amd64             # the kernel of both VMs and the modules of the guest
)
readonly IMAGE_SIZE=2G  # the tree is about 0.9 GB; the guest's writes go to an overlay

here=$(cd "$(dirname "$0")" && pwd)
say() { printf '[image %3ds] %s\n' "$SECONDS" "$*" >&2; }
die() { say "error: $*"; exit 1; }

# The configured apt sources, in both formats.
sources=()
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [[ -s $file ]] && sources+=("$file")
done
((${#sources[@]})) || die "no apt sources are configured"

key=$( {
  printf '%s\n' "$SUITE" "${PACKAGES[@]}" "$IMAGE_SIZE"
  cat "${sources[@]}" "$here/image"/*
} | sha256sum | cut -c1-16)
image=$CACHE_ROOT/systemd-guest-$key

if [[ -f $image/root.ext4 ]]; then
  echo "$image"
  exit 0
fi

if [[ $(id -u) != 0 ]]; then
  say "SKIPPED: making the image needs root"
  exit 77
fi
for tool in mmdebstrap mke2fs flock; do
  command -v "$tool" >/dev/null || die "$tool is missing"
done
mkdir -p "$CACHE_ROOT"
# One maker at a time; a second one waits and then finds the image.
exec {lock}> "$CACHE_ROOT/lock"
flock "$lock"
if [[ ! -f $image/root.ext4 ]]; then
  building=$(mktemp -d "$CACHE_ROOT/building.XXXXXX")
  trap 'rm -rf "$building"' EXIT
  say "making the guest image $image (mmdebstrap $SUITE; it downloads about 300 MB)"
  package_list=$(IFS=,; echo "${PACKAGES[*]}")
  mmdebstrap --quiet --variant=apt --include="$package_list" \
    --customize-hook="$here/image/customize.sh" \
    "$SUITE" "$building/root" "${sources[@]}" >&2 || die "mmdebstrap failed"
  vmlinuz=$(compgen -G "$building/root/boot/vmlinuz-*" | head -1) || die "the image has no kernel"
  cp "$vmlinuz" "$building/vmlinuz"
  cp -a "$building/root/usr/lib/modules/${vmlinuz##*/vmlinuz-}" "$building/modules"
  mke2fs -q -t ext4 -L quorvel-guest -d "$building/root" "$building/root.ext4" "$IMAGE_SIZE" ||
    die "mke2fs failed"
  rm -rf "$building/root"
  # Moved in whole, so an interrupted build leaves nothing that looks done.
  mv "$building" "$image"
  trap - EXIT
  for old in "$CACHE_ROOT"/systemd-guest-*; do
    [[ $old == "$image" ]] || rm -rf "$old"
  done
  say "made $image"
fi
echo "$image"
