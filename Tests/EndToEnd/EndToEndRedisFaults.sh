#!/usr/bin/env bash
# What an operator sees when Redis refuses the plug-in's commands, and what a
# server cut off from Redis still serves: two dev hosts with the real plug-in,
# one sample web service and one redis-server whose user is made with the ACL
# line of the README. Redis full (maxmemory, noeviction), turned into a
# read-only replica, the user's permission taken away, its password changed:
# each logged once when it starts and once when it ends, counted by kind, the
# gauge following. Then the secret rotated across the two servers, and Redis
# paused while a token is revoked: the cut-off server stops granting it within
# "CutOffSeconds" plus one exchange.
# Usage: EndToEndRedisFaults.sh DEVHOST SAMPLE_AUTH PLUGIN SOURCE_DIR
set -uo pipefail

source "$(dirname "$0")/../Support/end-to-end-lib.sh"
source "$(dirname "$0")/../../scripts/lib/reserved-port.sh"
e2e_arguments "$@"

for tool in redis-server redis-cli openssl curl; do
  command -v "$tool" > /dev/null || { echo "FAILED: $tool is missing (scripts/install-deps.sh installs it)"; exit 1; }
done

e2e_begin vantiro-redis-faults

launch_redis() {  # PORT
  launch_redis_server "$1" || return 1
  until_true 30 redis-cli -p "$1" ping > /dev/null 2>&1
}
start_on_port launch_redis || { cat "$work/redis.log"; echo "FAILED: redis-server does not start"; exit 1; }
redis_port=$started_port
rcli() { redis-cli -p "$redis_port" "$@"; }

# ---- the plug-in's Redis user, as the README makes it
redis_password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
acl_line=$(grep -m1 '^    ACL SETUSER vantiro ' "$source_dir/README.md" | sed 's/^    //')
check "the README gives the ACL line of the plug-in's user" test -n "$acl_line"
read -r -a acl_words <<< "${acl_line/>CHANGE-ME/>$redis_password}"
check "...which Redis accepts" bash -c '[ "$(redis-cli -p "$1" "${@:2}")" = OK ]' _ "$redis_port" "${acl_words[@]}"

start_sample_auth "$auth_service" "$data/auth-service.json" || exit 1

old_secret=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
new_secret=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
CUT_OFF=2
redis_option() {  # SECRET MEMBERS
  echo '"Redis": { "Url": "redis://vantiro:@127.0.0.1:'"$redis_port"'", "Password": "'"$redis_password"'",
                   "Secret": "'"$1"'", "TimeoutMs": 500, "CutOffSeconds": '"$CUT_OFF"' '"$2"' },
        "Metrics": { "Enabled": true }'
}

# Server 1 on the old secret; server 2 rotating to the new one
write_runtime_config "$(redis_option "$old_secret" "")"
cp "$work/runtime.json" "$work/runtime1.json"
write_runtime_config "$(redis_option "$new_secret" ", \"PreviousSecret\": \"$old_secret\"")"
cp "$work/runtime.json" "$work/runtime2.json"

bases=()
host_pids=()
for n in 1 2; do
  start_host "$n" "$work/runtime$n.json" || exit 1
done

CARDIO_STUDY=2d7e9a41-6c3b8f05-a1e4d729-0f6b3c8e-5d2a9b74
NEURO_STUDY=3f8b1e6c-5d2a9f47-0c6e3b8d-7a4f1c25-1e9d5a83

metric() {  # N SAMPLE: its value on that server
  curl -s --max-time 10 -H "token: demo-admin-token" "${bases[$(($1 - 1))]}/auth/metrics" |
    grep -F "vantiro_authorization_$2 " | awk '{print $2}'
}
metric_is() { [ "$(metric "$1" "$2")" = "$3" ]; }

listening() { [ "$(rcli pubsub numsub vantiro:revocations | tail -1)" = 2 ]; }
check "both servers use the README's Redis user and listen to the revocations" until_true 30 listening
check "the options of the rotation and the cut-off are known" \
  bash -c '! grep -q "is unknown and ignored" "$1"/host*.log' _ "$work"
check "...and the gauge of server 1 says sharing" until_true 30 metric_is 1 'shared_layer_state{state="sharing"}' 1

