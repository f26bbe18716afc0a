#!/usr/bin/env bash
# Checks the sources as the test command requires them: every C++ file
# formatted as .clang-format says, and no finding of the checks that
# .clang-tidy enables in the program's own sources. Prints each difference
# or finding and exits non-zero when there is any.
#
#   scripts/lint.sh BUILD_DIR     BUILD_DIR holds compile_commands.json
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${1:?usage: scripts/lint.sh BUILD_DIR}
jobs=${KAVREL_JOBS:-$(nproc)}
status=0

mapfile -t files < <(git ls-files -- '*.cpp' '*.h' | grep -v '^tests/data/')
echo "== clang-format (${#files[@]} files)"
if ! clang-format --dry-run --Werror "${files[@]}"; then
  echo "lint: files differ from .clang-format; run: clang-format -i \$(git ls-files '*.cpp' '*.h')" >&2
  status=1
fi

mapfile -t sources < <(git ls-files -- 'src/*.cpp')
echo "== clang-tidy (${#sources[@]} files)"
if ! printf '%s\n' "${sources[@]}" |
  xargs -P "$jobs" -n 4 clang-tidy -p "$build" --quiet 2>/dev/null; then
  echo "lint: clang-tidy reported findings (checks in .clang-tidy)" >&2
  status=1
fi
exit $status
