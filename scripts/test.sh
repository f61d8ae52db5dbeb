#!/usr/bin/env bash
# Runs every test of quorvel: sets up what is missing, then builds and tests a
# Release build, an AddressSanitizer+UndefinedBehaviorSanitizer build, and a
# ThreadSanitizer build of the threaded parts, and fuzzes the frame decoder
# for a minute; the Release build also runs the real-vsock test in two nested
# VMs. It also tests the portable child start on this machine, and
# cross-builds for arm64, runs the tests that qemu-user can run and lints the
# arm64 package. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
configure_and_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DQUORVEL_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
}
run_tests() {
  local dir=$1; shift
  ctest --test-dir "$dir" --output-on-failure --timeout 600 -j4 "$@"
}

echo "== Release"
configure_and_build build/release -DCMAKE_BUILD_TYPE=Release
run_tests build/release -LE vm

# Alone and verbose: it boots two VMs, and the log shows each case and its time.
echo "== Real vsock in two nested VMs (Release)"
ctest --test-dir build/release --verbose -L vm

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
configure_and_build build/asan -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_tests build/asan -LE vm

echo "== Fuzzing read_frame for a bounded time"
scripts/fuzz.sh 60

echo "== ThreadSanitizer (runtime, queue, URL worker)"
configure_and_build build/tsan -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_SANITIZE=thread
TSAN_OPTIONS=halt_on_error=1 run_tests build/tsan -L tsan

echo "== Portable child start (Debug): process and end-to-end tests"
configure_and_build build/portable -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_PORTABLE_CHILD_START=ON
run_tests build/portable -R '^Process(Death)?Test\.'
run_tests build/portable -L e2e

echo "== arm64: cross build, its tests under qemu-user, its package"
configure_and_build build/arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# Left out under the emulator, which cannot run them:
# - the labels e2e, vm and packaging, and the tests of the quorvel-peer
#   program (Peer*Test but its escape, options and transport units): they
#   run arm64 programs, quorvel or quorvel-peer, as children, and a child
#   is native here (no binfmt handler runs arm64 code);
# - death tests: gtest's threadsafe style runs the test program again, an
#   arm64 program, as its child;
# - tests of why a start failed: qemu-user runs the start's vfork as a
#   fork, so the child's report never reaches the parent, which sees exit
#   status 127 instead (a missing tool, the search path's errors);
# - the tests on the real bus are not even listed in a cross build: their
#   main needs a child subreaper, which qemu-user refuses.
runs_arm64_children='^Peer(|Exit|GuestText|Connect|Usage|Hybrid)Test\.'
reruns_itself='DeathTest\.'
reports_a_failed_start='^(ProcessTest\.SearchPathFollowsExecvp|ClipboardToolsTest\.(CopyFailures|PasteMissingToolFails)|DbusCallTest\.MissingTool|SessionStateTest\.MissingToolLoggedWithCause|DispatcherTest\.(Set|Get)ClipboardRows)$'
run_tests build/arm64 -LE '^(e2e|vm|packaging)$' \
  -E "$runs_arm64_children|$reruns_itself|$reports_a_failed_start"
# qemu-user runs no clone3 and turns a vfork into a fork: the aarch64 clone3
# start runs as on an arm64 machine only in a VM.
tests/platform/arm64_vm.sh build/arm64
rm -rf build/arm64/package
cpack --config build/arm64/CPackConfig.cmake -B build/arm64/package >/dev/null
lintian --fail-on error,warning --display-info --pedantic build/arm64/package/quorvel_*_arm64.deb
