#!/usr/bin/env bash
# The demo: installs what is missing, builds, starts the sample authorization
# web service and the dev host (which loads the plug-in) on 127.0.0.1, walks
# through a short tour of requests and the plug-in's decisions, then keeps
# serving until Ctrl-C so that you can send your own requests with curl.
#
# Usage: scripts/demo.sh [--check] [--no-build] [--build-dir DIR] [--host-port N] [--auth-port N] [--servers N] [--oidc]
#   --check       run the tour and exit; the status is non-zero when a decision is not the expected one
#   --no-build    use the binaries already built in the build directory
#   --build-dir   build directory (default: build)
#   --host-port   port of the dev host (default 8042; 0 takes a free port)
#   --auth-port   port of the sample web service (default 8100; 0 takes a free port)
#   --servers     number of dev hosts (default 1); with 2 or more they share one redis-server
#                 (answers, deletions, revocations) and listen on the ports after --host-port
#   --oidc        also start an OpenID Connect provider (Tests/Support/OidcProvider) whose tokens the
#                 plug-in verifies itself; a cardiology user and an administrator sign in as a viewer
#                 would (authorization code with PKCE) and the tour shows their decisions
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd)

check=0
build=1
build_dir=build
host_port=8042
auth_port=8100
servers=1
oidc=0

while [ $# -gt 0 ]; do
  case "$1" in
    --check) check=1 ;;
    --no-build) build=0 ;;
    --build-dir) build_dir="$2"; shift ;;
    --host-port) host_port="$2"; shift ;;
    --auth-port) auth_port="$2"; shift ;;
    --servers) servers="$2"; shift ;;
    --oidc) oidc=1 ;;
    -h|--help) sed -n '2,18p' "$0"; exit 0 ;;
    *) echo "demo.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

