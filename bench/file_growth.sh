#!/usr/bin/env bash
# The client's growth with the file (prints figures, asserts nothing): kavrel's
# own CPU time (user + system, from the kernel), wall time and peak RSS on
# maps of 100, 300 and 1,000 placemarks over the same 20,000 access points,
# each scenario loaded into a private server (or the server of the script
# that calls it, BENCH_DB_ENV).
#
# Usage: bench/file_growth.sh [options]
#   --access-points N     default 20000
#   --placemarks LIST     the maps' sizes, comma-separated; default 100,300,1000
#   --tags T              default 2000
#   --assignments A       default 300000
#   --seed S              default 1
#   --index CONFIG        pk (primary keys only), spatial (plus the spatial
#                         index) or full (plus the index on the assignments'
#                         access_point_id); default full
#   BENCH_BUILD_DIR       build directory (default build-bench)
set -euo pipefail

# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"
aps=20000 sizes=100,300,1000 index=full
while [ $# -gt 0 ]; do
  case "$1" in
    --access-points) aps=$2; shift ;;
    --placemarks) sizes=$2; shift ;;
    --tags) tags=$2; shift ;;
    --assignments) assignments=$2; shift ;;
    --seed) seed=$2; shift ;;
    --index) index=$2; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
  shift
done
check_index "$index"
IFS=, read -r -a counts <<<"$sizes"

build_targets kavrel scenario_gen
make_work
start_server

echo "### The client's growth with the file"
echo
echo "kavrel's own CPU time (user + system, from the kernel) on maps of $(sed 's/,\([^,]*\)$/ and \1/; s/,/, /g' <<<"$sizes")"
echo "placemarks over $aps access points:"
echo
echo "| placemarks | KML MB | wall s | kavrel CPU s | CPU ms per placemark | CPU ms per MB | peak RSS MB |"
echo "|---:|---:|---:|---:|---:|---:|---:|"
for k in "${counts[@]}"; do
  dir=$(scenario "$aps" "$k")
  load "$dir" "$index"
  measure "$dir" "" >/dev/null
  awk -v k="$k" -v bytes="$(stat -c %s "$dir/map.kml")" -v u="$(cat "$work/last-usage")" 'BEGIN {
    split(u, f, /[ =]/); wall = f[2]; rss = f[4]; cpu = f[6]
    printf "| %d | %.1f | %.2f | %.2f | %.2f | %.1f | %.1f |\n", k, bytes / 1e6, wall, cpu,
      cpu * 1000 / k, cpu * 1000 / (bytes / 1e6), rss / 1024 }'
done
