#!/usr/bin/env bash
# Fuzzes every parser of outside input: builds the libFuzzer targets with
# clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) in
# build-fuzz and runs each for its share of a bounded time on a copy of its
# corpus, fuzz/corpus/NAME, so the tree is left as it is: read_frame (the
# service's read path) two fifths of it, notification, handshake and reply
# (what a guest sends the host) a fifth each. Exits non-zero on any crash,
# leak, failed check or hang; the input that did it is kept in
# build-fuzz/artifacts/NAME/.
#
#   scripts/fuzz.sh [SECONDS]     # in all; default 60
#   scripts/fuzz.sh 30 handshake  # one target only, for all of the time
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]] || (($# > 2)); then
  echo "usage: $0 [SECONDS [TARGET]]" >&2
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
# NAME:SHARE, the share in fifths of the time.
parts=5
targets=(read_frame:2 notification:1 handshake:1 reply:1)
if (($# == 2)); then targets=("$2:$parts"); fi
cmake --build "$build" --target "${targets[@]/%:*/_fuzzer}" -j4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A frame is at most 16 + 256 + 1048576 bytes; longer inputs only add bytes
# that read_frame must leave unread. A single allocation above 16 MB would
# mean that a length from the header escaped its check. The other targets
# take their inputs whole: a notification is a few KiB, a handshake line 64
# bytes, so longer inputs only repeat what the limits cut. A reply's lengths
# are checked from its header, so 64 KiB of body reach every path of it.
declare -A max_len=([read_frame]=$((16 + 256 + 1048576 + 64)) [notification]=16384 [handshake]=4096 [reply]=65537)
failed=()
for entry in "${targets[@]}"; do
  name=${entry%%:*}
  share=$((seconds * ${entry##*:} / parts))
  ((share > 0)) || share=1
  cp -r "fuzz/corpus/$name" "$work/$name"
  artifacts="$PWD/$build/artifacts/$name"
  mkdir -p "$artifacts"
  status=0
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz/${name}_fuzzer" -max_total_time="$share" -timeout=10 \
      -max_len="${max_len[$name]}" -rss_limit_mb=1024 -malloc_limit_mb=16 \
      -artifact_prefix="$artifacts/" -print_final_stats=1 "$work/$name" || status=$?
  if ((status != 0)); then
    echo "$name fuzzer failed (status $status); the input is in $artifacts/." >&2
    echo "Add it to fuzz/corpus/$name/ as a regression case once it is fixed." >&2
    failed+=("$name")
  else
    echo "$name fuzzer: no failures in $share s"
  fi
done
((${#failed[@]} == 0)) || exit 1
