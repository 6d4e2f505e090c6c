#!/usr/bin/env bash
# Installs the build tree with `cmake --install` into a staging root, builds
# the two Debian packages with cpack, checks them with lintian (no error, no
# warning, no missing hardening), unpacks them into a temporary root, and runs
# the packaged sample web service with the dev host loading the packaged
# library and the packaged sample configuration; the packaged logrotate
# snippet then rotates the decision log under the running plug-in.
# Usage: InstallTest.sh CMAKE CPACK BUILD_DIR DEVHOST SOURCE_DIR VERSION
#                       PLUGIN_DIR DOC_DIR SAMPLE_DATA_DIR BIN_DIR MAN_DIR
#                       SAMPLE_DOC_DIR LOGROTATE_DIR LINTIAN LOGROTATE HARDENED
# (PLUGIN_DIR to SAMPLE_DOC_DIR relative to the installation prefix; HARDENED
# ON for a build with the packages' hardening flags: lintian checks only the
# packages of such a build, not those of a sanitizer or debug build, which
# nobody ships)
set -uo pipefail

cmake=$1 cpack=$2 build_dir=$3 devhost=$4 source_dir=$5 version=$6
plugin_dir=$7 doc_dir=$8 sample_data_dir=$9 bin_dir=${10} man_dir=${11}
sample_doc_dir=${12} logrotate_dir=${13} lintian=${14} logrotate=${15} hardened=${16}

source "$(dirname "$0")/../Support/end-to-end-lib.sh"
e2e_begin vantiro-install

has_files() {  # ROOT RELATIVE_PATH...
  local root=$1 path missing=0
  shift
  for path in "$@"; do
    [ -f "$root/$path" ] || { echo "   missing: $root/$path"; missing=1; }
  done
  return $missing
}

PLUGIN_FILES=(
  "$plugin_dir/libVantiroAuthorization.so"
  "$doc_dir/README.md"
  "$doc_dir/web-service-protocol.md"
  "$doc_dir/configuration.md"
  "$doc_dir/schemas/user-profile.request.schema.json"
  "$doc_dir/examples/devhost.json"
  "$doc_dir/examples/DefaultConfiguration.json"
  "$doc_dir/copyright"
  "$doc_dir/changelog.Debian.gz"
  "$doc_dir/openapi.yaml"
  "$doc_dir/monitoring/vantiro-authorization.rules.yml"
  "$doc_dir/monitoring/vantiro-authorization-shared-layer.rules.yml"
  "$doc_dir/monitoring/vantiro-authorization-dashboard.json"
)
SAMPLE_FILES=(
  "$bin_dir/vantiro-sample-auth"
  "$bin_dir/vantiro-sample-auth-python"
  "$sample_data_dir/auth-service.json"
  "$man_dir/man1/vantiro-sample-auth.1.gz"
  "$man_dir/man1/vantiro-sample-auth-python.1.gz"
  "$sample_doc_dir/copyright"
  "$sample_doc_dir/changelog.Debian.gz"
)
LOGROTATE_SNIPPET="$logrotate_dir/vantiro-authorization-plugin"

# ---- cmake --install into a staging root of our own (DESTDIR: were a file to
# go to an absolute folder, it would not reach the machine's)
DESTDIR="$work/stage" "$cmake" --install "$build_dir" --prefix /usr > "$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }
check "cmake --install puts the library, the documents and the sample configuration in place" \
  has_files "$work/stage/usr" "${PLUGIN_FILES[@]}"
check "...and the sample web services with their data and manual pages" \
  has_files "$work/stage/usr" "${SAMPLE_FILES[@]}"
check "...but nothing under /etc" test ! -e "$work/stage/etc"
DESTDIR="$work/stage" "$cmake" --install "$build_dir" --prefix /usr --component Plugin > "$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }
check "the plug-in's component alone installs the decision log's logrotate snippet" \
  has_files "$work/stage" "$LOGROTATE_SNIPPET"

# ---- the Debian packages, built from this build tree
"$cpack" --config "$build_dir/CPackConfig.cmake" -B "$work/packages" > "$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }
plugin_deb=$(ls "$work"/packages/vantiro-authorization-plugin_*.deb 2>/dev/null)
sample_deb=$(ls "$work"/packages/vantiro-sample-auth-service_*.deb 2>/dev/null)
check "cpack builds the plug-in's package" test -f "$plugin_deb"
check "cpack builds the sample service's package" test -f "$sample_deb"
[ -f "$plugin_deb" ] && [ -f "$sample_deb" ] || { cat "$work/cpack.log"; exit 1; }

field_is() {  # DEB FIELD EXPECTED
  local value
  value=$(dpkg-deb -f "$1" "$2")
  [ "$value" = "$3" ] || { echo "   $2 of $(basename "$1") is '$value', not '$3'"; return 1; }
}
check "the plug-in's package carries the project's version" field_is "$plugin_deb" Version "$version-1"
check "the sample's package carries the project's version" field_is "$sample_deb" Version "$version-1"
check "the plug-in's package names the libraries it needs" \
  bash -c 'dpkg-deb -f "$1" Depends | grep -q libcurl' _ "$plugin_deb"
check "...and keeps a site's changes to the logrotate snippet on upgrade" \
  bash -c 'dpkg-deb --ctrl-tarfile "$1" | tar -xO ./conffiles | grep -qx "$2"' _ "$plugin_deb" "$LOGROTATE_SNIPPET"

