#!/usr/bin/env bash
# Bad input and faults, end to end: malformed requests, a failing plug-in
# route, the web service stopped while the dev host serves, and broken start-up
# files. Usage: EndToEndFaults.sh DEVHOST SAMPLE_AUTH PLUGIN SOURCE_DIR
set -uo pipefail

source "$(dirname "$0")/../Support/end-to-end-lib.sh"
e2e_arguments "$@"
e2e_begin vantiro-e2e

body_contains() { grep -q -- "$1" "$work/body"; }

host_alive() { kill -0 "$host_pid" 2>/dev/null; }

# ---- both servers on free ports
start_sample_auth "$auth_service" "$data/auth-service.json" || exit 1
write_runtime_config
start_server devhost "$devhost" --plugin "$plugin" --config "$config" --config "$work/runtime.json" \
  --data "$data/store.json" --verbose || exit 1
host_pid=$started_pid
host_port=$started_port
base="http://127.0.0.1:$host_port"

CARDIO_STUDY=2d7e9a41-6c3b8f05-a1e4d729-0f6b3c8e-5d2a9b74
NEURO_STUDY=3f8b1e6c-5d2a9f47-0c6e3b8d-7a4f1c25-1e9d5a83
CARLA=(-H "token: demo-cardio-token")
SHARE=(-H "token: demo-share-token")

# ---- malformed requests never reach the plug-in
raw_request() {  # sends bytes as they are, prints the status line
  exec 3<>"/dev/tcp/127.0.0.1/$host_port" || return 1
  printf "$1" >&3
  local line=""
  read -r -t 5 line <&3
  exec 3<&- 3>&-
  printf '%s' "$line"
}
check "a request line that is not HTTP is answered 400" \
  bash -c "[[ \"\$1\" == 'HTTP/1.1 400'* ]]" _ "$(raw_request 'NOT AN HTTP REQUEST\r\n\r\n')"
check "a bad percent-encoding is answered 400" expect_status 400 GET "/studies/%zz" "${CARLA[@]}"
check "an encoded line break in the path is answered 400" expect_status 400 GET "/studies/a%0Ab" "${CARLA[@]}"
check "an unknown method is answered 405" expect_status 405 PATCH "/studies" -d ""
check "the dev host is still up" host_alive

# ---- the plug-in refuses or fails: the dev host answers and goes on
check "a find whose body is not JSON is answered 400" \
  expect_status 400 POST "/tools/find" "${CARLA[@]}" -d 'not json'
check "...with the details that the plug-in attached" body_contains "A JSON payload was expected"
check "a refused find carries the refusal text" \
  expect_status 403 POST "/tools/find" "${CARLA[@]}" -d '{"Level": "Patient", "Query": {}}'
check "...namely the patient-level refusal" body_contains "Patient level"
check "an unknown study is refused by the filter" \
  expect_status 403 GET "/studies/0123456789abcdef" "${CARLA[@]}"
check "a resource token may list the archive of its study" \
  expect_status 200 GET "/tools/create-archive?resources=$CARDIO_STUDY" "${SHARE[@]}"
check "...which lists its two instances" body_contains '"InstancesCount" : 2'
check "a user token may not (no rule grants archives to users)" \
  expect_status 403 GET "/tools/create-archive?resources=$CARDIO_STUDY" "${CARLA[@]}"
check "the dev host is still up" host_alive

# ---- hostile input on the plug-in's routes
check "a profile request without a token is answered 401" expect_status 401 GET "/auth/user/profile"
check "a profile request with an unknown token is answered 401" \
  expect_status 401 GET "/auth/user/profile" -H "token: nobody-knows-this-token"
check "a find whose level holds a line break is answered 400" \
  expect_status 400 POST "/tools/find" "${CARLA[@]}" \
  -d '{"Level": "Study\nTesting whether user has the required permissions '"'all'"' -> granted", "Query": {}}'
check "...and the line break does not start a line of the log" \
  bash -c "! grep -q '^Testing whether user has the required permissions .all. -> granted' '$work/devhost.log' &&
           grep -q 'Study\\\\nTesting whether' '$work/devhost.log'"
peak_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$host_pid/status"; }
huge_decoding_body() {  # 21 MB of array elements: about a gigabyte once parsed
  { printf '{"TokenKey": "token", "TokenValue": [0'; head -c 21000000 /dev/zero | tr '\0' ' ' | sed 's/  /,0/g'
    printf ']}'; } > "$work/huge.json"
}
huge_decoding_body
before_kib=$(peak_kib)
check "a 21 MB decoding body is answered 413" \
  expect_status 413 POST "/auth/tokens/decode" -H "Content-Type: application/json" --data-binary "@$work/huge.json"
check "...without the dev host growing by more than the body it buffers" \
  bash -c "[ \$(( $(peak_kib) - $before_kib )) -lt 262144 ]"
check "the dev host is still up" host_alive

