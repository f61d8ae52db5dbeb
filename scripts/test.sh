#!/usr/bin/env bash
# Runs every test of quorvel: sets up what is missing, then builds and tests a
# Release build, an AddressSanitizer+UndefinedBehaviorSanitizer build, and a
# ThreadSanitizer build of the threaded parts, and fuzzes the frame decoder
# for a minute; the Release build also runs the real-vsock test in two nested
# VMs and, last, the real-guest test of the package on a Debian guest under
# systemd. Exits non-zero on any failure.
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
run_tests build/release -LE '^(vm|systemd)$'

# Alone and verbose: it boots two VMs, and the log shows each case and its time.
echo "== Real vsock in two nested VMs (Release)"
ctest --test-dir build/release --verbose -L '^vm$'

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
configure_and_build build/asan -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_tests build/asan -LE '^(vm|systemd)$'

echo "== Fuzzing read_frame for a bounded time"
scripts/fuzz.sh 60

echo "== ThreadSanitizer (runtime, queue, URL worker)"
configure_and_build build/tsan -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_SANITIZE=thread
TSAN_OPTIONS=halt_on_error=1 run_tests build/tsan -L tsan

# Alone and verbose, like the real-vsock test, and last: a fault that only a
# real guest shows stops no other run. The guest image is made once and
# cached.
echo "== The package on a Debian guest under systemd (Release)"
ctest --test-dir build/release --verbose -L '^systemd$'