case "$build_dir" in /*) ;; *) build_dir="$source_dir/$build_dir" ;; esac
case "$servers" in ''|*[!0-9]*|0) echo "demo.sh: --servers needs a number from 1" >&2; exit 2 ;; esac
requested_host_port=$host_port

if [ "$build" = 1 ]; then
  scripts/install-deps.sh
  echo "== building the plug-in, the dev host and the sample web service in $build_dir"
  mkdir -p "$build_dir"
  cmake -S . -B "$build_dir" > "$build_dir.configure.log" 2>&1 || { cat "$build_dir.configure.log"; exit 1; }
  cmake --build "$build_dir" -j "$(nproc)" --target VantiroAuthorization vantiro-devhost vantiro-sample-auth
fi

devhost="$build_dir/vantiro-devhost"
auth_service="$build_dir/Samples/AuthService/vantiro-sample-auth"
plugin="$build_dir/libVantiroAuthorization.so"
for file in "$devhost" "$auth_service" "$plugin"; do
  [ -e "$file" ] || { echo "demo.sh: $file is missing (build first, or drop --no-build)" >&2; exit 1; }
done

# The one-page viewer, bundled with its npm packages from the lockfile (served under /viewer/)
viewer="$build_dir/viewer"
if [ "$build" = 1 ] || [ ! -f "$viewer/viewer.js" ]; then
  echo "== bundling the one-page viewer in $viewer"
  Samples/Viewer/build.sh "$viewer"
fi

# ---- start both servers; whatever happens, stop them on exit
work=$(umask 077 && mktemp -d "${TMPDIR:-/tmp}/vantiro-demo.XXXXXX")
auth_pid=""
host_pid=""
tail_pid=""
redis_pid=""
oidc_pid=""
extra_pids=()

stop_servers() {
  for pid in $tail_pid $host_pid "${extra_pids[@]}" $auth_pid $redis_pid $oidc_pid; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in $tail_pid $host_pid "${extra_pids[@]}" $auth_pid $redis_pid $oidc_pid; do
    wait "$pid" 2>/dev/null || true
  done
  tail_pid=""; host_pid=""; auth_pid=""; redis_pid=""; oidc_pid=""; extra_pids=()
}

cleanup() {
  stop_servers
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo; echo "Stopping."; exit 130' INT
trap 'exit 143' TERM

source scripts/lib/wait-for-port.sh
source scripts/lib/reserved-port.sh

# The web service's password is made anew for each run and only lives in the
# temporary folder (mode 700).
password=$(head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n')
printf '%s' "$password" > "$work/auth-password"

links=()
if [ "$host_port" != 0 ]; then
  links=(--links-base "http://127.0.0.1:$host_port")
fi

"$auth_service" --data Samples/data/auth-service.json --bind 127.0.0.1 --port "$auth_port" \
  --port-file "$work/auth.port" --stop-with-parent --username devhost --password-file "$work/auth-password" "${links[@]}" \
  > "$work/auth.log" 2>&1 &
auth_pid=$!
auth_port=$(wait_for_port "$auth_pid" "$work/auth.port" "$work/auth.log")

# ---- several servers: one redis-server on a free port, and a secret for this run
redis_option=""
if [ "$servers" -gt 1 ]; then
  command -v redis-server > /dev/null || { echo "demo.sh: redis-server is missing (scripts/install-deps.sh)" >&2; exit 1; }
  mkdir -p "$work/redis"
  redis_port=""
  for attempt in $(seq 1 20); do
    reserve_port
    port=$reserved_port
    redis-server --bind 127.0.0.1 --port "$port" --dir "$work/redis" --save "" --appendonly no \
      > "$work/redis.log" 2>&1 &
    redis_pid=$!
    for i in $(seq 1 100); do
      redis-cli -p "$port" ping > /dev/null 2>&1 && { redis_port=$port; break; }
      kill -0 "$redis_pid" 2>/dev/null || break
      sleep 0.05
    done
    [ -n "$redis_port" ] && break
    kill "$redis_pid" 2>/dev/null || true; wait "$redis_pid" 2>/dev/null || true; redis_pid=""
  done
  [ -n "$redis_port" ] || { echo "demo.sh: redis-server does not start:" >&2; cat "$work/redis.log" >&2; exit 1; }
  redis_secret=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
  redis_option=",
    \"Redis\": { \"Url\": \"redis://127.0.0.1:$redis_port\", \"Secret\": \"$redis_secret\" }"
fi

# ---- an OpenID Connect provider on a free port: the users alice (group cardiology) and bob (admins)
oidc_option=""
if [ "$oidc" = 1 ]; then
  scripts/install-node-deps.sh Tests/Support/OidcProvider
  oidc_port=""
  for attempt in $(seq 1 20); do
    reserve_port
    port=$reserved_port
    node Tests/Support/OidcProvider/provider.js "$port" > "$work/oidc.log" 2>&1 &
    oidc_pid=$!
    for i in $(seq 1 200); do
      grep -q '^ready$' "$work/oidc.log" 2>/dev/null && { oidc_port=$port; break; }
      kill -0 "$oidc_pid" 2>/dev/null || break
      sleep 0.05
    done
    [ -n "$oidc_port" ] && break
    kill "$oidc_pid" 2>/dev/null || true; wait "$oidc_pid" 2>/dev/null || true; oidc_pid=""
  done
  [ -n "$oidc_port" ] || { echo "demo.sh: the OpenID Connect provider does not start:" >&2; cat "$work/oidc.log" >&2; exit 1; }
  issuer="http://127.0.0.1:$oidc_port"
  oidc_option=",
    \"OpenIdConnect\": { \"Providers\": [ {
      \"Issuer\": \"$issuer\", \"Audience\": \"vantiro\",
      \"PermissionsClaim\": \"realm_access.roles\",
      \"RolePermissions\": { \"doctor\": [ \"view\" ], \"admin\": [ \"all\" ] },
      \"LabelsClaim\": \"groups\",
      \"GroupLabels\": { \"cardiology\": [ \"cardio\" ], \"admins\": \"*\" } } ] }"
fi

cat > "$work/runtime.json" <<EOF
{
  "Authorization": {
    "WebServiceRootUrl": "http://127.0.0.1:$auth_port/",
    "WebServiceUsername": "devhost",
    "WebServicePassword": "$password",
    "DecisionLog": { "Path": "$work/decisions.log" },
    "Metrics": { "Enabled": true }$redis_option$oidc_option
  }
}
EOF

"$devhost" --plugin "$plugin" --config Samples/config/devhost.json --config "$work/runtime.json" \
  --data Samples/data/store.json --bind 127.0.0.1 --port "$host_port" --port-file "$work/host.port" --stop-with-parent \
  --static "/viewer/=$viewer" --verbose > "$work/devhost.log" 2>&1 &
host_pid=$!
host_port=$(wait_for_port "$host_pid" "$work/host.port" "$work/devhost.log")
base="http://127.0.0.1:$host_port"

extra_bases=()
for n in $(seq 2 "$servers"); do
  extra_port=0
  [ "$requested_host_port" != 0 ] && extra_port=$((requested_host_port + n - 1))
  sed "s|/decisions.log|/decisions$n.log|" "$work/runtime.json" > "$work/runtime$n.json"
  "$devhost" --plugin "$plugin" --config Samples/config/devhost.json --config "$work/runtime$n.json" \
    --data Samples/data/store.json --bind 127.0.0.1 --port "$extra_port" --port-file "$work/host$n.port" \
    --stop-with-parent --static "/viewer/=$viewer" --verbose > "$work/devhost$n.log" 2>&1 &
  extra_pids+=($!)
  extra_bases+=("http://127.0.0.1:$(wait_for_port "${extra_pids[-1]}" "$work/host$n.port" "$work/devhost$n.log")")
done

echo "== the sample web service listens on http://127.0.0.1:$auth_port/, the dev host on $base/"
if [ "$servers" -gt 1 ]; then
  echo "== $((servers - 1)) more dev host(s) on ${extra_bases[*]}, all sharing redis-server on 127.0.0.1:$redis_port"
fi
if [ "$oidc" = 1 ]; then
  echo "== the OpenID Connect provider's issuer is $issuer/"
fi

# ---- the tour
CARDIO_STUDY=2d7e9a41-6c3b8f05-a1e4d729-0f6b3c8e-5d2a9b74   # Echocardiogram, label cardio
CARDIO_UID=1.2.826.0.1.3680043.10.511.1.1
SCRATCH_STUDY=9e4a2c7b-1f5d8e36-0b7c3a9f-2d6e1b84-4c8f5a07  # Cardiac CT, label cardio, deleted below
NEURO_STUDY=3f8b1e6c-5d2a9f47-0c6e3b8d-7a4f1c25-1e9d5a83    # MRI brain, label neuro
STRESS_STUDY=b4e8c2a6-0d7f3b91-6a2e9c5f-4d1b8a37-7c3f6e10   # Stress echo, label cardio
HEAD_STUDY=f1b5a9e3-7c2d6f08-3e9b5a1c-0f6d2e84-6b1a4c97     # Head CT, label neuro
NEURO_UID=1.2.826.0.1.3680043.10.511.2.1
NEURO_SERIES_UID=1.2.826.0.1.3680043.10.511.2.1.1
CARDIO_PATIENT=6f1c2a9e-0b4d7f31-5e8a2c6d-9b0f4e17-3a5c8d21  # CARDIO-001: cardio studies only
MIXED_PATIENT=e7a3d9c1-6f0b4e82-2c5a8f1d-9b3e7c04-5a0f2d96   # MIXED-001: the stress echo and the head CT

CARLA=(-H "token: demo-cardio-token")    # view, label cardio
CECILE=(-H "token: demo-cardio-editor-token")   # view, modify and send, label cardio
NEURO_SERIES=6c1f9a3e-8b5d2e70-4a7c1f9b-0e3d6a52-2f8b4c16   # the series of the MRI brain
ADMIN=(-H "token: demo-admin-token")     # all, labels "*"
SHARE=(-H "token: demo-share-token")     # resource token for the echocardiogram

passed=0
failed=0
step_number=0
body=""

# request EXPECTED_STATUS "what it shows" METHOD PATH [curl options...]
request() {
  local expected=$1 title=$2 method=$3 path=$4
  shift 4
  step_number=$((step_number + 1))
  local shown="curl -X $method"
  local arg
  for arg in "$@"; do
    case "$arg" in
      -H|-d) shown+=" $arg" ;;
      *) shown+=" '$arg'" ;;
    esac
  done
  shown+=" '$base$path'"

  local status
  status=$(curl -s -g --max-time 30 -o "$work/body" -w '%{http_code}' -X "$method" "$@" "$base$path" || true)
  body=$(cat "$work/body" 2>/dev/null || true)

  local decision
  case "$status" in
    2??) decision="served" ;;
    403) decision="refused" ;;
    000) decision="no answer" ;;
    *) decision="answered" ;;
  esac

  printf '\n[%2d] %s\n     %s\n' "$step_number" "$title" "$shown"
  if [ "$status" = "$expected" ]; then
    printf '     -> %s %s (as expected)\n' "$status" "$decision"
    passed=$((passed + 1))
  else
    printf '     -> %s %s, EXPECTED %s\n' "$status" "$decision" "$expected"
    printf '%s\n' "$body" | head -20 | sed 's/^/        /'
    failed=$((failed + 1))
  fi
}

# expect_body contains|lacks TEXT "what it shows"
expect_body() {
  local mode=$1 text=$2 title=$3 found=0
  case "$body" in *"$text"*) found=1 ;; esac
  if { [ "$mode" = contains ] && [ $found = 1 ]; } || { [ "$mode" = lacks ] && [ $found = 0 ]; }; then
    printf '     ok: %s\n' "$title"
    passed=$((passed + 1))
  else
    printf '     WRONG: %s\n' "$title"
    printf '%s\n' "$body" | head -20 | sed 's/^/        /'
    failed=$((failed + 1))
  fi
}

# check_step "what the step shows" "ok text" "wrong text" COMMAND...: a step that no request makes,
# passed when the command succeeds
check_step() {
  local title=$1 ok=$2 wrong=$3
  shift 3
  step_number=$((step_number + 1))
  printf '\n[%2d] %s\n' "$step_number" "$title"
  if "$@"; then
    printf '     ok: %s\n' "$ok"
    passed=$((passed + 1))
  else
    printf '     WRONG: %s\n' "$wrong"
    failed=$((failed + 1))
  fi
}

echo
echo "== tour: each request, and the decision of the plug-in"

request 403 "Anonymous request for a study: refused" GET "/studies/$CARDIO_STUDY"

request 200 "carla (label cardio) reads a cardio study" GET "/studies/$CARDIO_STUDY" "${CARLA[@]}"
request 403 "carla is refused a neuro study" GET "/studies/$NEURO_STUDY" "${CARLA[@]}"
request 403 "carla is refused the bare list of studies" GET "/studies" "${CARLA[@]}"
request 200 "carla lists the series of the cardio study over DICOMweb" \
  GET "/dicom-web/studies/$CARDIO_UID/series" "${CARLA[@]}"

request 200 "carla reads the page of a patient whose studies are all cardio" \
  GET "/patients/$CARDIO_PATIENT" "${CARLA[@]}"
request 403 "carla is refused the page of a patient who also has a neuro study" \
  GET "/patients/$MIXED_PATIENT" "${CARLA[@]}"
request 403 "carla is refused a DICOMweb search that names no study and no patient" \
  GET "/dicom-web/studies" "${CARLA[@]}"
request 403 "...and one narrowed to a patient who also has a neuro study" \
  GET "/dicom-web/studies?PatientID=MIXED-001" "${CARLA[@]}"
request 200 "...but one narrowed to a patient whose studies are all cardio is served" \
  GET "/dicom-web/studies?PatientID=CARDIO-001" "${CARLA[@]}"
request 403 "carla names her study and a neuro study in one search: refused" \
  GET "/dicom-web/studies?StudyInstanceUID=$NEURO_UID&StudyInstanceUID=$CARDIO_UID" "${CARLA[@]}"
request 403 "A DICOMweb path that puts a neuro series under a cardio study is refused, even to admin" \
  GET "/dicom-web/studies/$CARDIO_UID/series/$NEURO_SERIES_UID/metadata" "${ADMIN[@]}"

request 200 "admin (labels \"*\") searches every study over DICOMweb" GET "/dicom-web/studies" "${ADMIN[@]}"
expect_body contains "$NEURO_UID" "the answer holds the MRI brain"
request 200 "admin (labels \"*\") lists every study" GET "/studies" "${ADMIN[@]}"
expect_body contains "$NEURO_STUDY" "the list holds the neuro study"
expect_body contains "$CARDIO_STUDY" "the list holds the cardio study"
request 200 "admin reads the neuro study" GET "/studies/$NEURO_STUDY" "${ADMIN[@]}"
request 200 "admin reads /system" GET "/system" "${ADMIN[@]}"

request 200 "A resource token for the echocardiogram opens it" GET "/studies/$CARDIO_STUDY" "${SHARE[@]}"
request 403 "The same token does not open another cardio study" GET "/studies/$STRESS_STUDY" "${SHARE[@]}"
request 200 "The token also works as a GET argument, over DICOMweb" \
  GET "/dicom-web/studies/$CARDIO_UID/metadata?token=demo-share-token"

request 200 "carla searches every study: the plug-in restricts the search to her labels" \
  POST "/tools/find" "${CARLA[@]}" -d '{"Level": "Study", "Query": {}}'
expect_body contains "$CARDIO_STUDY" "the answer holds the echocardiogram"
expect_body contains "$STRESS_STUDY" "the answer holds the stress echo"
expect_body lacks "$NEURO_STUDY" "the answer lacks the MRI brain (neuro)"
expect_body lacks "$HEAD_STUDY" "the answer lacks the head CT (neuro)"
request 403 "carla may not search at patient level" \
  POST "/tools/find" "${CARLA[@]}" -d '{"Level": "Patient", "Query": {}}'
request 200 "admin's search is not restricted" \
  POST "/tools/find" "${ADMIN[@]}" -d '{"Level": "Study", "Query": {}}'
expect_body contains "$NEURO_STUDY" "the answer holds the MRI brain"
request 200 "carla lists the labels she may see" GET "/tools/labels" "${CARLA[@]}"
expect_body lacks "neuro" "the label neuro is not shown"
request 200 "carla reads her profile" GET "/auth/user/profile" "${CARLA[@]}"
expect_body contains '"carla"' "the profile names carla"

request 403 "cecile (modify, label cardio) may not merge a neuro series into her cardio study" \
  POST "/studies/$CARDIO_STUDY/merge" "${CECILE[@]}" -d "{\"Resources\": [\"$NEURO_SERIES\"]}"
request 403 "...nor send a study to a modality, even with a doubled slash in the path" \
  POST "/modalities/pacs//store" "${CECILE[@]}" -d "\"$NEURO_STUDY\""

request 200 "carla creates a viewer link for the stress echo" \
  PUT "/auth/tokens/viewer-instant-link" "${CARLA[@]}" \
  -d "{\"Resources\": [{\"Level\": \"study\", \"VantiroId\": \"$STRESS_STUDY\"}], \"ValidityDuration\": 600}"
created=$(printf '%s' "$body" | tr -d '\n' | sed -n 's/.*"Token" *: *"\([0-9a-f]*\)".*/\1/p')
if [ -n "$created" ]; then
  printf '     created token: %s\n' "$created"
