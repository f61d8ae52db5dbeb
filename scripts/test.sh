#!/usr/bin/env bash
# Runs every test of quorvel: sets up what is missing, checks the format and
# the kernel boundary and the layers, then builds and tests a Release build, an
# AddressSanitizer+UndefinedBehaviorSanitizer build and a ThreadSanitizer
# build of the threaded parts, and fuzzes every parser of outside input for
# a minute in all;
# the Release build also runs the real-vsock test in two nested VMs. It
# tests the portable child start on this machine, cross-builds for arm64,
# runs the tests that qemu-user can run and lints the arm64 package, and
# last runs the real-guest test of the package on a Debian guest under
# systemd. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

echo "== Format"
scripts/check-format.sh
scripts/check-boundary.sh
scripts/check-layers.sh

# Each build is a preset of CMakePresets.json, where its flags, labels and
# sanitizer options are written once.
jobs=$(nproc)
build_preset() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j"$jobs"
}

# The ci preset runs every label but the VMs' (vm, systemd), the GNOME
# Shell extension on headless gnome-shell (desktop) among them.
echo "== Release"
build_preset ci
ctest --preset ci

# Alone and verbose: it boots two VMs, and the log shows each case and its time.
echo "== Real vsock in two nested VMs (Release)"
ctest --preset ci-vm

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
build_preset asan
ctest --preset asan

echo "== Fuzzing the parsers of outside input for a bounded time"
scripts/fuzz.sh 60

echo "== ThreadSanitizer (runtime, queue, URL worker)"
build_preset tsan
ctest --preset tsan

echo "== Portable child start (Debug): every test but the VM's"
build_preset portable
ctest --preset portable

echo "== arm64: cross build, its tests under qemu-user, its package"
build_preset arm64
# The arm64 test preset leaves out what the emulator cannot run:
# - the labels e2e, sync, vm and packaging, and the tests of the quorvel-peer
#   program (Peer*Test but its escape, options and transport units): they
#   run arm64 programs, quorvel or quorvel-peer, as children, and a child
#   is native here (no binfmt handler runs arm64 code);
# - death tests: gtest's threadsafe style runs the test program again, an
#   arm64 program, as its child;
# - tests of why a start failed: qemu-user runs the start's vfork as a
#   fork, so the child's report never reaches the parent, which sees exit
#   status 127 instead (a missing tool, the search path's errors); and of
#   a child that dies with the thread that started it: with a fork, that
#   thread may end before the child has asked for its death signal;
# - the tests on the real bus are not even listed in a cross build: their
#   main needs a child subreaper, which qemu-user refuses.
ctest --preset arm64
# qemu-user runs no clone3 and turns a vfork into a fork: the aarch64 clone3
# start runs as on an arm64 machine only in a VM.
tests/platform/arm64_vm.sh build/arm64
rm -rf build/arm64/package
cpack --config build/arm64/CPackConfig.cmake -B build/arm64/package >/dev/null
lintian --fail-on error,warning --display-info --pedantic build/arm64/package/quorvel_*_arm64.deb

# Alone and verbose, like the real-vsock test, and last: a fault that only a
# real guest shows stops no other run. The guest image is made once and
# cached.
echo "== The package on a Debian guest under systemd (Release)"
ctest --preset ci-systemd
