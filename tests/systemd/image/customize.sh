#!/usr/bin/env bash
# mmdebstrap's customize hook for the real-guest test's image:
#   customize.sh ROOT
# What a stock guest does not have: the test user, the login and the test's
# driver units, and the recorder in place of xdg-open.
set -euo pipefail
root=$1
files=$(cd "$(dirname "$0")" && pwd)

echo quorvel-guest > "$root/etc/hostname"
# A machine id now means no first boot, where systemd-firstboot would ask
# for a locale on the console and wait.
chroot "$root" systemd-machine-id-setup
chroot "$root" useradd --create-home --uid 1000 --user-group --shell /bin/bash tester

install -m 644 "$files/quorvel-test.service" "$files/quorvel-test-login.service" "$root/etc/systemd/system/"
chroot "$root" systemctl enable quorvel-test.service
# apt's daily runs would take the package lock while the test installs.
chroot "$root" systemctl mask apt-daily.timer apt-daily-upgrade.timer
install -D -m 644 "$files/sway.config" "$root/etc/quorvel-test/sway.config"

chroot "$root" dpkg-divert --local --rename --add /usr/bin/xdg-open
install -m 755 "$files/xdg-open" "$root/usr/bin/xdg-open"
install -d -m 1777 "$root/var/lib/quorvel-test/opened"

# The guest boots from the test's own initramfs.
rm -f "$root"/boot/initrd.img-*