# ---- each refusal: told once when it starts, once when it ends, counted, the gauge following
unknown=0
unknown_tokens() {  # N COUNT: requests with tokens that nobody knows, whose refusals the servers share
  local i
  for i in $(seq 1 "$2"); do
    unknown=$((unknown + 1))
    status_on "$1" "unknown-token-$unknown" GET "/studies/$CARDIO_STUDY" > /dev/null
  done
}
started_once() { unknown_tokens 1 1; [ "$(log_count 1 "$1")" = 1 ]; }

refusal() {  # WHAT KIND METRIC STATE CAUSE CURE: each a command line for bash
  local what=$1 kind=$2 label=$3 state=$4 cause=$5 cure=$6
  local start="refuses commands ($kind, Redis answered: "
  local end="accepts the commands that it refused again ($kind): "
  local before
  before=$(metric 1 "shared_layer_errors_total{kind=\"$label\"}")

  bash -c "$cause" > /dev/null
  check "$what: server 1 logs that Redis refuses its commands" until_true 30 started_once "$start"
  unknown_tokens 1 10
  check "...once, not at each refused command" bash -c '[ "$(grep -cF -- "$1" "$2")" = 1 ]' _ "$start" "$work/host1.log"
  check "...counts them by kind" bash -c '[ "$1" -gt "$2" ]' _ "$(metric 1 "shared_layer_errors_total{kind=\"$label\"}")" "$before"
  check "...and its gauge says $state" until_true 30 metric_is 1 "shared_layer_state{state=\"$state\"}" 1
  check "...while decisions stay right" expect_on 200 1 demo-admin-token GET "/studies/$CARDIO_STUDY"

  bash -c "$cure" > /dev/null
  check "...and once that it accepts them again, with the number refused" until_true 30 started_once "$end"
  check "...with the number refused meanwhile" \
    bash -c 'grep -F -- "$1" "$2" | grep -qE ": [1-9][0-9]* refused meanwhile\$"' _ "$end" "$work/host1.log"
  check "...and the gauge says sharing again" until_true 30 metric_is 1 'shared_layer_state{state="sharing"}' 1
}

filled="head -c 300000 /dev/zero | tr '\\0' x | redis-cli -p $redis_port -x set filler &&
  used=\$(redis-cli -p $redis_port info memory | sed -n 's/^used_memory:\\([0-9]*\\).*/\\1/p') &&
  redis-cli -p $redis_port config set maxmemory-policy noeviction &&
  redis-cli -p $redis_port config set maxmemory \$((used - 65536))"
refusal "Redis full" "out of memory" out_of_memory degraded "$filled" \
  "redis-cli -p $redis_port config set maxmemory 0 && redis-cli -p $redis_port del filler"
refusal "a read-only replica" "read-only replica" read_only degraded \
  "redis-cli -p $redis_port replicaof 127.0.0.1 1" "redis-cli -p $redis_port replicaof no one"
refusal "a Redis user without HSET" "no permission" no_permission degraded \
  "redis-cli -p $redis_port acl setuser vantiro -hset" "redis-cli -p $redis_port acl setuser vantiro +hset"
outages=$(log_count 1 "is out (")
refusal "the Redis user's password changed" "credentials refused" authentication out \
  "redis-cli -p $redis_port acl setuser vantiro resetpass '>another-password' && redis-cli -p $redis_port client kill user vantiro" \
  "redis-cli -p $redis_port acl setuser vantiro resetpass '>$redis_password'"
