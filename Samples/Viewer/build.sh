#!/usr/bin/env bash
# Bundles the viewer (viewer.js with dicomweb-client, from the lockfile) into
# OUT_DIR, with its page. Usage: Samples/Viewer/build.sh OUT_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$1
mkdir -p "$out"
"$here/../../scripts/install-node-deps.sh" Samples/Viewer
"$here/node_modules/.bin/esbuild" "$here/viewer.js" --bundle --format=iife --target=es2019 \
  --log-level=warning --outfile="$out/viewer.js"
cp "$here/index.html" "$out/index.html"