fi
request 403 "carla may not create a link for a neuro study" \
  PUT "/auth/tokens/viewer-instant-link" "${CARLA[@]}" \
  -d "{\"Resources\": [{\"Level\": \"study\", \"VantiroId\": \"$NEURO_STUDY\"}], \"ValidityDuration\": 600}"
expect_body contains "$NEURO_STUDY" "the refusal names the study"
request 403 "...nor for one named by its DICOM UID" \
  PUT "/auth/tokens/viewer-instant-link" "${CARLA[@]}" \
  -d "{\"Resources\": [{\"Level\": \"study\", \"DicomUid\": \"$NEURO_UID\"}]}"
request 200 "The created token opens the stress echo (GET argument)" GET "/studies/$STRESS_STUDY?token=$created"
request 403 "...and nothing else" GET "/studies/$HEAD_STUDY?token=$created"
request 200 "The created token decodes" \
  POST "/auth/tokens/decode" -d "{\"TokenKey\": \"token\", \"TokenValue\": \"$created\"}"
expect_body contains "viewer-instant-link" "the token type is viewer-instant-link"

request 200 "admin reads the role settings kept by the web service" GET "/auth/settings/roles" "${ADMIN[@]}"
request 403 "carla may not read them" GET "/auth/settings/roles" "${CARLA[@]}"

