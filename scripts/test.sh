#!/usr/bin/env bash
# Runs every test of quorvel: sets up what is missing, checks the format of
# the C++ files, then builds and tests a Release build, an
# AddressSanitizer+UndefinedBehaviorSanitizer build, and a ThreadSanitizer
# build of the threaded parts, and fuzzes the frame decoder for a minute; the
# Release build also runs the real-vsock test in two nested VMs. Exits
# non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

echo "== Format"
scripts/check-format.sh
scripts/check-boundary.sh

# Each build is a preset of CMakePresets.json, where its flags, labels and
# sanitizer options are written once.
jobs=$(nproc)
build_preset() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j"$jobs"
}

echo "== Release"
build_preset ci
ctest --preset ci

# Alone and verbose: it boots two VMs, and the log shows each case and its time.
echo "== Real vsock in two nested VMs (Release)"
ctest --preset ci-vm

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
build_preset asan
ctest --preset asan

echo "== Fuzzing read_frame for a bounded time"
scripts/fuzz.sh 60

echo "== ThreadSanitizer (runtime, queue, URL worker)"
build_preset tsan
ctest --preset tsan
