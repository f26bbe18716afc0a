#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test, benchmark
# and demonstrate kavrel. Idempotent: when everything is present it only
# checks and returns.
set -euo pipefail

packages=(
  build-essential dpkg-dev cmake pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev galera-4
  libmariadb-dev mariadb-server mariadb-client
  libexpat1-dev libzip-dev libicu-dev libgeos-dev openssl
  clang libclang-rt-14-dev clang-format clang-tidy
  hyperfine nodejs
  chromium libpng-dev fonts-dejavu-core fonts-noto-color-emoji
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  sudo=sudo
else
  sudo=
fi
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
# The server package must not start or enable a system-wide server: the
# tests and the demo run their own private instances.
policy_created=
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
  $sudo chmod 755 /usr/sbin/policy-rc.d
  policy_created=1
fi
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2 || status=$?
if [ -n "$policy_created" ]; then
  $sudo rm -f /usr/sbin/policy-rc.d
fi
exit "${status:-0}"
