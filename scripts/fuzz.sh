#!/usr/bin/env bash
# Fuzzes read_frame: builds the libFuzzer target with clang (libFuzzer,
# AddressSanitizer, UndefinedBehaviorSanitizer) in build-fuzz and runs it for
# a bounded time on a copy of fuzz/corpus/read_frame, so the tree is left as
# it is. Exits non-zero on any crash, leak, failed check or hang; the input
# that did it is kept in build-fuzz/artifacts/.
#
#   scripts/fuzz.sh [SECONDS]     # default 60
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [SECONDS]" >&2
  exit 2
fi

# NOTE: clang 19 is the first clang that compiles libstdc++ 12's <expected>
# (it needs __cpp_concepts >= 202002).
clangxx=clang++-19
scripts/install-deps.sh

build=build-fuzz
# Every library is built with coverage feedback for libFuzzer; only the fuzz
# target links libFuzzer's main. Warnings are gated by the g++ builds.
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER="$clangxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link -D_GLIBCXX_ASSERTIONS" \
  -DQUORVEL_SANITIZE=address,undefined -DQUORVEL_WERROR=OFF \
  -DQUORVEL_TESTS=OFF -DQUORVEL_LIBFUZZER=ON >/dev/null
cmake --build "$build" --target read_frame_fuzzer -j4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r fuzz/corpus/read_frame "$work/corpus"
artifacts="$PWD/$build/artifacts"
mkdir -p "$artifacts"

# A frame is at most 16 + 256 + 1048576 bytes; longer inputs only add bytes
# that read_frame must leave unread. A single allocation above 16 MB would
# mean that a length from the header escaped its check.
max_len=$((16 + 256 + 1048576 + 64))
status=0
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$build/fuzz/read_frame_fuzzer" -max_total_time="$seconds" -timeout=10 \
    -max_len="$max_len" -rss_limit_mb=1024 -malloc_limit_mb=16 \
    -artifact_prefix="$artifacts/" -print_final_stats=1 "$work/corpus" || status=$?

if ((status != 0)); then
  echo "read_frame fuzzer failed (status $status); the input is in $artifacts/." >&2
  echo "Add it to fuzz/corpus/read_frame/ as a regression case once it is fixed." >&2
  exit 1
fi
echo "read_frame fuzzer: no failures in $seconds s"
