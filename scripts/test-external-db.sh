#!/usr/bin/env bash
# Runs the database tests against a server this script does not start: a
# MySQL 8.0 or 8.4 server (or a MariaDB one) that you started elsewhere and
# name with the KAVREL_TEST_DB_* variables (see doc/mysql8-test-plan.md).
#
#   scripts/test-external-db.sh [BUILD_DIR]
#
#   KAVREL_TEST_DB_HOST, KAVREL_TEST_DB_PORT
#                        where it listens over TCP
#   KAVREL_TEST_DB_SOCKET
#                        its Unix socket (a few tests connect through it)
#   KAVREL_TEST_DB_USER, KAVREL_TEST_DB_PASSWORD
#                        an administrator: creates and drops the tests'
#                        databases (kt_*) and some users, sets global variables
#   KAVREL_TEST_DB_TOOL_USER, KAVREL_TEST_DB_TOOL_PASSWORD
#                        the login the code under test uses: SELECT, INSERT and
#                        DELETE on kt\_%.* and nothing else
#   KAVREL_TEST_DB_FLAVOUR
#                        mysql or mariadb: the tests fail at once when the
#                        server reached is of the other flavour
#   KAVREL_TEST_FILTER   a gtest filter for both binaries (default: all)
#
# It builds the program and the db and cli test binaries in BUILD_DIR
# (default build/external-db), runs both binaries whole and exits 0 only
# when neither failed. Tests that check MariaDB's own behaviour say so and
# are skipped when the server is MySQL; the list of skipped tests is printed
# at the end. A few tests start a private MariaDB server of their own beside
# it (scripts/test-db.sh; they need MariaDB's server installed here) and
# never touch the external one.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/external-db}

missing=()
for name in KAVREL_TEST_DB_HOST KAVREL_TEST_DB_PORT KAVREL_TEST_DB_SOCKET KAVREL_TEST_DB_USER \
  KAVREL_TEST_DB_PASSWORD KAVREL_TEST_DB_TOOL_USER KAVREL_TEST_DB_TOOL_PASSWORD; do
  if [ -z "${!name:-}" ]; then
    missing+=("$name")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "test-external-db: set ${missing[*]} (see doc/mysql8-test-plan.md)" >&2
  exit 2
fi
case "${KAVREL_TEST_DB_FLAVOUR:-}" in
  "" | mysql | mariadb) ;;
  *)
    echo "test-external-db: KAVREL_TEST_DB_FLAVOUR must be mysql or mariadb" >&2
    exit 2
    ;;
esac
if [ ! -S "$KAVREL_TEST_DB_SOCKET" ]; then
  echo "test-external-db: $KAVREL_TEST_DB_SOCKET is not a socket" >&2
  exit 2
fi
export KAVREL_TEST_DB_HOST KAVREL_TEST_DB_PORT KAVREL_TEST_DB_SOCKET KAVREL_TEST_DB_USER \
  KAVREL_TEST_DB_PASSWORD KAVREL_TEST_DB_TOOL_USER KAVREL_TEST_DB_TOOL_PASSWORD

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKAVREL_TESTS=ON >/dev/null
cmake --build "$build" -j"$(nproc 2>/dev/null || echo 2)" \
  --target kavrel kavrel_db_tests kavrel_cli_tests

filter=${KAVREL_TEST_FILTER:-*}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
status=0
for binary in kavrel_db_tests kavrel_cli_tests; do
  echo "== $binary against $KAVREL_TEST_DB_HOST:$KAVREL_TEST_DB_PORT"
  # With pipefail the pipe fails when the binary does.
  if ! "$build/tests/$binary" --gtest_filter="$filter" 2>&1 | tee "$logs/$binary.log"; then
    status=1
  fi
done

# gtest's own lines: "[  SKIPPED ] Suite.Name (12 ms)", "[  FAILED  ] ...".
listed() {
  grep -h "^\[  $1 *\] [A-Za-z_]*\.[A-Za-z_]" "$logs"/*.log | sed 's/^\[[^]]*\] /  /; s/ (.*//' |
    sort -u
}
echo "== skipped (each says why in its log above):"
listed SKIPPED || echo "  none"
if [ $status -ne 0 ]; then
  echo "== failed:"
  listed FAILED || true
fi
exit $status
