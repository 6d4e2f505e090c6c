#!/usr/bin/env bash
# Installs the npm packages of one folder of the project from its lockfile
# (npm ci), with the machine's Node.js and npm, which scripts/install-deps.sh
# installs from Debian when they are missing. Skips the install when
# node_modules already matches the lockfile. Usage: scripts/install-node-deps.sh FOLDER...
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v node > /dev/null || ! command -v npm > /dev/null; then
  scripts/install-deps.sh
fi

for folder in "$@"; do
  [ -f "$folder/package-lock.json" ] || { echo "no package-lock.json in $folder" >&2; exit 1; }
  stamp="$folder/node_modules/.installed-from-lockfile"
  if [ -f "$stamp" ] && cmp -s "$folder/package-lock.json" "$stamp"; then
    continue
  fi
  (cd "$folder" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$folder/package-lock.json" "$stamp"
done
