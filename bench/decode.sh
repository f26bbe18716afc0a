#!/usr/bin/env bash
# Benchmark of the KML decoder (prints figures, asserts nothing): generates a
# KML file (default about 100 MB) of one of three shapes:
#   lines     (the default) realistic: root Folders as regions, area Folders,
#             placemarks with rings of 20 to 60 points, one point per line,
#             some with holes;
#   one-line  the same with each ring's points on one line;
#   one-ring  one placemark whose single ring, one point per line, fills the
#             file: the most text one element collects;
#   empty-folders, nested-folders, empty-placemarks, distinct-names
#             hostile files of little but structure, which the decoder refuses
#             once they would take more than 1.5 times their size (and
#             512 KiB) besides their own bytes: only the peak memory of the
#             refusal is measured;
# then measures, each in its own process and best of several runs:
#   - expat alone with no handlers on the file (the floor);
#   - the kavrel decoder on the same file (throughput and peak memory).
# Both read the file straight into expat's own buffer and time the parse only.
# The same pair runs again with a warm heap (memory malloc already holds, pages
# touched): the difference is the kernel's cost of the fresh pages the tree's
# records and lists take from malloc, which on some virtual machines is a
# large part of expat's whole parse. The tree's texts are not in that heap:
# the decoder maps their store itself, in huge pages where the kernel has
# them, so their pages cost the same in both runs.
# Targets: at least 0.7 x expat's throughput; peak memory at most 2.5 x the
# file size.
#
# Usage: bench/decode.sh [megabytes] [shape]   (BENCH_RUNS, default 3; BENCH_BUILD_DIR,
# default build-bench)
set -euo pipefail

# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"
size_mb=${1:-100}
shape=${2:-lines}
case $shape in
  lines | one-line | one-ring) ;;
  empty-folders | nested-folders | empty-placemarks | distinct-names) hostile=1 ;;
  *) echo "decode.sh: unknown shape $shape (lines, one-line, one-ring, empty-folders," \
       "nested-folders, empty-placemarks or distinct-names)" >&2; exit 2 ;;
esac
runs=${BENCH_RUNS:-3}

build_targets kml_decode_bench
bench=$build/bench/kml_decode_bench

file=$build/bench-${size_mb}mb.kml
if [ "$shape" != lines ]; then file=$build/bench-${size_mb}mb-$shape.kml; fi
if [ ! -f "$file" ]; then
  echo "generating $file" >&2
  "$bench" generate "$file" "$size_mb" "$shape"
fi
bytes=$(stat -c %s "$file")
cat "$file" >/dev/null  # into the page cache, so no run pays for the disk

field() { sed -E "s/.*(^| )$1=([^ ]+).*/\\2/" <<<"$2"; }

# The line of the run with the best throughput for one mode, over $runs runs.
# Throughput is taken over the process's CPU time (cpu_mbps), which a busy
# machine disturbs less than wall time.
best_run() {
  local mode=$1 best="" line
  for _ in $(seq "$runs"); do
    line=$("$bench" "$mode" "$file")
    echo "  $line" >&2
    if [ -z "$best" ] || awk -v a="$(field cpu_mbps "$line")" \
        -v b="$(field cpu_mbps "$best")" 'BEGIN { exit !(a + 0 > b + 0) }'; then
      best=$line
    fi
  done
  echo "$best"
}

if [ -n "${hostile:-}" ]; then
  line=$("$bench" kavrel "$file")
  echo "  $line" >&2
  awk -v kr="$(field peak_rss_kib "$line")" -v refused="$(field refused "$line")" -v b="$bytes" \
      'BEGIN {
  printf "kavrel decoder:      %s, peak RSS %7.1f MB (%.2f x file)\n",
         refused == "1" ? "refused" : "decoded", kr / 1024, kr * 1024 / b
  printf "peak memory ratio:   %8.2f x file size (target <= 3.00 for any input)\n", kr * 1024 / b
}'
  exit 0
fi

echo "file: $file ($shape, $bytes bytes), best of $runs runs each" >&2
expat=$(best_run expat)
kavrel=$(best_run kavrel)
expat_warm=$(best_run expat-warm-heap)
kavrel_warm=$(best_run kavrel-warm-heap)

awk -v em="$(field cpu_mbps "$expat")" -v km="$(field cpu_mbps "$kavrel")" \
    -v er="$(field peak_rss_kib "$expat")" -v kr="$(field peak_rss_kib "$kavrel")" \
    -v ewm="$(field cpu_mbps "$expat_warm")" -v kwm="$(field cpu_mbps "$kavrel_warm")" \
    -v b="$bytes" 'BEGIN {
  printf "expat, no handlers:  %8.1f MB/s   peak RSS %7.1f MB (%.2f x file)\n", em, er / 1024, er * 1024 / b
  printf "kavrel decoder:      %8.1f MB/s   peak RSS %7.1f MB (%.2f x file)\n", km, kr / 1024, kr * 1024 / b
  printf "throughput ratio:    %8.2f x expat (target >= 0.70)\n", km / em
  printf "peak memory ratio:   %8.2f x file size (target <= 2.50)\n", kr * 1024 / b
  printf "with a warm heap (malloc hands out pages already touched, so the kernel'"'"'s\n"
  printf "first-touch cost of the tree'"'"'s records and lists is left out; not its texts):\n"
  printf "  expat %.1f MB/s, kavrel %.1f MB/s, ratio %.2f\n", ewm, kwm, kwm / ewm
}'
