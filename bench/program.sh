#!/usr/bin/env bash
# kavrel's run on a seeded city-scale scenario and its containment passes
# (prints figures, asserts nothing). Loads the scenario (bench/scenario_gen.cpp)
# into a private server with performance_schema on (or the server of the
# script that calls it, BENCH_DB_ENV), then: one containment pass (the server
# evaluates each placemark's containment once: one SELECT COUNT(*) ...
# ST_Contains per placemark, the boundary built as kavrel builds it), the
# release-built kavrel's run, another containment pass. Prints the passes
# (kavrel's wall time over the mean pass) with the speed-up per vertex bucket,
# then the table of the run: wall time; the server's statement time per
# statement kind; the client's share; statements and round trips per
# placemark; kavrel's CPU time and peak RSS; time per placemark by vertex
# count.
#
# Usage: bench/program.sh [options]
#   --access-points N     default 200000
#   --tags T              default 2000
#   --assignments A       default 300000
#   --placemarks K        default 300
#   --seed S              default 1
#   --index CONFIG        pk (primary keys only), spatial (plus the spatial
#                         index) or full (plus the index on the assignments'
#                         access_point_id); default full
#   --label TEXT          the heading of the run's table (default: kavrel's run
#                         and the scenario)
#   BENCH_BUILD_DIR       build directory (default build-bench)
set -euo pipefail

# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"
aps=200000 placemarks=300 index=full label=
while [ $# -gt 0 ]; do
  case "$1" in
    --access-points) aps=$2; shift ;;
    --tags) tags=$2; shift ;;
    --assignments) assignments=$2; shift ;;
    --placemarks) placemarks=$2; shift ;;
    --seed) seed=$2; shift ;;
    --index) index=$2; shift ;;
    --label) label=$2; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
  shift
done
check_index "$index"
if [ -z "$label" ]; then
  label="kavrel's run: $aps access points, $tags tags, $assignments assignments, $placemarks placemarks, index configuration: $index"
fi

build_targets kavrel scenario_gen
make_work
start_server
dir=$(scenario "$aps" "$placemarks")
load "$dir" "$index"
# A containment pass right before and right after the run, so that their
# mean meets the machine's load as the run did.
containment "$dir" "$work/containment"
measure "$dir" "### $label" >"$work/table"
containment "$dir" "$work/containment"

echo "### Containment passes"
echo
echo "kavrel's wall time divided by the server's time to evaluate each placemark's containment once:"
echo "one SELECT COUNT(*) FROM orvo_access_point WHERE ST_Contains(@b, access_point_location) per"
echo "placemark, the boundary built as kavrel builds it (outer ring, holes subtracted with"
echo "ST_DIFFERENCE), summed over all placemarks (server clock, performance_schema). The pass is the"
echo "mean of one right before and one right after kavrel's run, so that it meets the machine's load"
echo "as the run did."
echo
bench_py passes-report --placemarks "$dir/placemarks.tsv" --containment "$work/containment" \
  --run "$work/last-summary"
echo
cat "$work/table"
