#!/usr/bin/env bash
# The web service killed, then slowed, while clients keep asking: what the dev
# host's log and metrics say. The plug-in talks to the sample web service
# through slow_web_service.py (on a reserved port, so that it comes back where
# it was), which stands for the web service: stopped, it is a killed service;
# with a delay, a slowed one.
# Usage: EndToEndWebServiceFaults.sh DEVHOST SAMPLE_AUTH PLUGIN SOURCE_DIR PYTHON3
set -uo pipefail

source "$(dirname "$0")/../Support/end-to-end-lib.sh"
source "$(dirname "$0")/../../scripts/lib/reserved-port.sh"
e2e_arguments "$@"
python3=${5:-python3}
slow_service="$(dirname "$0")/slow_web_service.py"
CLIENTS=4
TIMEOUT=2     # "WebServiceTimeout"
WINDOW=3      # "WebServiceFailFastDuration"

e2e_begin vantiro-service-faults

start_sample_auth "$auth_service" "$data/auth-service.json" || exit 1

: > "$work/delay"
slow_port=""
start_slow_service() {  # [PORT]: on a newly reserved port, or again on the one given
  local attempt port
  for attempt in $(seq 1 20); do
    if [ -n "${1:-}" ]; then
      port=$1
    else
      reserve_port || return 1
      port=$reserved_port
    fi
    rm -f "$work/slow.port"
    "$python3" "$slow_service" --port "$port" --port-file "$work/slow.port" --upstream "$auth_port" \
      --delay-file "$work/delay" --stop-with-parent >> "$work/slow.log" 2>&1 &
    slow_pid=$!
    e2e_track "$slow_pid"
    if wait_for_port "$slow_pid" "$work/slow.port" "$work/slow.log" > /dev/null 2>&1; then
      slow_port=$port
      return 0
    fi
    e2e_stop "$slow_pid"
    [ -n "${1:-}" ] && sleep 0.2
  done
  cat "$work/slow.log" >&2
  return 1
}
start_slow_service || { echo "FAILED: the slow web service does not start"; exit 1; }

cat > "$work/runtime.json" <<JSON
{ "Authorization": { "WebServiceRootUrl": "http://127.0.0.1:$slow_port/",
                     "WebServiceUsername": "devhost", "WebServicePassword": "$password",
                     "WebServiceTimeout": $TIMEOUT, "WebServiceFailFastDuration": $WINDOW,
                     "Metrics": { "Enabled": true } } }
JSON
start_server devhost "$devhost" --plugin "$plugin" --config "$config" --config "$work/runtime.json" \
  --data "$data/store.json" --verbose || exit 1
host_pid=$started_pid
base="http://127.0.0.1:$started_port"
log="$work/devhost.log"
origin="http://127.0.0.1:$slow_port"

CARDIO_STUDY=2d7e9a41-6c3b8f05-a1e4d729-0f6b3c8e-5d2a9b74

mark() { wc -l < "$log"; }
lines_since() {  # MARK TEXT: the lines of the dev host's log after MARK that hold TEXT
  tail -n +"$(($1 + 1))" "$log" | grep -cF -- "$2"
}
exact_lines_since() {  # MARK LINE: the lines after MARK that are LINE
  tail -n +"$(($1 + 1))" "$log" | grep -cxF -- "$2"
}

decoded() {  # the decoding route, which asks the web service each time
  [ "$(curl -s --max-time 10 -o /dev/null -w '%{http_code}' -X POST \
        -d '{"TokenKey": "token", "TokenValue": "demo-share-token"}' "$base/auth/tokens/decode")" = 200 ]
}

metrics() {  # the metrics text, read with the admin's token
  curl -s --max-time 10 -H "token: demo-admin-token" "$base/auth/metrics"
}