check "...which is an outage too, logged once" bash -c '[ "$1" = $(($2 + 1)) ]' _ "$(log_count 1 "is out (")" "$outages"
check "no log line holds the Redis password" bash -c '! grep -qF -e "$1" -e another-password "$2"/host*.log' _ \
  "$redis_password" "$work"
check "both servers listen to the revocations again" until_true 30 listening

# ---- the secret rotated: server 2 reads what server 1 shares under the old secret
before=$(exchanges /user/get-profile)
check "server 1 (old secret) asks the web service for a profile" expect_on 200 1 demo-neuro-token GET "/studies/$NEURO_STUDY"
check "server 2 (new secret, the old one as previous) reads its answer from Redis" \
  expect_on 200 2 demo-neuro-token GET "/studies/$NEURO_STUDY"
check "...without asking the web service" bash -c '[ "$(($1 - $2))" = 1 ]' _ "$(exchanges /user/get-profile)" "$before"
new_names() {  # the hashes named under the new secret
  rcli --scan --pattern 'vantiro:answers:*' | grep -c -F "$(printf '%s' "$1" | openssl dgst -sha256 -hmac "$new_secret" | sed 's/^.*= *//')"
}
check "server 2 asks for a profile that nobody shared yet" expect_on 200 2 demo-cardio-editor-token GET "/studies/$CARDIO_STUDY"
check "...and shares it under the new secret" bash -c '[ "$1" = 1 ]' _ "$(new_names demo-cardio-editor-token)"

revoke_at_web_service() {  # TOKEN VALUE
  curl -s --max-time 10 -o /dev/null -w '%{http_code}' -u "devhost:$password" -H "Content-Type: application/json" \
    -d "{\"token-value\": \"$1\"}" "http://127.0.0.1:$auth_port/tokens/revoke" | grep -q 200
}
check "the web service revokes demo-neuro-token" revoke_at_web_service demo-neuro-token
check "server 1 (old secret) tells the others through its route" \
  expect_on 200 1 demo-admin-token DELETE /auth/tokens/cache -d '{"TokenValue": "demo-neuro-token"}'
check "...and server 2 refuses the token" until_true 30 quietly expect_on 403 2 demo-neuro-token GET "/studies/$NEURO_STUDY"
check "...as does server 1" expect_on 403 1 demo-neuro-token GET "/studies/$NEURO_STUDY"

check "server 1 serves demo-cardio-editor-token too" expect_on 200 1 demo-cardio-editor-token GET "/studies/$CARDIO_STUDY"
check "the web service revokes demo-cardio-editor-token" revoke_at_web_service demo-cardio-editor-token
check "server 2 (rotating) tells the others through its route, under both secrets" \
  expect_on 200 2 demo-admin-token DELETE /auth/tokens/cache -d '{"TokenValue": "demo-cardio-editor-token"}'
check "...and server 1 refuses the token" \
  until_true 30 quietly expect_on 403 1 demo-cardio-editor-token GET "/studies/$CARDIO_STUDY"

# ---- cut off: Redis paused; a token cached meanwhile is revoked
outages=$(log_count 1 "is out (")
kill -STOP "$redis_pid"
check "Redis paused: server 1 finds it out" until_true 30 bash -c '[ "$(grep -cF "is out (" "$1")" -gt "$2" ]' _ \
  "$work/host1.log" "$outages"
check "server 1 asks the web service for demo-cardio-token, and caches it" \
  expect_on 200 1 demo-cardio-token GET "/studies/$CARDIO_STUDY"
check "...and serves it from its cache" expect_on 200 1 demo-cardio-token GET "/studies/$CARDIO_STUDY"
check "the web service revokes demo-cardio-token while Redis answers nobody" revoke_at_web_service demo-cardio-token
revoked_at=$(date +%s%N)
refused_after=""
for i in $(seq 1 200); do
  if [ "$(status_on 1 demo-cardio-token GET "/studies/$CARDIO_STUDY")" = 403 ]; then
    refused_after=$(( ($(date +%s%N) - revoked_at) / 1000000 ))
    break
  fi
  sleep 0.05
done
echo "   refused ${refused_after:-never} ms after the revocation (\"CutOffSeconds\": $CUT_OFF)"
check "the cut-off server refuses the revoked token within CutOffSeconds plus one exchange" \
  bash -c '[ -n "$1" ] && [ "$1" -le $(( $2 * 1000 + 1000 )) ]' _ "$refused_after" "$CUT_OFF"
check "...because it stopped using its cached answers, as it logs once" \
  bash -c '[ "$(grep -cF "has heard nothing from Redis on vantiro:revocations for more than '"$CUT_OFF"' s" "$1")" = 1 ]' _ \
  "$work/host1.log"
check "...while it still serves the others" expect_on 200 1 demo-admin-token GET "/studies/$CARDIO_STUDY"
check "...and its gauge says out" until_true 30 metric_is 1 'shared_layer_state{state="out"}' 1
kill -CONT "$redis_pid"
check "Redis answers again: the server says that it hears the revocations again" \
  until_true 30 bash -c '[ "$(grep -cF "hears the revocations on vantiro:revocations again" "$1")" -ge 1 ]' _ "$work/host1.log"
check "...and its gauge says sharing" until_true 30 metric_is 1 'shared_layer_state{state="sharing"}' 1

for n in 1 2; do
  check "server $n is still running" kill -0 "${host_pids[$((n - 1))]}"
done

e2e_summary
