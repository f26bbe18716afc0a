#!/usr/bin/env bash
# The plans of the statements kavrel sends per placemark (prints figures,
# asserts nothing): loads a seeded scenario afresh into a private server (or
# the server of the script that calls it, BENCH_DB_ENV), as kavrel's run
# meets it, and prints the server's EXPLAIN of the candidates, band, removal
# SELECT and DELETE for the largest placemark, with id lists as kavrel would
# bind them, and whether the candidates read the spatial index.
#
# Usage: bench/plans.sh [options]
#   --access-points N     default 200000
#   --tags T              default 2000
#   --assignments A       default 300000
#   --placemarks K        default 300
#   --seed S              default 1
#   --index CONFIG        pk (primary keys only), spatial (plus the spatial
#                         index) or full (plus the index on the assignments'
#                         access_point_id); default full
#   BENCH_BUILD_DIR       build directory (default build-bench)
set -euo pipefail

# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"
aps=200000 placemarks=300 index=full
while [ $# -gt 0 ]; do
  case "$1" in
    --access-points) aps=$2; shift ;;
    --tags) tags=$2; shift ;;
    --assignments) assignments=$2; shift ;;
    --placemarks) placemarks=$2; shift ;;
    --seed) seed=$2; shift ;;
    --index) index=$2; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
  shift
done
check_index "$index"

build_targets scenario_gen
make_work
start_server
dir=$(scenario "$aps" "$placemarks")
load "$dir" "$index"
bench_py plans-sql --placemarks "$dir/placemarks.tsv" | sql -N vum >"$work/plans"

echo "### Plans of the statements kavrel sends per placemark"
echo
bench_py plans-report --output "$work/plans"
