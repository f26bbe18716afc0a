#!/usr/bin/env bash
# Benchmark of the KML decoder (prints figures, asserts nothing): generates a
# KML file of realistic shape (default about 100 MB: root Folders as regions,
# area Folders, placemarks with multi-line coordinates, some with holes),
# then measures, each in its own process and best of several runs:
#   - expat alone with no handlers on the file (the floor);
#   - the kavrel decoder on the same file (throughput and peak memory).
# Both read the file straight into expat's own buffer and time the parse only.
# The same pair runs again with a warm heap (memory malloc already holds, pages
# touched): the difference is the kernel's cost of the fresh pages the tree
# needs, which on some virtual machines is as large as expat's whole parse.
# Targets: at least 0.7 x expat's throughput; peak memory at most 2.5 x the
# file size.
#
# Usage: bench/decode.sh [megabytes]     (BENCH_RUNS, default 3; BENCH_BUILD_DIR)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
size_mb=${1:-100}
runs=${BENCH_RUNS:-3}
build=${BENCH_BUILD_DIR:-$root/build-bench}

generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DKAVREL_TESTS=OFF -DKAVREL_WERROR=OFF >/dev/null
cmake --build "$build" --target kavrel_lib >/dev/null
bench=$build/kml_decode_bench
"${CXX:-g++}" -std=c++20 -O2 -DNDEBUG -Wall -Wextra -I"$root/src" \
  "$root/bench/kml_decode_bench.cpp" "$build/libkavrel_lib.a" -lexpat -o "$bench"

file=$build/bench-${size_mb}mb.kml
if [ ! -f "$file" ]; then
  echo "generating $file" >&2
  "$bench" generate "$file" "$size_mb"
fi
bytes=$(stat -c %s "$file")
cat "$file" >/dev/null  # into the page cache, so no run pays for the disk

# best MB/s and its line for one mode, over $runs runs
measure() {
  local mode=$1 best="" line
  for _ in $(seq "$runs"); do
    line=$("$bench" "$mode" "$file")
    echo "  $line" >&2
    if [ -z "$best" ] || awk -v a="$line" -v b="$best" 'BEGIN {
        split(a, x, "mbps="); split(b, y, "mbps="); exit !(x[2] + 0 > y[2] + 0) }'; then
      best=$line
    fi
  done
  echo "$best"
}

field() { sed -E "s/.*$1=([^ ]+).*/\\1/" <<<"$2"; }

echo "file: $file ($bytes bytes), best of $runs runs each" >&2
expat=$(measure expat)
kavrel=$(measure kavrel)
expat_warm=$(measure expat-warm-heap)
kavrel_warm=$(measure kavrel-warm-heap)

awk -v em="$(field mbps "$expat")" -v km="$(field mbps "$kavrel")" \
    -v er="$(field peak_rss_kib "$expat")" -v kr="$(field peak_rss_kib "$kavrel")" \
    -v ewm="$(field mbps "$expat_warm")" -v kwm="$(field mbps "$kavrel_warm")" \
    -v b="$bytes" 'BEGIN {
  printf "expat, no handlers:  %8.1f MB/s   peak RSS %7.1f MB (%.2f x file)\n", em, er / 1024, er * 1024 / b
  printf "kavrel decoder:      %8.1f MB/s   peak RSS %7.1f MB (%.2f x file)\n", km, kr / 1024, kr * 1024 / b
  printf "throughput ratio:    %8.2f x expat (target >= 0.70)\n", km / em
  printf "peak memory ratio:   %8.2f x file size (target <= 2.50)\n", kr * 1024 / b
  printf "with a warm heap (malloc hands out pages already touched, so the kernel'"'"'s\n"
  printf "first-touch cost of the tree'"'"'s memory is left out):\n"
  printf "  expat %.1f MB/s, kavrel %.1f MB/s, ratio %.2f\n", ewm, kwm, kwm / ewm
}'
