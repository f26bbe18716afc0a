# shellcheck shell=bash
# Shared by the benchmark scripts under bench/ (sourced, not run): the build
# of the release program and the benchmark programs, the scenarios, the
# private server with performance_schema on, loading a scenario into it, and
# running kavrel on it with the server's record of every statement.
#
# A script that sources this sets `set -euo pipefail` first; it may set
# `seed`, `tags` and `assignments` (the scenario's parameters) before calling
# scenario. BENCH_BUILD_DIR is the build directory (default build-bench).
# BENCH_DB_ENV, when set, is the env file of a server that a calling script
# started (bench/run starts one for all its jobs); otherwise start_server
# starts a private one and the script's exit stops it.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
bench_name="bench/$(basename "$0")"
seed=1 tags=2000 assignments=300000
work=
own_server=0

progress() { echo "$bench_name: $*" >&2; }

# The usage: the script's leading comment, up to `set -euo pipefail`.
usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; }

# Configures the build directory for a Release build when it is new (one that
# exists is used as it is configured, and must build Release), then builds
# the targets named: kavrel, kavrel_lib or the programs of bench/CMakeLists.txt.
build_targets() {
  if [ ! -f "$build/CMakeCache.txt" ]; then
    local generator=()
    if command -v ninja >/dev/null; then generator=(-G Ninja); fi
    cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
      -DKAVREL_TESTS=OFF -DKAVREL_WERROR=OFF >/dev/null
  elif ! grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$build/CMakeCache.txt"; then
    echo "$bench_name: $build is not a Release build" >&2
    exit 1
  fi
  cmake --build "$build" -j2 --target "$@" >/dev/null
}

# A private working directory in $work, removed at exit, with the private
# server in it stopped first when this script started it.
make_work() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/kavrel-bench.XXXXXX")
  trap cleanup EXIT INT TERM
}
cleanup() {
  stop_server
  rm -rf "$work"
}

# The server: the calling script's (BENCH_DB_ENV) or a private one in
# $work/db, with performance_schema keeping every statement of a run.
start_server() {
  if [ -n "${BENCH_DB_ENV:-}" ]; then
    # shellcheck disable=SC1090
    . "$BENCH_DB_ENV"
    return
  fi
  export KAVREL_TEST_DB_SERVER_ARGS="--performance-schema=ON --local-infile=1
  --performance-schema-consumer-events-statements-current=ON
  --performance-schema-consumer-events-statements-history-long=ON
  --performance-schema-events-statements-history-long-size=100000
  --performance-schema-digests-size=20000 --innodb-buffer-pool-size=1G"
  own_server=1
  bash "$root/scripts/test-db.sh" start "$work/db" >/dev/null
  # shellcheck disable=SC1091
  . "$work/db/env"
}
# Stops the private server (not a calling script's); its background work
# (purging the runs' deletes) then no longer competes for the cores.
stop_server() {
  if [ "$own_server" = 1 ]; then
    bash "$root/scripts/test-db.sh" stop "$work/db" >/dev/null || true
    own_server=0
  fi
}

sql() { mariadb --no-defaults --local-infile=1 --socket="$KAVREL_TEST_DB_SOCKET" --user=root "$@"; }
bench_py() { python3 "$root/bench/bench.py" "$@"; }

# Generates (or reuses) the scenario for $1 access points and $2 placemarks
# and prints its directory; scenario_gen must be built.
scenario() {
  local dir="$build/bench-scenarios/s$seed-ap$1-t$tags-a$assignments-k$2"
  if [ ! -f "$dir/placemarks.tsv" ]; then
    mkdir -p "$dir"
    "$build/bench/scenario_gen" --out "$dir" --seed "$seed" --access-points "$1" --tags "$tags" \
      --assignments "$assignments" --placemarks "$2" >&2
  fi
  echo "$dir"
}

# Loads scenario $1 into a fresh schema `vum` with index configuration $2:
# pk (primary keys only), spatial (plus the spatial index on
# access_point_location) or full (plus the index on
# orvo_tag_access_point(access_point_id)).
load() {
  local dir=$1 config=$2
  progress "loading $(basename "$dir") ($config)"
  sql -e "DROP DATABASE IF EXISTS vum; CREATE DATABASE vum CHARACTER SET utf8mb4"
  sql vum <"$root/tests/sql/schema.sql"
  sql vum <<SQL
ALTER TABLE orvo_access_point DROP KEY orvo_access_point_location;
ALTER TABLE orvo_tag_access_point DROP KEY orvo_tag_access_point_ap;
LOAD DATA LOCAL INFILE '$dir/access_points.tsv' INTO TABLE orvo_access_point
  (access_point_id, access_point_name, @x, @y) SET access_point_location = POINT(@x, @y);
LOAD DATA LOCAL INFILE '$dir/tags.tsv' INTO TABLE orvo_tag
  (tag_id, tag_name, tag_colour, tag_description);
LOAD DATA LOCAL INFILE '$dir/assignments.tsv' INTO TABLE orvo_tag_access_point (tag_id, access_point_id);
SQL
  if [ "$config" != pk ]; then
    sql vum -e "ALTER TABLE orvo_access_point ADD SPATIAL KEY orvo_access_point_location (access_point_location)"
  fi
  if [ "$config" = full ]; then
    sql vum -e "ALTER TABLE orvo_tag_access_point ADD KEY orvo_tag_access_point_ap (access_point_id)"
  fi
  sql vum -e "ANALYZE TABLE orvo_tag, orvo_access_point, orvo_tag_access_point" >/dev/null
}