request 200 "carla reads a cardio study that is about to be deleted" GET "/studies/$SCRATCH_STUDY" "${CARLA[@]}"
request 200 "admin deletes it" DELETE "/studies/$SCRATCH_STUDY" "${ADMIN[@]}"
check_step "The host told the plug-in, which dropped the study from its cache" \
  "the dev host log shows \"Invalidating Study resource with ID: $SCRATCH_STUDY\"" \
  "no invalidation line in the dev host log" \
  grep -q "Invalidating Study resource with ID: $SCRATCH_STUDY" "$work/devhost.log"
request 403 "carla asks for it again: the plug-in no longer knows it and refuses" \
  GET "/studies/$SCRATCH_STUDY" "${CARLA[@]}"

# ---- the audit trail and the monitoring routes
request 200 "admin reads the metrics (Prometheus text format)" GET "/auth/metrics" "${ADMIN[@]}"
expect_body contains 'vantiro_authorization_decisions_total{outcome="refused",reason="labels"}' \
  "the metrics count the refusals that the labels decided"
printf '%s\n' "$body" | grep -E '^vantiro_authorization_(decisions_total\{outcome="(granted|refused)",reason="(labels|resource_tokens)"\}|web_service_exchanges_total\{kind="user_profile",outcome="success"\}|cache_hits_total)' \
  | sed 's/^/        /'
