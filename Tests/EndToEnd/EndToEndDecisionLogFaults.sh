#!/usr/bin/env bash
# The decision log on a small file system that fills up while the dev host
# serves, is freed, and the dev host started again on the same file: what the
# dev host's log and metrics say, and every line of the file parsed and checked
# against docs/schemas/decision-log.line.schema.json. The file system is a
# tmpfs in a mount namespace of the script's own (as root, or as a user through
# a user namespace); the test is skipped (status 77) when neither can be made.
# Usage: EndToEndDecisionLogFaults.sh DEVHOST SAMPLE_AUTH PLUGIN SOURCE_DIR PYTHON3
set -uo pipefail

if [ -z "${VANTIRO_E2E_MOUNT_NAMESPACE:-}" ]; then
  for how in "-m" "-r -m"; do
    # shellcheck disable=SC2086
    if unshare $how --propagation private true 2> /dev/null; then
      # shellcheck disable=SC2086
      VANTIRO_E2E_MOUNT_NAMESPACE=1 exec unshare $how --propagation private bash "$0" "$@"
    fi
  done
  echo "SKIPPED: no mount namespace can be made here (neither as root nor through a user namespace)"
  exit 77
fi

source "$(dirname "$0")/../Support/end-to-end-lib.sh"
e2e_arguments "$@"
python3=${5:-python3}
schema="$source_dir/docs/schemas/decision-log.line.schema.json"
e2e_begin vantiro-log-faults

small="$work/small"
mkdir "$small"
mount -t tmpfs -o size=256k tmpfs "$small" ||
  { echo "SKIPPED: a tmpfs cannot be mounted in this namespace"; exit 77; }
trap 'umount -l "$small" 2> /dev/null; e2e_cleanup' EXIT
decisions="$small/decisions.log"

start_sample_auth "$auth_service" "$data/auth-service.json" || exit 1
write_runtime_config '"DecisionLog": { "Path": "'"$decisions"'", "LogMonitoring": true }, "Metrics": { "Enabled": true }'

start_host() {  # LOG
  start_server "$1" "$devhost" --plugin "$plugin" --config "$config" --config "$work/runtime.json" \
    --data "$data/store.json" --verbose || return 1
  host_pid=$started_pid
  base="http://127.0.0.1:$started_port"
  log="$work/$1.log"
}

CARDIO_STUDY=2d7e9a41-6c3b8f05-a1e4d729-0f6b3c8e-5d2a9b74
sent=0   # requests that the filter decided: one line each
requests() {  # COUNT
  local i
  for i in $(seq 1 "$1"); do
    curl -s --max-time 10 -o /dev/null -H "token: demo-cardio-token" "$base/studies/$CARDIO_STUDY"
  done
  sent=$((sent + $1))
}
metric() {  # NAME{LABELS}: sets value (the metrics request is a decision too, logged with "LogMonitoring")
  value=$(curl -s --max-time 10 -H "token: demo-admin-token" "$base/auth/metrics" |
    awk -v name="vantiro_authorization_$1" '$1 == name { print $2 }')
  sent=$((sent + 1))
}
count() {  # TEXT: lines of the dev host's log that hold it
  grep -cF -- "$1" "$log"
}
told_for_every_request() {  # the file holds a line for each request, or tells it lost
  local records lost
  records=$(grep -c '"request":' "$decisions")
  lost=$(grep -o '"dropped-lines":[0-9]*' "$decisions" | cut -d: -f2 | awk '{ s += $1 } END { print s + 0 }')
  [ $((records + lost)) = "$sent" ]
}
stop_host() {  # once the writer has written every line (the dev host is stopped with a signal)
  until_true 30 told_for_every_request
  e2e_stop "$host_pid"
}
warnings_about_the_log() {
  grep -F "plugin WARNING: " "$log" | grep -cF "the decision log"
}

start_host host1 || exit 1
requests 20

# ---- the disk fills up: the file's last page has some room, then none
head -c 1M /dev/zero > "$small/filler" 2> /dev/null
requests 150
metric 'decision_log_dropped_lines_by_cause_total{cause="write_failed"}'
lost_while_full=${value:-0}
echo "   $lost_while_full lines lost while the disk was full"
check "lines were lost while the disk was full" [ "$lost_while_full" -gt 0 ]
check "one WARNING when writing started to fail, with the system's reason" \
  [ "$(count "cannot write to the decision log \"$decisions\": No space left on device")" = 1 ]
check "...and no other WARNING about the decision log meanwhile" [ "$(warnings_about_the_log)" = 1 ]
metric 'decision_log_dropped_lines_by_cause_total{cause="queue_full"}'
check "none is counted as dropped for a full queue" [ "$value" = 0 ]
metric 'decision_log_dropped_lines_total'
check "the total counter counts them too" [ "$value" -ge "$lost_while_full" ]

# ---- space comes back
rm "$small/filler"
requests 10
written_again() { [ "$(count "the decision log \"$decisions\" is written again; ")" = 1 ]; }
check "one WARNING when it is written again" until_true 30 written_again
metric 'decision_log_dropped_lines_by_cause_total{cause="write_failed"}'
check "...with the number of lines lost, as the metrics count them" \
  [ "$(count "is written again; $value lines could not be written and are lost")" = 1 ]
check "...and no other WARNING about the decision log" [ "$(warnings_about_the_log)" = 2 ]
stop_host

# ---- a second start appends to the same file, its numbers from 1 again
start_host host2 || exit 1
requests 5
stop_host

every_line_holds() {
  "$python3" - "$schema" "$decisions" "$sent" <<'PY'
import json, sys
import jsonschema
schema_path, path, sent = sys.argv[1], sys.argv[2], int(sys.argv[3])
with open(schema_path) as file:
    schema = json.load(file)
jsonschema.Draft202012Validator.check_schema(schema)
validator = jsonschema.Draft202012Validator(schema)
with open(path, "rb") as file:
    text = file.read()
problems = []
if text and not text.endswith(b"\n"):
    problems.append("the file does not end with a line end")
records, lost, names, starts = 0, 0, set(), set()
for number, raw in enumerate(text.splitlines(), 1):
    try:
        line = json.loads(raw)
    except ValueError as error:
        problems.append("line %d is not JSON (%s): %r" % (number, error, raw[:120]))
        continue
    for error in validator.iter_errors(line):
        problems.append("line %d: %s" % (number, error.message))
    starts.add(line.get("start-id"))
    if "request" in line:
        records += 1
        name = (line["start-id"], line["request"], line["kind"])
        if name in names:
            problems.append("line %d: twice %r" % (number, name))
        names.add(name)
    else:
        lost += line["dropped-lines"]
print("   %d lines of decisions, %d told lost, %d requests, %d starts" % (records, lost, sent, len(starts)))
if records + lost != sent:
    problems.append("%d lines and %d lost for %d requests" % (records, lost, sent))
if len(starts) != 2:
    problems.append("%d start identifiers for two starts" % len(starts))
for problem in problems[:20]:
    print("   " + problem)
sys.exit(1 if problems else 0)
PY
}
check "every line of the file is whole JSON that follows the schema, one per request or told lost" every_line_holds

e2e_summary || { echo "--- dev host log"; grep -F "decision log" "$work"/host*.log; exit 1; }
