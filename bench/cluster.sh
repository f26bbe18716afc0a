#!/usr/bin/env bash
# kavrel on a single server against kavrel on one node of a 3-node Galera
# cluster (prints figures, asserts nothing). Builds the release program and
# the scenario generator as bench/program.sh does, starts a private single
# server and a private cluster (scripts/test-db.sh start and start-cluster),
# each server with a 256 MiB buffer pool, loads the same seeded scenario
# into both, runs kavrel once on each and prints
# the wall times, their ratio, and the transactions the cluster node
# replicated during the run (wsrep_replicated) with their bytes
# (wsrep_replicated_bytes), per run and per placemark.
#
# Usage: bench/cluster.sh [options]
#   --access-points N     default 200000 (bench/run's default scenario)
#   --tags T              default 2000
#   --assignments A       default 300000
#   --placemarks K        default 300
#   --seed S              default 1
#   BENCH_BUILD_DIR       build directory (default build-bench)
set -euo pipefail

# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"
aps=200000 placemarks=300
while [ $# -gt 0 ]; do
  case "$1" in
    --access-points) aps=$2; shift ;;
    --tags) tags=$2; shift ;;
    --assignments) assignments=$2; shift ;;
    --placemarks) placemarks=$2; shift ;;
    --seed) seed=$2; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
  shift
done

build_targets kavrel scenario_gen
scenario=$(scenario "$aps" "$placemarks")

work=$(mktemp -d "${TMPDIR:-/tmp}/kavrel-bench-cluster.XXXXXX")
cleanup() {
  bash "$root/scripts/test-db.sh" stop "$work/db" || true
  bash "$root/scripts/test-db.sh" stop-cluster "$work/cluster" || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# Loads the scenario into a fresh schema `vum` through the socket $1.
load_into() {
  local sock=$1
  local sql=(mariadb --no-defaults --local-infile=1 --socket="$sock" --user=root)
  "${sql[@]}" -e "DROP DATABASE IF EXISTS vum; CREATE DATABASE vum CHARACTER SET utf8mb4"
  "${sql[@]}" vum <"$root/tests/sql/schema.sql"
  "${sql[@]}" vum <<SQL
LOAD DATA LOCAL INFILE '$scenario/access_points.tsv' INTO TABLE orvo_access_point
  (access_point_id, access_point_name, @x, @y) SET access_point_location = POINT(@x, @y);
LOAD DATA LOCAL INFILE '$scenario/tags.tsv' INTO TABLE orvo_tag
  (tag_id, tag_name, tag_colour, tag_description);
LOAD DATA LOCAL INFILE '$scenario/assignments.tsv' INTO TABLE orvo_tag_access_point
  (tag_id, access_point_id);
SQL
  "${sql[@]}" vum -e "ANALYZE TABLE orvo_tag, orvo_access_point, orvo_tag_access_point" >/dev/null
}

# One wsrep status value of the node behind socket $1.
wsrep_status() {
  mariadb --no-defaults --socket="$1" --user=root -N -B -e \
    "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = '$2'"
}

# Runs kavrel on port $1 with password $2 and prints its wall time in seconds.
run_kavrel() {
  mkdir -p "$work/logs"
  local start end
  start=$(date +%s.%N)
  (cd "$work" && TMPDIR="$work/logs" MYSQL_PWD="$2" "$build/kavrel" \
    -source-db-url "tcp(127.0.0.1:$1)/vum" -source-db-username kavrel \
    -kml-file "$scenario/map.kml" >"$work/last.out" 2>"$work/last.err") ||
    { tail -5 "$work/last.out" "$work/last.err" >&2; echo "bench/cluster: kavrel failed" >&2; exit 1; }
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

progress "starting a single server and a 3-node cluster"
# Every server gets the single test server's buffer pool, so that the
# cluster's nodes are not slower for a small cache alone.
export KAVREL_TEST_DB_SERVER_ARGS="--innodb-buffer-pool-size=256M"
bash "$root/scripts/test-db.sh" start "$work/db" >/dev/null
cluster_start=$(date +%s.%N)
bash "$root/scripts/test-db.sh" start-cluster "$work/cluster" >/dev/null
cluster_seconds=$(echo "$(date +%s.%N) - $cluster_start" | bc -l)
# shellcheck disable=SC1091
. "$work/db/env"
# shellcheck disable=SC1091
. "$work/cluster/env"

progress "loading $(basename "$scenario") into both"
load_into "$KAVREL_TEST_DB_SOCKET"
load_into "$KAVREL_TEST_CLUSTER_SOCKET1"

progress "kavrel on the single server"
single=$(run_kavrel "$KAVREL_TEST_DB_PORT" "$KAVREL_TEST_DB_PASSWORD")
progress "kavrel on node 2 of the cluster"
node=$KAVREL_TEST_CLUSTER_SOCKET2
replicated_before=$(wsrep_status "$node" WSREP_REPLICATED)
bytes_before=$(wsrep_status "$node" WSREP_REPLICATED_BYTES)
on_cluster=$(run_kavrel "$KAVREL_TEST_CLUSTER_PORT2" "$KAVREL_TEST_CLUSTER_PASSWORD")
replicated=$(($(wsrep_status "$node" WSREP_REPLICATED) - replicated_before))
bytes=$(($(wsrep_status "$node" WSREP_REPLICATED_BYTES) - bytes_before))

printf 'scenario                        %s\n' "$(basename "$scenario")"
printf 'cluster start-up                %.1f s\n' "$cluster_seconds"
printf 'single server                   %.2f s\n' "$single"
printf 'one node of a 3-node cluster    %.2f s\n' "$on_cluster"
printf 'ratio cluster / single          %.2fx\n' "$(echo "$on_cluster / $single" | bc -l)"
printf 'replicated transactions per run %d (%.2f per placemark)\n' "$replicated" \
  "$(echo "$replicated / $placemarks" | bc -l)"
printf 'replicated bytes per run        %d\n' "$bytes"