request 403 "carla may not read them" GET "/auth/metrics" "${CARLA[@]}"
request 200 "admin asks whether the web service answered recently" GET "/auth/health" "${ADMIN[@]}"
expect_body contains '"up"' "the web service is up"

step_number=$((step_number + 1))
printf '\n[%2d] The decision log: one JSON line per decision and per token or search route call\n' "$step_number"
for i in $(seq 1 600); do
  grep -q '"uri":"/auth/health"' "$work/decisions.log" 2>/dev/null && break
  sleep 0.05
done
neuro_line=$(grep -F "\"uri\":\"/studies/$NEURO_STUDY\"" "$work/decisions.log" | grep -F '"user":"carla"' | head -1 || true)
if [ -n "$neuro_line" ] && ! grep -q -e "$password" -e "demo-cardio-token" "$work/decisions.log"; then
  printf '     ok: %s lines in %s; carla'"'"'s refused neuro study, with neither token nor password in the file:\n' \
    "$(wc -l < "$work/decisions.log")" "$work/decisions.log"
  printf '%s\n' "$neuro_line" | fold -w 110 | sed 's/^/        /'
  passed=$((passed + 1))
else
  printf '     WRONG: the decision log lacks carla'"'"'s refusal, or holds a secret\n'
  failed=$((failed + 1))
