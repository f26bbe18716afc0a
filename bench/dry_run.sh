#!/usr/bin/env bash
# Times a dry run against a real run of the same map at the default bench
# scale (bench/scenario_gen.cpp: 200000 access points, 2000 tags, 300000
# assignments, 300 placemarks), on a private server it starts and stops.
# Checks on the way that the dry run changed nothing and that its lines are
# the real run's, then prints the Markdown section of BENCHMARKS.md between
# its markers <!-- bench/dry_run.sh --> and <!-- /bench/dry_run.sh -->.
#
#   bench/dry_run.sh BUILD_DIR [RUNS]
#   bench/dry_run.sh BUILD_DIR --new-names N [OTHER_KAVREL]
#
# BUILD_DIR is a configured Release build directory (kavrel and scenario_gen
# are built there); RUNS (default 3) is how many
# times each is timed (hyperfine). The real run is timed on the scenario
# loaded afresh before each run.
#
# With --new-names, it counts instead the statements a dry run sends for a
# map of N placemarks whose names are all new (empty tables, so every name
# is one the run would create), read from the private server's Questions
# counter, and prints one Markdown table row per program: BUILD_DIR's
# kavrel and, when given, OTHER_KAVREL (an earlier build, for before and
# after).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
runs=${2:-3}
kavrel=$build/kavrel

if [ "$runs" = "--new-names" ]; then
  names=$3
  cmake --build "$build" --target kavrel >/dev/null
  work=$(mktemp -d "${TMPDIR:-/tmp}/kavrel-dry-names.XXXXXX")
  trap 'bash "$root/scripts/test-db.sh" stop "$work/db" >/dev/null 2>&1 || true; rm -rf "$work"' \
    EXIT INT TERM
  bash "$root/scripts/test-db.sh" start "$work/db" >/dev/null
  # shellcheck disable=SC1091
  . "$work/db/env"
  sql() { mariadb --no-defaults --socket="$KAVREL_TEST_DB_SOCKET" --user=root "$@"; }
  sql -e "CREATE DATABASE vum CHARACTER SET utf8mb4"
  sql vum <"$root/tests/sql/schema.sql"
  sql -e "GRANT ALL ON vum.* TO '$KAVREL_TEST_DB_USER'@'%'" 2>/dev/null || true
  # One region, one area, N small squares named "Site 1" ... "Site N".
  python3 - "$names" >"$work/names.kml" <<'PY'
import sys
n = int(sys.argv[1])
print('<?xml version="1.0" encoding="UTF-8"?>')
print('<kml xmlns="http://www.opengis.net/kml/2.2">')
print('<Folder><name>Bench RNO</name><Folder><name>Bench ANO</name>')
for i in range(n):
    x, y = (i % 200) * 0.01, (i // 200) * 0.01
    ring = " ".join(f"{a:.4f},{b:.4f},0" for a, b in
                    ((x, y), (x + 0.005, y), (x + 0.005, y + 0.005), (x, y + 0.005), (x, y)))
    print(f"<Placemark><name>Site {i + 1}</name><Polygon><outerBoundaryIs><LinearRing>"
          f"<coordinates>{ring}</coordinates></LinearRing></outerBoundaryIs></Polygon></Placemark>")
print('</Folder></Folder></kml>')
PY
  questions() { sql -N -e "SHOW GLOBAL STATUS LIKE 'Questions'" | cut -f2; }
  echo "| program | placemarks with new names | statements | wall time |"
  echo "|---|---|---|---|"
  for program in "$kavrel" ${4:+"$4"}; do
    mkdir -p "$work/logs"
    before=$(questions)
    start=$(date +%s.%N)
    TMPDIR="$work/logs" MYSQL_PWD="$KAVREL_TEST_DB_PASSWORD" "$program" \
      -source-db-url "tcp(127.0.0.1:$KAVREL_TEST_DB_PORT)/vum" \
      -source-db-username "$KAVREL_TEST_DB_USER" -kml-file "$work/names.kml" -dry-run >/dev/null
    end=$(date +%s.%N)
    after=$(questions)
    # Less the one SHOW GLOBAL STATUS between the two reads.
    printf '| %s | %s | %s | %.1f s |\n' "$program" "$names" "$((after - before - 1))" \
      "$(echo "$end - $start" | bc)"
  done
  exit 0
fi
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
