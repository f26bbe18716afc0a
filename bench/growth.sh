#!/usr/bin/env bash
# kavrel's run as the access points grow (prints figures, asserts nothing):
# the table of bench/program.sh's run for 50,000, 200,000 and 800,000 access
# points, each with and without the spatial index, at a smaller number of
# placemarks, then a summary table. Runs on a private server with
# performance_schema on (or the server of the script that calls it,
# BENCH_DB_ENV). `bench/run --growth` runs it and writes its section of
# BENCHMARKS.md.
#
# Usage: bench/growth.sh [options]
#   --access-points LIST  comma-separated; default 50000,200000,800000
#   --placemarks K        default 60 (without the spatial index every
#                         containment test reads every access point)
#   --tags T              default 2000
#   --assignments A       default 300000
#   --seed S              default 1
#   BENCH_BUILD_DIR       build directory (default build-bench)
set -euo pipefail

# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"
sizes=50000,200000,800000 placemarks=60
while [ $# -gt 0 ]; do
  case "$1" in
    --access-points) sizes=$2; shift ;;
    --placemarks) placemarks=$2; shift ;;
    --tags) tags=$2; shift ;;
    --assignments) assignments=$2; shift ;;
    --seed) seed=$2; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
  shift
done
IFS=, read -r -a counts <<<"$sizes"

build_targets kavrel scenario_gen
make_work
start_server

echo "## Growth"
echo
machine
echo
echo "Growth: $placemarks placemarks (fewer than the default 300: without the spatial"
echo "index every containment test reads every access point), seed $seed, $tags tags,"
echo "$assignments assignments."
for n in "${counts[@]}"; do
  dir=$(scenario "$n" "$placemarks")
  for config in spatial pk; do
    load "$dir" "$config"
    echo
    measure "$dir" "### $n access points, index configuration: $config"
    echo "$n $config $(python3 -c 'import json, sys; d = json.load(open(sys.argv[1]))
print("wall_s=%f server_s=%f" % (d["wall_s"], d["server_s"]))' "$work/last-summary") $(cat "$work/last-usage")" \
      >>"$work/growth-rows"
  done
done
echo
echo "### Summary"
echo
echo "| access points | indexes | wall s | server s | client's share | ms per placemark | kavrel CPU s | peak RSS MB |"
echo "|---:|---|---:|---:|---:|---:|---:|---:|"
awk -v k="$placemarks" '{
  for (i = 3; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
  printf "| %d | %s | %.2f | %.2f | %.1f %% | %.1f | %.2f | %.1f |\n", $1,
    $2 == "pk" ? "primary keys only" : "with the spatial index", v["wall_s"], v["server_s"],
    (v["wall_s"] - v["server_s"]) / v["wall_s"] * 100, v["wall_s"] * 1000 / k, v["cpu_s"],
    v["peak_rss_kib"] / 1024 }' "$work/growth-rows"
