#!/usr/bin/env bash
# Builds the Debian package from a configured and built build directory and
# checks it: its Depends name runtime libraries only (no -dev package), it
# holds the program and its manual page, apt would install it on this machine
# (simulated), and the program unpacked from it (into a throwaway root, never
# installed system-wide) prints its usage.
# Usage: scripts/package-test.sh <build-dir>
set -euo pipefail

if [ $# -ne 1 ] || [ ! -f "$1/CPackConfig.cmake" ]; then
  echo "usage: $0 <configured and built build directory>" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
version=1.0.6

work=$(mktemp -d "${TMPDIR:-/tmp}/kavrel-package-test.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

fail() {
  echo "package-test: $*" >&2
  exit 1
}

echo "== cpack -G DEB ($build)"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$work"/out/kavrel_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one kavrel_*.deb, found: ${debs[*]}"
deb=${debs[0]}
echo "package: $(basename "$deb")"

dpkg-deb -I "$deb"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = kavrel ] || fail "package name is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "version is '$(field Version)', not $version"
[ "$(field Maintainer)" = "kavrel developers <dev@kavrel.local>" ] ||
  fail "maintainer is '$(field Maintainer)'"

# An empty Depends means dpkg-shlibdeps did not run: the program links
# shared libraries, so the package must name them.
depends=$(field Depends)
[ -n "$depends" ] || fail "Depends is empty"
dev=$(printf '%s\n' "$depends" | tr ',|' '\n\n' | sed 's/(.*//; s/[[:space:]]//g' |
  grep -E -- '-dev(:[a-z0-9]+)?$' || true)
[ -z "$dev" ] || fail "Depends names development packages: $dev"

dpkg-deb -c "$deb" >"$work/contents"
cat "$work/contents"
grep -Eq '[[:space:]]\./usr/bin/kavrel$' "$work/contents" || fail "usr/bin/kavrel is not in the package"
grep -Eq '[[:space:]]\./usr/share/man/man1/kavrel\.1(\.gz)?$' "$work/contents" ||
  fail "usr/share/man/man1/kavrel.1 is not in the package"

# Whether the package installs here: apt resolves its dependencies against
# this machine's packages and simulates the installation, changing nothing.
echo "== apt-get install --simulate"
apt-get install --simulate -q "$deb" >"$work/simulate.log" 2>&1 ||
  { cat "$work/simulate.log" >&2; fail "the package would not install"; }
grep -E '^(Inst|Conf) ' "$work/simulate.log" || fail "apt did not plan to install the package"

echo "== run the unpacked program"
dpkg -x "$deb" "$work/root"
code=0
"$work/root/usr/bin/kavrel" -h >"$work/stdout" 2>"$work/stderr" || code=$?
[ "$code" -eq 0 ] || { cat "$work/stderr" >&2; fail "kavrel -h exited $code"; }
grep -qxF "Usage of kavrel ($version):" "$work/stderr" ||
  { cat "$work/stderr" >&2; fail "kavrel -h did not print its usage heading on standard error"; }

echo "package-test: ok"