fi

# ---- the one-page viewer: its page, and the worklist it asks for
search_root=$(sed -n 's|^ *"DicomWebSearchRoot" *: *"\([^"]*\)".*|\1|p' Samples/config/devhost.json | head -1)
echo
echo "== the one-page viewer ($base/viewer/): a worklist, and a study's first image"
request 200 "The viewer's page loads without a token (an unchecked folder)" GET "/viewer/"
expect_body contains '<script src="viewer.js">' "the page loads its script"
request 200 "...and so does its script, dicomweb-client bundled in" GET "/viewer/viewer.js"
request 200 "carla's worklist, as the viewer asks the search root for it" \
  GET "${search_root}studies?limit=50&offset=0" "${CARLA[@]}"
expect_body contains "$CARDIO_UID" "it holds the echocardiogram"
expect_body lacks "$NEURO_UID" "it lacks the MRI brain (neuro)"
request 200 "nora's worklist" GET "${search_root}studies?limit=50&offset=0" -H "token: demo-neuro-token"
expect_body contains "$NEURO_UID" "it holds the MRI brain"
expect_body lacks "$CARDIO_UID" "it lacks the echocardiogram (cardio)"
request 200 "admin's worklist" GET "${search_root}studies?limit=50&offset=0" "${ADMIN[@]}"
expect_body contains "$NEURO_UID" "it holds the MRI brain"
expect_body contains "$CARDIO_UID" "it holds the echocardiogram"
request 200 "carla's viewer opens the echocardiogram (its metadata, from the retrieval root)" \
  GET "/dicom-web/studies/$CARDIO_UID/metadata" "${CARLA[@]}"
request 403 "...but not the MRI brain, whose address she types by hand" \
  GET "/dicom-web/studies/$NEURO_UID/metadata" "${CARLA[@]}"

