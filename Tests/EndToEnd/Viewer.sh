#!/usr/bin/env bash
# The one-page viewer against the dev host (the real plug-in) and the sample
# web service, on free ports of 127.0.0.1, with the viewer bundled in
# BUILD_DIR/viewer. MODE "client": the viewer's calls made by dicomweb-client
# from Node; MODE "browser": the page in Debian's Chromium, headless, driven by
# playwright-core (the screenshots stay in BUILD_DIR/viewer-screenshots).
# Chromium is VANTIRO_CHROMIUM, or chromium on PATH.
# Usage: Viewer.sh MODE DEVHOST SAMPLE_AUTH PLUGIN SOURCE_DIR BUILD_DIR
set -uo pipefail

mode=$1
shift
source "$(dirname "$0")/../Support/end-to-end-lib.sh"
e2e_arguments "$@"
build_dir=$5
here=$(cd "$(dirname "$0")" && pwd)
bundle="$build_dir/viewer"
modules="$source_dir/Samples/Viewer/node_modules"

[ -f "$bundle/viewer.js" ] && [ -d "$modules" ] || { echo "FAILED: the viewer is not bundled (Samples/Viewer/build.sh)"; exit 1; }
command -v node > /dev/null || { echo "FAILED: node is missing (scripts/install-deps.sh installs it)"; exit 1; }

e2e_begin vantiro-viewer
start_sample_auth "$auth_service" "$data/auth-service.json" || exit 1
write_runtime_config
start_server host "$devhost" --plugin "$plugin" --config "$config" --config "$work/runtime.json" \
  --data "$data/store.json" --static "/viewer/=$bundle" || exit 1
base="http://127.0.0.1:$started_port"

# The label-filtered search root of the configuration
search_root=$(sed -n 's|^ *"DicomWebSearchRoot" *: *"\([^"]*\)".*|\1|p' "$config" | head -1)
[ -n "$search_root" ] || { echo "FAILED: no \"DicomWebSearchRoot\" in $config"; exit 1; }

page_loads() {
  curl -s --max-time 10 "$base/viewer/" | grep -q '<script src="viewer.js">' &&
    [ "$(curl -s --max-time 10 -o /dev/null -w '%{http_code}' "$base/viewer/viewer.js")" = 200 ]
}
check "the dev host serves the page and its script to anyone" page_loads
check "...and nothing above its folder" \
  bash -c '[ "$(curl -s --path-as-is -o /dev/null -w "%{http_code}" "$1/viewer/../viewer/index.html")" != 200 ]' _ "$base"

case "$mode" in
  client)
    NODE_PATH="$modules" node "$here/ViewerClient.cjs" "$base" "$search_root" /dicom-web/ "$data/store.json"
    ;;
  browser)
    chromium_path=${VANTIRO_CHROMIUM:-$(command -v chromium || true)}
    [ -n "$chromium_path" ] || { echo "FAILED: chromium is missing (scripts/install-deps.sh installs it)"; exit 1; }
    mkdir -p "$build_dir/viewer-screenshots"
    NODE_PATH="$modules" node "$here/ViewerBrowser.cjs" "$base" "$chromium_path" "$build_dir/viewer-screenshots" \
      "$search_root" "$data/store.json"
    ;;
  *)
    echo "FAILED: unknown mode $mode"; exit 1 ;;
esac
node_status=$?

e2e_summary && [ "$node_status" = 0 ]
