#!/usr/bin/env bash
# What an auditor reads in the decision log, end to end: a link created by one
# user and opened by a viewer behind a reverse proxy, a scrape of the metrics
# and a health check. Every line is checked against
# docs/schemas/decision-log.line.schema.json; the link's use carries the
# fingerprint that its creation line recorded, and no line holds a token.
# Usage: EndToEndAuditLines.sh DEVHOST SAMPLE_AUTH PLUGIN SOURCE_DIR PYTHON3
set -uo pipefail

source "$(dirname "$0")/../Support/end-to-end-lib.sh"
e2e_arguments "$@"
python3=${5:-python3}
schema="$source_dir/docs/schemas/decision-log.line.schema.json"
e2e_begin vantiro-e2e-audit

start_sample_auth "$auth_service" "$data/auth-service.json" || exit 1
decisions="$work/decisions.log"
write_runtime_config "\"DecisionLog\": { \"Path\": \"$decisions\", \"TrustedProxies\": [ \"127.0.0.1\" ] },
                      \"Metrics\": { \"Enabled\": true }"
start_server devhost "$devhost" --plugin "$plugin" --config "$config" --config "$work/runtime.json" \
  --data "$data/store.json" || exit 1
host_pid=$started_pid
base="http://127.0.0.1:$started_port"

STRESS_STUDY=b4e8c2a6-0d7f3b91-6a2e9c5f-4d1b8a37-7c3f6e10   # label cardio
CARLA=(-H "token: demo-cardio-token")
ADMIN=(-H "token: demo-admin-token")

status_of() {  # METHOD PATH [curl options...]: prints the status, keeps the body in $work/body
  local method=$1 path=$2
  shift 2
  curl -s -g --max-time 30 -o "$work/body" -w '%{http_code}' -X "$method" "$@" "$base$path"
}
expect_status() {  # EXPECTED METHOD PATH [curl options...]
  local expected=$1
  shift
  local status
  status=$(status_of "$@")
  [ "$status" = "$expected" ] || { echo "   got $status for $*: $(head -c 400 "$work/body")"; return 1; }
}

check "carla creates a viewer link" expect_status 200 PUT "/auth/tokens/viewer-instant-link" "${CARLA[@]}" \
  -d "{\"Resources\": [{\"Level\": \"study\", \"VantiroId\": \"$STRESS_STUDY\"}], \"ValidityDuration\": 600}"
created=$(tr -d '\n' < "$work/body" | sed -n 's/.*"Token" *: *"\([^"]*\)".*/\1/p')
check "...and gets its token" test -n "$created"
check "a viewer behind the proxy opens it" expect_status 200 GET "/studies/$STRESS_STUDY?token=$created" \
  -H "X-Forwarded-For: 203.0.113.7"
check "the scraper reads the metrics" expect_status 200 GET "/auth/metrics" "${ADMIN[@]}"
check "...and the health" expect_status 200 GET "/auth/health" "${ADMIN[@]}"

check "a last request after them" expect_status 200 GET "/studies/$STRESS_STUDY" "${CARLA[@]}"

# The lines are in the order of the requests: once that of the last one is written, so is the rest
last_written() { grep -q "\"user\":\"carla\",\"resources\":\[{\"level\":\"patient\"" "$decisions" 2>/dev/null; }
check "the writer writes the lines" until_true 30 last_written
e2e_stop "$host_pid"

check_lines() {
  "$python3" - "$schema" "$decisions" "$created" <<'PY'
import json, sys
import jsonschema
schema_path, path, created = sys.argv[1], sys.argv[2], sys.argv[3]
with open(schema_path) as file:
    schema = json.load(file)
jsonschema.Draft202012Validator.check_schema(schema)
validator = jsonschema.Draft202012Validator(schema)
text = open(path, encoding="utf-8").read()
if created in text or "demo-cardio-token" in text or "demo-admin-token" in text:
    sys.exit("a token value is in the decision log")
lines = [json.loads(line) for line in text.splitlines()]
for line in lines:
    validator.validate(line)
creation = [l for l in lines if l["kind"] == "route" and l["uri"] == "/auth/tokens/viewer-instant-link"]
use = [l for l in lines if l["kind"] == "filter" and l["uri"].startswith("/studies/") and l["user"] != "carla"]
assert len(creation) == 1 and len(use) == 1, lines
assert creation[0]["user"] == "carla" and len(creation[0]["created-token"]) == 64, creation
assert use[0]["resource-tokens"] == [creation[0]["created-token"]], use
assert use[0]["client"] == "127.0.0.1" and use[0]["origin"] == "203.0.113.7", use
assert not [l for l in lines if l["uri"] in ("/auth/metrics", "/auth/health")], lines
print("   %d lines follow the schema" % len(lines))
PY
}
check "every line follows the schema; the use traces to the creation, behind the proxy" check_lines

e2e_summary || { echo "--- decision log"; cat "$decisions"; echo "--- dev host log"; cat "$work/devhost.log"; exit 1; }