load() {  # SECONDS TAG: CLIENTS clients, each request with a token of its own (so each asks the service)
  local seconds=$1 tag=$2 c
  local until=$(($(date +%s%N) + seconds * 1000000000))
  for c in $(seq 1 $CLIENTS); do
    (
      local i=0
      while [ "$(date +%s%N)" -lt "$until" ]; do
        i=$((i + 1))
        curl -s --max-time 10 -o /dev/null -w '%{http_code}\n' -H "token: $tag-$c-$i" "$base/studies/$CARDIO_STUDY"
      done
    ) > "$work/load-$tag-$c" &
  done
  wait
  cat "$work"/load-"$tag"-* | wc -l
}

check "the web service answers through the slow one" until_true 30 decoded
check "the metrics answer (the admin's profile is cached)" bash -c '[ -n "$1" ]' _ "$(metrics | grep -F web_service)"

# ---- the web service is killed while the clients go on
before_kill=$(mark)
e2e_stop "$slow_pid"
requests=$(load 7 killed)
echo "   $requests requests while the web service was down"
check "the clients made requests while it was down" [ "$requests" -ge 20 ]
check "the restart of the web service on the same port" start_slow_service "$slow_port"
check "...after which the decoding is answered again" until_true 30 decoded

check "one WARNING when the fail-fast started" \
  [ "$(lines_since "$before_kill" "$origin does not answer")" = 1 ]
check "one INFO when it ended" [ "$(lines_since "$before_kill" "$origin answers again")" = 1 ]
windows=$(lines_since "$before_kill" "$origin still fails fast: ")
echo "   $windows lines of refused exchanges"
check "one line per window of $WINDOW s with the exchanges refused (not one per request)" \
  bash -c '[ "$1" -ge 1 ] && [ "$1" -le 10 ]' _ "$windows"
refused_in_lines=$(tail -n +"$((before_kill + 1))" "$log" | grep -F "$origin still fails fast: " |
  sed 's/.*still fails fast: \([0-9]*\) exchange.*/\1/' | awk '{ s += $1 } END { print s + 0 }')
not_sent=$(metrics | grep '^vantiro_authorization_web_service_exchanges_total{.*outcome="not_sent"}' |
  awk '{ s += $2 } END { print s + 0 }')
echo "   $refused_in_lines exchanges refused in the lines, $not_sent not sent in the metrics"
check "...which together count every exchange refused, as the metrics do" \
  bash -c '[ "$1" -ge "$2" ] && [ "$1" = "$3" ]' _ "$refused_in_lines" "$requests" "$not_sent"
asked=$(lines_since "$before_kill" "libCURL error:")
plain_errors=$(exact_lines_since "$before_kill" "plugin ERROR: Error in the network protocol")
echo "   $asked exchanges asked and failed, $plain_errors ERROR lines of decisions"
check "a decision logs an ERROR only when the web service was asked and failed" \
  bash -c '[ "$2" -le "$1" ] && [ "$1" -lt 20 ]' _ "$asked" "$plain_errors"

# ---- the web service is slowed past the timeout, then answers normally again
echo "2.5" > "$work/delay"   # past the timeout: every exchange sent times out
before_slow=$(mark)
requests=$(load 6 slowed)
echo "   $requests requests while the web service was slow"
check "the slowed web service started the fail-fast" \
  bash -c '[ "$1" -ge 1 ]' _ "$(lines_since "$before_slow" "$origin does not answer")"

: > "$work/delay"
recovered=$(mark)
removed_at=$(date +%s%N)
load 6 recovered > "$work/recovered-count" &
load_pid=$!
check "once the delay is removed, the decoding is answered again" until_true 30 decoded
echo "   answered again $(( ($(date +%s%N) - removed_at) / 1000000 )) ms after the delay was removed" \
  "(fail-fast window $WINDOW s, timeout $TIMEOUT s)"
wait "$load_pid"
check "the exchanges still under way on slow answers do not start the fail-fast again" \
  [ "$(lines_since "$recovered" "$origin does not answer")" = 0 ]
check "...the fail-fast ends at most once" \
  bash -c '[ "$1" -le 1 ]' _ "$(lines_since "$recovered" "$origin answers again")"
check "the dev host is still up" kill -0 "$host_pid"

e2e_summary || { echo "--- dev host log (fail-fast lines)"; grep -F "$origin" "$log"; exit 1; }
