#!/usr/bin/env bash
# Times a dry run against a real run of the same map at the default bench
# scale (bench/scenario_gen.cpp: 200000 access points, 2000 tags, 300000
# assignments, 300 placemarks), on a private server it starts and stops.
# Checks on the way that the dry run changed nothing and that its lines are
# the real run's, then prints the Markdown section of BENCHMARKS.md between
# its markers <!-- bench/dry_run.sh --> and <!-- /bench/dry_run.sh -->.
#
#   bench/dry_run.sh BUILD_DIR [RUNS]
#
# BUILD_DIR is a configured Release build directory (kavrel and scenario_gen
# are built there); RUNS (default 3) is how many
# times each is timed (hyperfine). The real run is timed on the scenario
# loaded afresh before each run.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
runs=${2:-3}
kavrel=$build/kavrel
cmake --build "$build" --target kavrel scenario_gen >/dev/null
gen=$build/bench/scenario_gen
scenario=$build/bench-scenarios/dry-run-default
if [ ! -f "$scenario/map.kml" ]; then
  mkdir -p "$scenario"
  "$gen" --out "$scenario" >&2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kavrel-dry-bench.XXXXXX")
cleanup() {
  bash "$root/scripts/test-db.sh" stop "$work/db" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
export KAVREL_TEST_DB_SERVER_ARGS="--local-infile=1 --innodb-buffer-pool-size=1G"
bash "$root/scripts/test-db.sh" start "$work/db" >/dev/null
# shellcheck disable=SC1091
. "$work/db/env"
sql() { mariadb --no-defaults --local-infile=1 --socket="$KAVREL_TEST_DB_SOCKET" --user=root "$@"; }

cat >"$work/load.sh" <<SH
set -e
sql() { mariadb --no-defaults --local-infile=1 --socket="$KAVREL_TEST_DB_SOCKET" --user=root "\$@"; }
sql -e "DROP DATABASE IF EXISTS vum; CREATE DATABASE vum CHARACTER SET utf8mb4"
sql vum <"$root/tests/sql/schema.sql"
sql vum <<SQL
LOAD DATA LOCAL INFILE '$scenario/access_points.tsv' INTO TABLE orvo_access_point
  (access_point_id, access_point_name, @x, @y) SET access_point_location = POINT(@x, @y);
LOAD DATA LOCAL INFILE '$scenario/tags.tsv' INTO TABLE orvo_tag
  (tag_id, tag_name, tag_colour, tag_description);
LOAD DATA LOCAL INFILE '$scenario/assignments.tsv' INTO TABLE orvo_tag_access_point
  (tag_id, access_point_id);
ANALYZE TABLE orvo_tag, orvo_access_point, orvo_tag_access_point;
SQL
SH
sql -e "GRANT ALL ON vum.* TO '$KAVREL_TEST_DB_USER'@'%'" 2>/dev/null || true

tables() {
  sql -N vum -e "CHECKSUM TABLE orvo_tag, orvo_access_point, orvo_tag_access_point;
                 SELECT AUTO_INCREMENT FROM information_schema.TABLES
                 WHERE TABLE_SCHEMA = 'vum' AND TABLE_NAME = 'orvo_tag'"
}
run() {
  mkdir -p "$work/logs"
  TMPDIR="$work/logs" MYSQL_PWD="$KAVREL_TEST_DB_PASSWORD" "$kavrel" \
    -source-db-url "tcp(127.0.0.1:$KAVREL_TEST_DB_PORT)/vum" \
    -source-db-username "$KAVREL_TEST_DB_USER" -kml-file "$scenario/map.kml" "$@"
}
export -f run
export kavrel scenario work KAVREL_TEST_DB_PORT KAVREL_TEST_DB_USER KAVREL_TEST_DB_PASSWORD

# The check: the dry run writes nothing and shows the real run's lines.
bash "$work/load.sh" >/dev/null
before=$(tables)
run -dry-run >"$work/dry.out"
[ "$(tables)" = "$before" ] || { echo "the dry run changed the tables" >&2; exit 1; }
run >"$work/real.out"
head -c "$(stat -c %s "$work/real.out")" "$work/dry.out" | cmp -s - "$work/real.out" ||
  { echo "the dry run's lines differ from the real run's" >&2; exit 1; }
summary=$(sed -n '/^Assignments removed/p' "$work/dry.out")

# The times.
bash "$work/load.sh" >/dev/null
hyperfine --shell=bash --runs "$runs" --export-json "$work/dry.json" "run -dry-run >/dev/null" >&2
hyperfine --shell=bash --runs "$runs" --prepare "bash $work/load.sh >/dev/null" --export-json "$work/real.json" \
  "run >/dev/null" >&2
times=$(python3 - "$work/dry.json" "$work/real.json" <<'PY'
import json, sys
dry, real = (json.load(open(p))["results"][0] for p in sys.argv[1:3])
def f(r):
    return f"{r['median']:.2f} s (min {r['min']:.2f}, max {r['max']:.2f})"
print(f"| dry run | {f(dry)} |")
print(f"| real run | {f(real)} |")
print(f"RATIO {dry['median'] / real['median']:.2f}")
PY
)

cat <<MD
<!-- bench/dry_run.sh -->
## Dry run

Written by \`bench/dry_run.sh\`; not edited by hand.

Machine: $(nproc) cores, $(mariadb --version | sed -E 's/.*Distrib ([^ ,]+).*/\1/; s/.*from ([^ ,]+).*/\1/'); kavrel $(git -C "$root" rev-parse --short HEAD); $(date -u '+%Y-%m-%d %H:%M') UTC. Shared machine: wall times are noisy.

The default scale (200000 access points, 2000 tags, 300000 assignments, 300 placemarks; the
schema's indexes), $runs runs each (hyperfine; the real run on the scenario loaded afresh before
each run). Before timing, the dry run was checked: the tables' checksums and the tag counter
unchanged, and its console lines the real run's that followed, byte for byte (then its summary:
$summary).

| run | wall time, median |
|---|---|
$(grep -v RATIO <<<"$times")

The dry run takes $(sed -n 's/RATIO //p' <<<"$times") times the real run's wall time.
<!-- /bench/dry_run.sh -->
MD