check_index() {
  case "$1" in
    pk | spatial | full) ;;
    *) echo "$bench_name: unknown --index $1" >&2; exit 2 ;;
  esac
}

status() {
  sql -N -e "SHOW GLOBAL STATUS WHERE Variable_name IN ('Questions', 'Com_stmt_prepare',
    'Com_stmt_execute', 'Com_stmt_close', 'Com_stmt_fetch', 'Com_stmt_reset',
    'Innodb_row_lock_waits', 'Innodb_row_lock_time')"
}

truncate_history() {
  sql -e "TRUNCATE performance_schema.events_statements_history_long;
          TRUNCATE performance_schema.events_statements_summary_by_digest;
          TRUNCATE performance_schema.events_statements_summary_global_by_event_name;
          TRUNCATE performance_schema.events_statements_summary_by_user_by_event_name"
}

history_full() {
  local held
  held=$(sql -N -e "SELECT COUNT(*) FROM performance_schema.events_statements_history_long")
  [ "$held" -lt 100000 ] || echo "warning: the statement history is full; server times are short" >&2
}

# Evaluates each placemark's containment once on the server (the boundary
# built as kavrel builds it) and appends "statement<TAB>picoseconds" per
# placemark to $2, from the server's clock.
containment() {
  local dir=$1 out=$2
  progress "one containment pass over $(basename "$dir")"
  truncate_history
  bench_py containment-sql --placemarks "$dir/placemarks.tsv" | sql -N vum >/dev/null
  history_full
  sql -N -e "SELECT LEFT(sql_text, 30), timer_wait FROM performance_schema.events_statements_history_long
             WHERE sql_text LIKE 'SELECT ''C'', %'" >>"$out"
}

# Runs the release-built kavrel on scenario $1 (loaded) and prints the table
# of its run, headed by $2; its figures go to $work/last-summary (JSON) and
# its usage line ("wall_s=.. peak_rss_kib=.. cpu_s=..") to $work/last-usage.
measure() {
  local dir=$1 label=$2 m="$work/m"
  progress "kavrel on $(basename "$dir")"
  mkdir -p "$m/logs"
  truncate_history
  status >"$m/before"
  local line
  line=$(TMPDIR="$m/logs" MYSQL_PWD="$KAVREL_TEST_DB_PASSWORD" bench_py timed "$m/lines" -- \
    "$build/kavrel" -source-db-url "tcp(127.0.0.1:$KAVREL_TEST_DB_PORT)/vum" \
    -source-db-username "$KAVREL_TEST_DB_USER" -kml-file "$dir/map.kml")
  status >"$m/after"
  # The columns in the order benchkit's Event reads them (EVENT_COLUMNS).
  sql -N -e "SELECT thread_id, event_id, event_name, timer_wait, rows_affected, rows_sent, rows_examined,
               select_full_join + select_full_range_join + select_range + select_range_check + select_scan,
               created_tmp_tables, warnings,
               IFNULL(LEFT(REPLACE(REPLACE(sql_text, '\t', ' '), '\n', ' '), 60), '')
             FROM performance_schema.events_statements_history_long" >"$m/events"
  local user_total
  user_total=$(sql -N -e "SELECT IFNULL(SUM(SUM_TIMER_WAIT), 0)
    FROM performance_schema.events_statements_summary_by_user_by_event_name WHERE USER = '$KAVREL_TEST_DB_USER'")
  history_full
  bench_py report --lines "$m/lines" --placemarks "$dir/placemarks.tsv" --events "$m/events" \
    --status-before "$m/before" --status-after "$m/after" --label "$label" \
    --peak-rss-kib "$(sed -E 's/.*peak_rss_kib=([0-9]+).*/\1/' <<<"$line")" \
    --cpu-s "$(sed -E 's/.*cpu_s=([0-9.]+).*/\1/' <<<"$line")" --summary "$work/last-summary" \
    --user-total-ps "$user_total"
  echo "$line" >"$work/last-usage"
  rm -rf "$m"
}

# The line that heads a section of BENCHMARKS.md: the machine, the server,
# the program's commit and the time.
machine() {
  echo "Machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1),"\
    "$(awk '/^MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo) RAM;"\
    "$(mariadbd --version | awk '{print $3}');"\
    "kavrel $(git -C "$root" rev-parse --short HEAD)$(git -C "$root" diff --quiet HEAD -- src CMakeLists.txt || echo ' with uncommitted changes in src or CMakeLists.txt');"\
    "$(date -u '+%Y-%m-%d %H:%M UTC'). The machine is shared with other builds and tests: wall times are"\
    "noisy; the server's times (performance_schema) and kavrel's CPU time are less so."
}
