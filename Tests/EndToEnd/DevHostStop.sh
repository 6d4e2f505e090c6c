#!/usr/bin/env bash
# A dev host stopped by SIGTERM finalises the plug-in before it exits: it says
# "stopped", and every decision of the requests it served is in the decision
# log. Usage: DevHostStop.sh DEVHOST SAMPLE_AUTH PLUGIN SOURCE_DIR
set -uo pipefail
source "$(dirname "$0")/../Support/end-to-end-lib.sh"
e2e_arguments "$@"
e2e_begin devhost-stop

start_sample_auth "$auth_service" "$data/auth-service.json" || exit 1
write_runtime_config "\"DecisionLog\": {\"Path\": \"$work/decisions.log\"}"
start_server devhost "$devhost" --plugin "$plugin" --config "$config" --config "$work/runtime.json" \
  --data "$data/store.json" --verbose || exit 1
devhost_pid=$started_pid

requests=200
for i in $(seq 1 "$requests"); do
  curl -s -o /dev/null "http://127.0.0.1:$started_port/patients?i=$i"
done
kill -TERM "$devhost_pid"
wait "$devhost_pid"
status=$?

check "the dev host exits 0 on SIGTERM" test "$status" -eq 0
check "it says it stopped" grep -q "vantiro-devhost: stopped" "$work/devhost.log"
check "every request has its decision-log line" test "$(grep -c '"kind":"filter"' "$work/decisions.log")" -eq "$requests"
e2e_summary