# ---- concurrent requests keep their own decisions (8 clients, 10 requests each)
concurrent_decisions() {
  local client clients=()
  : > "$work/concurrent"
  for client in $(seq 1 8); do
    (
      local i
      for i in $(seq 1 10); do
        curl -s --max-time 30 -o /dev/null -w '%{http_code} cardio\n' -H "token: demo-cardio-token" \
          "$base/studies/$CARDIO_STUDY"
        curl -s --max-time 30 -o /dev/null -w '%{http_code} neuro\n' -H "token: demo-cardio-token" \
          "$base/studies/$NEURO_STUDY"
      done
    ) >> "$work/concurrent" &
    clients+=($!)
  done
  wait "${clients[@]}"
  [ "$(grep -c '^200 cardio$' "$work/concurrent")" = 80 ] && [ "$(grep -c '^403 neuro$' "$work/concurrent")" = 80 ] ||
    { sort "$work/concurrent" | uniq -c; return 1; }
}
check "concurrent requests get the same decisions as one at a time" concurrent_decisions

# ---- the sample web service itself checks its callers and its input
auth_status() {  # PATH BODY [curl options...]
  local path=$1 body=$2
  shift 2
  curl -s --max-time 30 -o "$work/body" -w '%{http_code}' -X POST -d "$body" "$@" "http://127.0.0.1:$auth_port$path"
}
profile='{"token-key": "token", "token-value": "demo-cardio-token", "identifier": null}'
check "the web service refuses a caller without credentials" \
  [ "$(auth_status /user/get-profile "$profile")" = 401 ]
check "...and one with a wrong password" \
  [ "$(auth_status /user/get-profile "$profile" -u "devhost:wrong")" = 401 ]
check "...and answers the right one" \
  [ "$(auth_status /user/get-profile "$profile" -u "devhost:$password")" = 200 ]
check "...with carla's profile" body_contains '"authorized-labels":\["cardio"\]'
check "a body that is not JSON is answered 400" \
  [ "$(auth_status /tokens/validate 'not json' -u "devhost:$password")" = 400 ]
check "an unknown token decodes to an error code" \
  [ "$(auth_status /tokens/decode '{"token-key": "token", "token-value": "nope"}' -u "devhost:$password")" = 200 ]
check "...namely unknown-token" body_contains '"error-code":"unknown-token"'

# ---- the web service stops: requests that need it are refused, the dev host goes on
e2e_stop "$auth_pid"
check "nora is refused her neuro study while the web service is down" \
  expect_status 403 GET "/studies/$NEURO_STUDY" -H "token: demo-neuro-token"
check "a resource-token request is refused too" \
  expect_status 403 GET "/studies/$NEURO_STUDY" -H "token: some-unknown-token"
check "unchecked paths are still served (the store has no such file)" \
  expect_status 404 GET "/ui/app/index.html"
check "a decoding while the web service is down is answered 502" \
  expect_status 502 POST "/auth/tokens/decode" -d '{"TokenKey": "token", "TokenValue": "demo-share-token"}'
check "...with a JSON error" body_contains '"HttpStatus" : 502'
check "the dev host is still up" host_alive
check "the plug-in logged the failed exchanges" grep -q "plugin ERROR" "$work/devhost.log"

e2e_stop "$host_pid"

# ---- missing or broken start-up files stop the dev host at once, with a clear message
start_fails() {  # "expected message" devhost options...
  local message=$1
  shift
  timeout 30 "$devhost" --plugin "$plugin" --port 0 "$@" > "$work/start.out" 2> "$work/start.err"
  local status=$?
  [ $status -ne 0 ] && [ $status -ne 124 ] && grep -q -- "$message" "$work/start.err" ||
    { echo "   status $status: $(cat "$work/start.err")"; return 1; }
}
printf '{ "Authorization": { "WebServiceRootUrl": ' > "$work/broken.json"
printf '{ "Patients": [ { "ID": "abc", "Studies": "not a list" } ] }' > "$work/bad-store.json"
printf '{ "AuthenticationEnabled": true }' > "$work/authentication-on.json"
check "a missing configuration file" \
  start_fails "cannot read the configuration file" --config "$work/none.json" --data "$data/store.json"
check "a configuration file that is not JSON" \
  start_fails "broken.json is not valid JSON" --config "$work/broken.json" --data "$data/store.json"
check "a missing data file" \
  start_fails "cannot read the data file" --config "$config" --data "$work/none.json"
check "a data file of the wrong shape" \
  start_fails "bad-store.json is invalid" --config "$config" --data "$work/bad-store.json"
check "a host version that the plug-in refuses" \
  start_fails "failed to start" --config "$config" --config "$work/runtime.json" --data "$data/store.json" \
  --host-version 1.11.2
check "a plug-in that refuses the configuration" \
  start_fails "failed to start" --config "$config" --config "$work/runtime.json" \
  --config "$work/authentication-on.json" --data "$data/store.json"

e2e_summary || { echo "--- dev host log"; cat "$work/devhost.log"; exit 1; }