# ---- label changes: seen by the next request
request 200 "carla reads the stress echo (label cardio)" GET "/studies/$STRESS_STUDY" "${CARLA[@]}"
request 200 "admin removes its label cardio" DELETE "/studies/$STRESS_STUDY/labels/cardio" "${ADMIN[@]}"
request 403 "carla is refused it at once, not once her cached labels expire" GET "/studies/$STRESS_STUDY" "${CARLA[@]}"
request 200 "admin puts the label back" PUT "/studies/$STRESS_STUDY/labels/cardio" "${ADMIN[@]}" -d ""
request 200 "carla reads it again at once" GET "/studies/$STRESS_STUDY" "${CARLA[@]}"

# ---- several servers behind one Redis
if [ "$servers" -gt 1 ]; then
  echo
  echo "== several servers: what one dev host learnt, the other knows"
  first_base=$base
  base=${extra_bases[0]}
  # as server 2 logged them before it answered (the web service logs each answer after sending it)
  profiles_asked() {
    grep -c "after POST request on: http://127.0.0.1:$auth_port/user/get-profile\$" "$work/devhost2.log" || true
  }

  asked=$(profiles_asked)
  request 200 "carla reads the cardio study on server 2" GET "/studies/$CARDIO_STUDY" "${CARLA[@]}"
  check_step "Server 2 took carla's profile from Redis, where server 1 had put it" \
    "the web service was not asked again" "the web service was asked again" \
    [ "$(profiles_asked)" = "$asked" ]

  for i in $(seq 1 600); do
    grep -q "Invalidating Study resource with ID: $SCRATCH_STUDY" "$work/devhost2.log" && break
    sleep 0.05
  done
  check_step "Server 1 deleted the Cardiac CT: server 2 dropped it from its cache too" \
    "the log of server 2 shows \"Invalidating Study resource with ID: $SCRATCH_STUDY\"" \
    "no invalidation line in the log of server 2" \
    grep -q "Invalidating Study resource with ID: $SCRATCH_STUDY" "$work/devhost2.log"

  curl -s --max-time 10 -o /dev/null -u "devhost:$password" -H "Content-Type: application/json" \
    -d '{"token-value": "demo-cardio-token"}' "http://127.0.0.1:$auth_port/tokens/revoke"
  request 200 "The web service revokes carla's token; server 2 still has her profile" \
    GET "/studies/$CARDIO_STUDY" "${CARLA[@]}"
  base=$first_base
  request 200 "admin drops carla's cached answers on every server, through server 1" \
    DELETE "/auth/tokens/cache" "${ADMIN[@]}" -d '{"TokenValue": "demo-cardio-token"}'
  base=${extra_bases[0]}
  for i in $(seq 1 600); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' -H 'token: demo-cardio-token' "$base/studies/$CARDIO_STUDY")" = 403 ] && break
    sleep 0.05
  done
  request 403 "carla is refused on server 2 at once" GET "/studies/$CARDIO_STUDY" "${CARLA[@]}"
  base=$first_base
fi

