#!/usr/bin/env bash
# Installs the Debian packages that the build needs, and only those missing.
# Idempotent. Works as root; uses sudo otherwise.
# Usage: scripts/install-deps.sh [extra package ...]
set -euo pipefail

packages=(
  cmake make g++ pkg-config
  libboost-regex-dev libboost-thread-dev libboost-date-time-dev
  libcurl4-openssl-dev libjsoncpp-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev
  curl ca-certificates openssl
  python3 python3-jsonschema dpkg-dev
  prometheus lintian logrotate
  libhiredis-dev libssl-dev redis-server
  libcjose-dev libjansson-dev
  chromium
)
# Node.js and npm (the OpenID Connect provider of the tests, the viewer's bundle, the API
# linter): any installation that gives both commands will do; Debian's packages otherwise
# (a nodejs package that bundles npm conflicts with Debian's npm package).
if ! command -v node > /dev/null 2>&1 || ! command -v npm > /dev/null 2>&1; then
  packages+=(nodejs npm)
fi
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing missing packages: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  SUDO=""
else
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
