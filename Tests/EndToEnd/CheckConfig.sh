#!/usr/bin/env bash
# vantiro-devhost --check-config: each configuration of the table is checked by
# the real plug-in; the exit status and the lines that name the mistake are
# compared with the row. Usage: CheckConfig.sh DEVHOST PLUGIN SOURCE_DIR
set -uo pipefail
devhost="$1"; plugin="$2"; source_dir="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

# check NAME EXPECTED_STATUS EXPECTED_TEXT CONFIG_JSON
check() {
  local name="$1" expected_status="$2" expected_text="$3" config="$4"
  printf '%s\n' "$config" > "$work/$name.json"
  local output status
  output="$("$devhost" --plugin "$plugin" --check-config "$work/$name.json" 2>&1)"
  status=$?
  if [ "$status" -ne "$expected_status" ]; then
    echo "FAIL $name: exit status $status, expected $expected_status"; echo "$output"; failures=$((failures + 1))
  elif ! grep -qF -- "$expected_text" <<< "$output"; then
    echo "FAIL $name: no line with: $expected_text"; echo "$output"; failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

check MisspeltSection 1 \
  'error: Authorization plugin: the configuration has no section "Authorization" but a member "Authorisation"' \
  '{"Authorisation": {"WebServiceRootUrl": "http://127.0.0.1:9/"}}'
check SectionOfTheWrongType 1 \
  'error: Authorization plugin: the member "Authorization" of the configuration is not a JSON object' \
  '{"Authorization": ["WebServiceRootUrl"]}'
check NothingEnabled 1 \
  'error: Authorization plugin: the section "Authorization" enables nothing' \
  '{"AuthenticationEnabled": false, "Authorization": {"CheckedLevel": "study"}}'
check UserNameWithoutPassword 1 \
  'Authorization plugin: the option "WebServiceUsername" is given without "WebServicePassword"' \
  '{"AuthenticationEnabled": false, "Authorization": {"WebServiceRootUrl": "http://127.0.0.1:9/", "WebServiceUsername": "u"}}'
check CaBundleThatIsAFolder 1 \
  'given in "WebServiceCaBundle" is not a file' \
  "{\"AuthenticationEnabled\": false, \"Authorization\": {\"WebServiceRootUrl\": \"https://127.0.0.1:9/\", \"WebServiceCaBundle\": \"$work\"}}"
check TypoInANestedOption 0 \
  'warning: Authorization plugin: the option "QueueSise" of "Authorization.DecisionLog" is unknown and ignored, did you mean "QueueSize"?' \
  "{\"AuthenticationEnabled\": false, \"Authorization\": {\"WebServiceRootUrl\": \"http://127.0.0.1:9/\", \"DecisionLog\": {\"Path\": \"$work/decisions.log\", \"QueueSise\": 5}}}"
check TheSampleConfiguration 0 \
  'the configuration is accepted (0 errors, 0 warnings)' \
  "$(cat "$source_dir/Samples/config/devhost.json")"
check NoSectionAtAll 0 \
  'warning: No section "Authorization" in the configuration file, the authorization plugin is disabled' \
  '{"DicomWeb": {}}'

[ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