# Errors and warnings, and the hardening tags, which lintian shows as
# information only; the overrides that the packages ship stay in force.
lintian_is_clean() {  # DEB...
  [ -x "$lintian" ] || { echo "   lintian is missing (scripts/install-deps.sh installs it)"; return 1; }
  local output status=0
  output=$("$lintian" --display-info --fail-on error,warning "$@" 2>&1) || status=$?
  output=$(grep -v "^running with root privileges" <<< "$output")
  if [ "$status" -ne 0 ] || grep -q "hardening-" <<< "$output"; then
    echo "$output" | sed 's/^/   /'
    return 1
  fi
}
if [ "$hardened" = ON ]; then
  check "lintian finds no error, no warning and no missing hardening in either package" \
    lintian_is_clean "$plugin_deb" "$sample_deb"
else
  echo "skipped: lintian (this build has no hardening flags: not the one that is packaged)"
fi

root="$work/root"
dpkg-deb -x "$plugin_deb" "$root" && dpkg-deb -x "$sample_deb" "$root" || exit 1
check "the plug-in's package holds the library, the documents and the sample configuration" \
  has_files "$root/usr" "${PLUGIN_FILES[@]}"
check "the sample's package holds the sample web services, their data and manual pages" \
  has_files "$root/usr" "${SAMPLE_FILES[@]}"
check "the plug-in's package holds the logrotate snippet" has_files "$root" "$LOGROTATE_SNIPPET"
check "the packaged library finds every library it links" \
  bash -c '! ldd "$1" | grep -q "not found"' _ "$root/usr/$plugin_dir/libVantiroAuthorization.so"

check "the packaged Python sample service starts" \
  bash -c '"$1" --help > /dev/null' _ "$root/usr/$bin_dir/vantiro-sample-auth-python"

# ---- the packaged service and library at work
start_sample_auth "$root/usr/$bin_dir/vantiro-sample-auth" "$root/usr/$sample_data_dir/auth-service.json" || exit 1
mkdir -p "$work/log"
write_runtime_config "\"DecisionLog\": { \"Path\": \"$work/log/decisions.log\" }"
start_server devhost "$devhost" --plugin "$root/usr/$plugin_dir/libVantiroAuthorization.so" \
  --config "$root/usr/$doc_dir/examples/devhost.json" --config "$work/runtime.json" \
  --data "$source_dir/Samples/data/store.json" --verbose || exit 1
host_port=$started_port
base="http://127.0.0.1:$host_port"

expect_status() {  # EXPECTED PATH [curl options...]
  local expected=$1 path=$2 status
  shift 2
  status=$(curl -s --max-time 30 -o "$work/body" -w '%{http_code}' "$@" "$base$path")
  [ "$status" = "$expected" ] || { echo "   got $status for $path: $(head -c 300 "$work/body")"; return 1; }
}

CARDIO_STUDY=2d7e9a41-6c3b8f05-a1e4d729-0f6b3c8e-5d2a9b74
NEURO_STUDY=3f8b1e6c-5d2a9f47-0c6e3b8d-7a4f1c25-1e9d5a83
check "the start-up log tells the packaged version" \
  grep -q "plugin WARNING: Authorization plugin: version $version\$" "$work/devhost.log"
check "the packaged plug-in installs its filter" grep -q "request filter on" "$work/devhost.log"
check "a cardiologist sees a cardiology study" \
  expect_status 200 "/studies/$CARDIO_STUDY" -H "token: demo-cardio-token"
check "...but not a neurology study" \
  expect_status 403 "/studies/$NEURO_STUDY" -H "token: demo-cardio-token"
check "the profile route of the packaged plug-in answers through the packaged service" \
  expect_status 200 "/auth/user/profile" -H "token: demo-cardio-token"
check "...with the user's name" grep -q '"carla"' "$work/body"
check "a request without a token is refused" expect_status 403 "/studies/$CARDIO_STUDY"

# ---- the packaged logrotate snippet, pointed at this decision log, rotates it
# while the plug-in writes: no line is lost, and the new file gets the next lines
decision_lines() {  # FILE...: the count of the decision lines in the files
  cat "$@" 2>/dev/null | grep -c '^{"time":'
}
rotate_log() {
  [ -x "$logrotate" ] || { echo "   logrotate is missing (scripts/install-deps.sh installs it)"; return 1; }
  sed "s#^/var/log/vantiro/decisions.log #$work/log/decisions.log #" "$root/$LOGROTATE_SNIPPET" > "$work/logrotate.conf"
  grep -q "^$work/log/decisions.log {" "$work/logrotate.conf" ||
    { echo "   the snippet does not name /var/log/vantiro/decisions.log"; return 1; }
  "$logrotate" --force --state "$work/logrotate.state" "$work/logrotate.conf" > "$work/logrotate.log" 2>&1 ||
    { sed 's/^/   /' "$work/logrotate.log"; return 1; }
}
lines_reach() {  # EXPECTED FILE...
  [ "$(decision_lines "${@:2}")" -ge "$1" ]
}
check "the decision log has the lines of the requests so far" until_true 10 lines_reach 5 "$work/log/decisions.log"
before=$(decision_lines "$work/log/decisions.log")
check "logrotate rotates the decision log with the packaged snippet" rotate_log
rotated=("$work"/log/decisions.log-*)
check "...into one uncompressed file (the plug-in may still write to it)" test -f "${rotated[0]}"
for _ in 1 2 3; do expect_status 200 "/studies/$CARDIO_STUDY" -H "token: demo-cardio-token" || true; done
check "the plug-in opens a new decision log and writes the next lines to it" \
  until_true 10 lines_reach 3 "$work/log/decisions.log"
check "...and no line is lost across the rotation" \
  until_true 10 lines_reach "$((before + 3))" "$work/log/decisions.log" "${rotated[@]}"

e2e_summary || {
  echo "---- dev host log"; cat "$work/devhost.log"
  echo "---- sample service log"; cat "$work/auth.log"
  exit 1
}
