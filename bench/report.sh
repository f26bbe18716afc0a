#!/usr/bin/env bash
# The report page at city scale (prints figures, asserts nothing): writes the
# report of a synthetic run (bench/report_gen.cpp: 300 placemarks of 5 to
# 2,000 vertices, 200,000 access points by default), prints the HTML and
# GeoJSON sizes, then opens the page in headless Chromium a few times and
# prints the time the page's script took to read its data and to draw the
# map the first time, the time from the start of loading to the map drawn
# (as the page itself measures them), and Chromium's whole run.
#
# The figures also replace the "report" section of BENCHMARKS.md.
#
# Usage: bench/report.sh [ACCESS_POINTS [PLACEMARKS [RUNS]]]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
points=${1:-200000}
placemarks=${2:-300}
runs=${3:-3}
build=${BENCH_REPORT_BUILD_DIR:-build/bench-report}

bash scripts/setup.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKAVREL_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target report_gen >/dev/null
gen=$build/bench/report_gen

work=$(mktemp -d "${TMPDIR:-/tmp}/kavrel-report-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
measure() {
echo "== synthetic report: $points access points, $placemarks placemarks"
"$gen" "$work/report.html" "$points" "$placemarks"

echo "== headless Chromium, window 1280x800 (software drawing, no GPU)"
printf '%-4s %10s %10s %10s %12s\n' run load_ms draw_ms ready_ms chromium_s
for i in $(seq 1 "$runs"); do
  start=$(date +%s.%N)
  timeout 120 chromium --headless --no-sandbox --disable-gpu --window-size=1280,800 \
    --user-data-dir="$work/profile" --no-first-run --disable-background-networking \
    --disable-component-update --disable-sync --disable-default-apps --disable-extensions \
    --virtual-time-budget=30000 --dump-dom "file://$work/report.html" 2>/dev/null |
    grep -o '<body[^>]*>' >"$work/body" || true
  end=$(date +%s.%N)
  load=$(grep -o 'data-load-ms="[^"]*"' "$work/body" | cut -d'"' -f2)
  draw=$(grep -o 'data-draw-ms="[^"]*"' "$work/body" | cut -d'"' -f2)
  ready=$(grep -o 'data-ready-ms="[^"]*"' "$work/body" | cut -d'"' -f2)
  printf '%-4s %10s %10s %10s %12.2f\n' "$i" "${load:-?}" "${draw:-?}" "${ready:-?}" "$(awk -v a="$start" -v b="$end" 'BEGIN{print b-a}')"
done
}

{
  echo "## The report page (bench/report.sh)"
  echo
  echo "$(nproc) cores, $(chromium --version 2>/dev/null | head -1), $(date -u '+%Y-%m-%d %H:%M UTC');"
  echo "the machine is shared, so times vary. Times in ms, as the page measures them: reading its"
  echo "data (load), the first draw, and from the start of loading to the map drawn (ready)."
  echo
  echo '```'
  measure
  echo '```'
} | tee "$work/section"
python3 bench/bench.py write-section --file BENCHMARKS.md --name report --content "$work/section"
