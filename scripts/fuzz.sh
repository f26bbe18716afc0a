#!/usr/bin/env bash
# Builds every fuzz target (tests/fuzz/*_fuzz.cpp) with clang, libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer in its own build folder,
# then fuzzes each one for a bounded time, starting from its checked-in
# corpus (tests/fuzz/corpus/<name without _fuzz>/). Fails when any target
# crashes, leaks, hangs or trips a sanitizer; the input that did it is kept
# in the build folder and its path printed.
#
# Usage: scripts/fuzz.sh [seconds per target] [target...]
#   seconds   defaults to $FUZZ_SECONDS, else 60
#   target    e.g. kml_decode_fuzz; all targets when none is named
# Environment:
#   FUZZ_BUILD_DIR  build folder (default: build-fuzz in the project)
#   FUZZ_ARGS       extra libFuzzer options, e.g. "-max_len=65536 -jobs=2"
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-${FUZZ_SECONDS:-60}}
shift || true
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}

if ! [[ $seconds =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "fuzz.sh: seconds must be a positive whole number, not '$seconds'" >&2
  exit 2
fi
if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: clang++ not found (scripts/setup.sh installs it)" >&2
  exit 2
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in "$root"/tests/fuzz/*_fuzz.cpp; do
    targets+=("$(basename "$src" .cpp)")
  done
fi

generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi
# Warnings are not errors here: this build looks for crashes, and clang may
# warn where the normal GCC build does not.
cmake -S "$root" -B "$build" "${generator[@]}" \
  -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" \
  -DKAVREL_SANITIZE=ON -DKAVREL_LIBFUZZER=ON -DKAVREL_WERROR=OFF >/dev/null
cmake --build "$build" --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
for target in "${targets[@]}"; do
  name=${target%_fuzz}
  seeds=$root/tests/fuzz/corpus/$name
  work=$build/fuzz-work/$target
  rm -rf "$work/artifacts"
  mkdir -p "$work/corpus" "$work/artifacts"
  options=(-max_total_time="$seconds" -timeout=10 -print_final_stats=1
           -artifact_prefix="$work/artifacts/")
  if [ -f "$root/tests/fuzz/$name.dict" ]; then
    options+=(-dict="$root/tests/fuzz/$name.dict")
  fi
  # New inputs go to the first folder, inside the build folder; the
  # checked-in seeds are only read.
  corpora=("$work/corpus")
  if [ -d "$seeds" ]; then corpora+=("$seeds"); fi

  echo "fuzz.sh: $target for ${seconds}s" >&2
  # shellcheck disable=SC2086 # FUZZ_ARGS holds several options
  if "$build/tests/fuzz/$target" "${options[@]}" ${FUZZ_ARGS:-} "${corpora[@]}" \
      >"$work/log" 2>&1; then
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ +DONE)' \
      "$work/log" >&2 || true
  else
    failed+=("$target")
    tail -n 60 "$work/log" >&2
    echo "fuzz.sh: $target FAILED; full log $work/log; inputs:" >&2
    ls -1 "$work/artifacts" >&2 || true
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz.sh: findings in ${failed[*]}" >&2
  exit 1
fi
echo "fuzz.sh: no findings in ${targets[*]} (${seconds}s each)" >&2
