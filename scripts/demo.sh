#!/usr/bin/env bash
# The demo: installs what is missing, builds kavrel, starts a throwaway
# MariaDB server (loopback only, its files under a temporary directory,
# stopped at the end), loads a small town's access points and a few tags of
# other systems, applies demo/sample.kml twice (the second time writing the
# report, a map of what was applied), and prints what the database then holds
# and where the run logs and the report are.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVREL_TESTS=OFF >/dev/null
cmake --build build/demo -j"$(nproc)" --target kavrel >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/kavrel-demo.XXXXXX")
cleanup() {
  bash scripts/test-db.sh stop "$work/db" || true
  rm -rf "$work/db"
}
trap cleanup EXIT INT TERM
bash scripts/test-db.sh start "$work/db"
# shellcheck disable=SC1091
. "$work/db/env"
sql() { mariadb --no-defaults --socket="$KAVREL_TEST_DB_SOCKET" --user=root "$@"; }

sql -e "CREATE DATABASE vum CHARACTER SET utf8mb4"
sql vum <tests/sql/schema.sql
sql vum <<'SQL'
-- 3,000 access points spread over the town, the same every time.
SET SESSION max_recursive_iterations = 100000;
INSERT INTO orvo_access_point (access_point_name, access_point_location)
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)
SELECT CONCAT('Lock ', i), POINT(14.398 + MOD(i * 0.6180339887, 1) * 0.056,
                                 50.068 + MOD(i * 0.7548776662, 1) * 0.036) FROM n;
INSERT INTO orvo_tag (tag_name, tag_colour, tag_description) VALUES
  ('Cleaning crew', 255, 'tag of another system'), ('Night watch', 16711680, 'tag of another system');
INSERT INTO orvo_tag_access_point (tag_id, access_point_id)
SELECT t.tag_id, ap.access_point_id FROM orvo_tag t JOIN orvo_access_point ap
WHERE ap.access_point_id % (t.tag_id + 2) = 0;
SQL

mkdir -p "$work/logs"
run() {
  TMPDIR="$work/logs" MYSQL_PWD="$KAVREL_TEST_DB_PASSWORD" ./build/demo/kavrel \
    -source-db-url "tcp(127.0.0.1:$KAVREL_TEST_DB_PORT)/vum" \
    -source-db-username "$KAVREL_TEST_DB_USER" -kml-file demo/sample.kml "$@"
}
echo "== first run"
run
sleep 1  # the run log's name has a resolution of one second
echo
echo "== second run: the removal counts now show what the first run assigned"
run -report "$work/report.html" >/dev/null
grep 'removed' "$(ls -t "$work"/logs/*.log | head -1)" | head -6
echo
echo "== tags and the number of access points carrying each"
sql vum -e "SELECT t.tag_name AS tag, COUNT(tap.access_point_id) AS access_points
            FROM orvo_tag t LEFT JOIN orvo_tag_access_point tap ON tap.tag_id = t.tag_id
            GROUP BY t.tag_id, t.tag_name ORDER BY t.tag_id"
echo
echo "== run logs (the server is stopped and its files removed at exit; the logs stay)"
ls -1 "$work"/logs/*.log
echo
echo "== the second run's map (open it in a browser; the GeoJSON beside it opens in GIS tools)"
echo "$work/report.html"
echo "$work/report.geojson"
