#!/usr/bin/env bash
# The test command: installs what is missing, builds the program twice (a
# Release build and one under AddressSanitizer and UndefinedBehaviorSanitizer,
# warnings as errors in both), checks formatting and clang-tidy's findings,
# starts a private MariaDB server, runs every test of both builds against it,
# and stops the server, also when tests fail. Exits non-zero when any test
# or check fails.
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
echo "== build (address and undefined-behaviour sanitizers)"
build build/sanitize -DCMAKE_BUILD_TYPE=Debug -DKAVREL_SANITIZE=ON

db_dir=$(mktemp -d "${TMPDIR:-/tmp}/kavrel-test-db.XXXXXX")
cleanup() {
  bash scripts/test-db.sh stop "$db_dir" || true
  rm -rf "$db_dir"
}
trap cleanup EXIT INT TERM
echo "== start the private test server"
bash scripts/test-db.sh start "$db_dir"
# shellcheck disable=SC1091
. "$db_dir/env"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
echo "== formatting and static checks"
bash scripts/lint.sh build/release || status=1
for dir in build/release build/sanitize; do
  echo "== ctest ($dir)"
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$jobs" || status=1
done
bash scripts/package-test.sh build/release || status=1
exit $status
