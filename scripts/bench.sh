#!/usr/bin/env bash
# The one benchmark command: builds quorvel in Release with the benchmarks in
# build/bench, runs the codec benchmark, the dbus-send benchmark on a real
# bus and the end-to-end benchmark of the real binary, and prints every
# figure as one Markdown table, headed by the machine it ran on. Options go
# to the end-to-end benchmark, which also writes its plot to
# bench/results/last-run.svg. Needs root: the end-to-end benchmark runs the
# service in a mount namespace of its own.
#
#   scripts/bench.sh [--rounds=N] [--seconds=S] [--passes=P]
set -euo pipefail
cd "$(dirname "$0")/.."

if ((EUID != 0)); then
  echo "$0: must run as root (the service runs in a private mount namespace)" >&2
  exit 1
fi

build=build/bench
jobs=$(nproc)
((jobs > 4)) && jobs=4
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BENCH=ON -DQUORVEL_TESTS=ON \
  -DQUORVEL_SANITIZE= >/dev/null
cmake --build "$build" --target codec_bench e2e_bench dbus_send_bench -j"$jobs" >/dev/null

# One table row per frame size from the codec benchmark's medians:
# codec time / raw socket time per frame, with its goal.
codec_rows() {
  "$build/bench/codec_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_format=csv 2>/dev/null |
    awk -F, '
      NR == 1 {
        for (i = 1; i <= NF; i++) { gsub(/"/, "", $i); column[$i] = i }
        next
      }
      /_median"/ {
        split($1, name, "/")
        size = name[2]
        label = size == 0 ? "0 B" : size < 1048576 ? size / 1024 " KiB" : size / 1048576 " MiB"
        codec = $column["codec_us"]; raw = $column["raw_us"]; ratio = $column["codec/raw"]
        bound = size == 1048576 ? 1.25 : 1.5
        goal = sprintf("≤ %.2fx", bound); met = ratio <= bound ? "yes" : "**no**"
        printf "| codec, %s frame: codec / raw socket loop, median of 5 | %.1f / %.1f µs = %.3fx | %s | %s |\n",
               label, codec, raw, ratio, goal, met
      }'
}

machine() {
  local cpu cores kernel memory hypervisor
  cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
  cores=$(nproc)
  kernel=$(uname -sr)
  memory=$(awk '/^MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)
  hypervisor=$(lscpu 2>/dev/null | awk -F': *' '/^Hypervisor vendor/ { print ", " $2 " guest" }')
  echo "- Machine: $cpu, $cores CPUs, $memory, $kernel$hypervisor;" \
    "load average at start $(cut -d' ' -f1 /proc/loadavg)"
}

machine
echo "- Build: Release, $(g++ --version | head -1)"
echo
echo "| Figure | Measured | Goal | Met |"
echo "|---|---|---|---|"
codec_rows
"$build/bench/dbus_send_bench"
# Last: it ends the table with its notes.
"$build/bench/e2e_bench" --no-header --svg=bench/results/last-run.svg "$@"