# ---- the identity provider's users: tokens got as a viewer gets them, verified by the plug-in itself
# sign_in USER: the access token of USER, by the authorization code flow with PKCE through the
# provider's own endpoints (its development login form takes any password)
sign_in() {
  local user=$1 jar="$work/oidc-cookies-$1" redirect=http://127.0.0.1/callback verifier challenge next code
  verifier=$(head -c 32 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=\n')
  challenge=$(printf '%s' "$verifier" | openssl dgst -sha256 -binary | base64 | tr '+/' '-_' | tr -d '=\n')
  follow() { curl -s --max-time 10 -o /dev/null -w '%{redirect_url}' -b "$jar" -c "$jar" "$@"; }
  next=$(follow "$issuer/auth?client_id=viewer&response_type=code&scope=openid%20profile&resource=urn%3Avantiro&redirect_uri=$redirect&state=demo&code_challenge=$challenge&code_challenge_method=S256")
  next=$(follow -d prompt=login -d "login=$user" -d password=demo "$next")
  for i in $(seq 1 5); do
    [ "${next#"$redirect"}" != "$next" ] && break
    case "$next" in
      */interaction/*) next=$(follow -d prompt=consent "$next") ;;
      ?*) next=$(follow "$next") ;;
      *) break ;;
    esac
  done
  code=$(printf '%s' "$next" | sed -n 's/.*[?&]code=\([^&]*\).*/\1/p')
  curl -s --max-time 10 -d grant_type=authorization_code -d "code=$code" -d "redirect_uri=$redirect" \
    -d client_id=viewer -d "code_verifier=$verifier" -d resource=urn:vantiro "$issuer/token" |
    sed -n 's/.*"access_token":"\([^"]*\)".*/\1/p'
}

if [ "$oidc" = 1 ]; then
  echo
  echo "== the identity provider: alice (group cardiology) and bob (group admins) sign in as a viewer would"
  alice_token=$(sign_in alice)
  bob_token=$(sign_in bob)
  check_step "alice and bob got their access tokens (authorization code with PKCE)" \
    "two signed JWTs for the audience \"vantiro\"" "no access token from the provider" \
    [ -n "$alice_token" ] && [ -n "$bob_token" ]
  ALICE=(-H "Authorization: Bearer $alice_token")
  BOB=(-H "Authorization: Bearer $bob_token")
  request 200 "alice (role doctor, label cardio from her group) reads a cardio study" \
    GET "/studies/$CARDIO_STUDY" "${ALICE[@]}"
  request 403 "alice is refused a neuro study" GET "/studies/$NEURO_STUDY" "${ALICE[@]}"
  request 403 "alice is refused the bare list of studies" GET "/studies" "${ALICE[@]}"
  request 200 "bob (role admin, group admins: every label) reads the neuro study" \
    GET "/studies/$NEURO_STUDY" "${BOB[@]}"
  request 200 "bob lists every study" GET "/studies" "${BOB[@]}"
  forged="${alice_token%.*}.$(printf '%s' "${bob_token##*.}")"
  request 403 "alice's claims under bob's signature: refused" GET "/studies/$CARDIO_STUDY" -H "Authorization: Bearer $forged"
  check_step "The plug-in named the failed check, never the token" \
    "the dev host log says \"fails the check: signature\" and holds no token" \
    "no such line, or a token in the log" \
    bash -c 'grep -q "fails the check: signature" "$1" && ! grep -qF "$2" "$1"' _ "$work/devhost.log" "${alice_token#*.}"
fi

echo
echo "== tour done: $passed passed, $failed failed"

if [ "$check" = 1 ]; then
  if [ "$failed" != 0 ]; then
    echo "--- dev host log"; cat "$work/devhost.log"
    echo "--- web service log"; cat "$work/auth.log"
    [ -n "$oidc_pid" ] && { echo "--- identity provider log"; cat "$work/oidc.log"; }
    exit 1
  fi
  exit 0
fi

cat <<EOF

== keep going: both servers stay up until Ctrl-C
Dev host: $base/ ${extra_bases[*]}     Web service: http://127.0.0.1:$auth_port/ (basic authentication)
Viewer: $base/viewer/ (sign in with one of the tokens below)
Logs: $work/devhost.log and $work/auth.log, decision log $work/decisions.log (removed on exit)
Metrics: curl -H 'token: demo-admin-token' $base/auth/metrics   Health: $base/auth/health
Tokens (header "token", header "Authorization: Bearer ...", or GET argument "token"):
  demo-cardio-token  carla: view, label cardio
  demo-cardio-editor-token  cecile: view, modify and send, label cardio
  demo-neuro-token   nora: view and download, label neuro
  demo-admin-token   admin: all permissions, every label
  demo-share-token   resource token: GET on the echocardiogram ($CARDIO_UID)
Try:
  curl -H 'token: demo-neuro-token' $base/studies/$NEURO_STUDY
  curl -H 'token: demo-neuro-token' -X POST $base/tools/find -d '{"Level": "Study", "Query": {}}'
  curl '$base/dicom-web/studies?PatientID=NEURO-001&token=demo-admin-token'
  curl -H 'token: demo-share-token' '$base/tools/create-archive?resources=$CARDIO_STUDY'
New lines of the dev host's log follow (requests and the plug-in's lines):
EOF
tail -n 0 --pid=$$ -f "$work/devhost.log" &
tail_pid=$!
while kill -0 "$host_pid" 2>/dev/null && kill -0 "$auth_pid" 2>/dev/null; do
  sleep 1
done
echo "demo.sh: a server stopped" >&2
exit 1
