#!/usr/bin/env bash
# The test command: installs what is missing, builds the program twice (a
# Release build and one under AddressSanitizer and UndefinedBehaviorSanitizer,
# warnings as errors in both), checks formatting and clang-tidy's findings,
# starts a private MariaDB server and a private 3-node Galera cluster, runs
# every test of both builds against them (the cluster's tests, label
# "cluster", in the sanitizer build only), and stops them, also when tests
# fail. Exits non-zero when any test or check fails.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${KAVREL_JOBS:-$(nproc)}

bash scripts/setup.sh

build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DKAVREL_WERROR=ON -DKAVREL_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
}

# Release is -O3, as packagers build: some warnings only appear there.
echo "== build (release)"
build build/release -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j"$jobs" --target bench_programs
echo "== build (address and undefined-behaviour sanitizers)"
build build/sanitize -DCMAKE_BUILD_TYPE=Debug -DKAVREL_SANITIZE=ON

db_dir=$(mktemp -d "${TMPDIR:-/tmp}/kavrel-test-db.XXXXXX")
cluster_dir=$(mktemp -d "${TMPDIR:-/tmp}/kavrel-test-cluster.XXXXXX")
cluster_pid=
cleanup() {
  if [ -n "$cluster_pid" ]; then
    wait "$cluster_pid" 2>/dev/null || true
  fi
  bash scripts/test-db.sh stop-cluster "$cluster_dir" || true
  rm -rf "$cluster_dir"
  bash scripts/test-db.sh stop "$db_dir" || true
  rm -rf "$db_dir"
}
trap cleanup EXIT INT TERM
echo "== start the private test server and cluster"
# The cluster starts in the background (a minute or so) while the single
# server starts and the static checks run.
bash scripts/test-db.sh start-cluster "$cluster_dir" >"$cluster_dir.log" 2>&1 &
cluster_pid=$!
bash scripts/test-db.sh start "$db_dir"
# shellcheck disable=SC1091
. "$db_dir/env"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
echo "== formatting and static checks"
bash scripts/lint.sh build/release || status=1
cluster_status=0
wait "$cluster_pid" || cluster_status=$?
cluster_pid=
if [ "$cluster_status" -ne 0 ]; then
  cat "$cluster_dir.log" >&2
  echo "test: the private cluster did not start; its tests fail" >&2
else
  # shellcheck disable=SC1091
  . "$cluster_dir/env"
fi
rm -f "$cluster_dir.log"
echo "== ctest (build/release, without the cluster's tests)"
ctest --test-dir build/release --output-on-failure --no-tests=error -j"$jobs" -LE cluster || status=1
echo "== ctest (build/sanitize)"
ctest --test-dir build/sanitize --output-on-failure --no-tests=error -j"$jobs" || status=1
bash scripts/package-test.sh build/release || status=1
exit $status
