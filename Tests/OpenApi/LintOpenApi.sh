#!/usr/bin/env bash
# Lints docs/openapi.yaml with the Redocly CLI of this folder's lockfile, which
# scripts/install-node-deps.sh installs when it is missing. Every rule of
# redocly.yaml applies, and a warning fails as an error does.
# Usage: LintOpenApi.sh SOURCE_DIR
set -euo pipefail
source_dir=$1

"$source_dir/scripts/install-node-deps.sh" Tests/OpenApi

# No usage report and no update check: the test reaches no server.
export REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true
cd "$source_dir/Tests/OpenApi"
node_modules/.bin/redocly lint --config redocly.yaml "$source_dir/docs/openapi.yaml"
