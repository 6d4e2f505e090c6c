#!/usr/bin/env bash
# Several servers behind one Redis: three dev hosts with the real plug-in share
# one sample web service and one redis-server, all on free ports of 127.0.0.1.
# Shared answers, revocations (published on Redis and through the route),
# deletions, and Redis paused and stopped under load.
# Usage: EndToEndSeveralServers.sh DEVHOST SAMPLE_AUTH PLUGIN SOURCE_DIR
set -uo pipefail

source "$(dirname "$0")/../Support/end-to-end-lib.sh"
source "$(dirname "$0")/../../scripts/lib/reserved-port.sh"
e2e_arguments "$@"
SERVERS=3

for tool in redis-server redis-cli openssl curl; do
  command -v "$tool" > /dev/null || { echo "FAILED: $tool is missing (scripts/install-deps.sh installs it)"; exit 1; }
done

e2e_begin vantiro-servers

# ---- redis-server on a reserved port (scripts/lib/reserved-port.sh): it comes back on that
# port after it is stopped, and nothing else may take the port meanwhile
redis_port=""
redis_answers() {  # PORT: until our redis-server answers there; fails when it stops first
  local i
  for i in $(seq 1 600); do
    kill -0 "$redis_pid" 2>/dev/null || return 1
    redis-cli -p "$1" ping > /dev/null 2>&1 && return 0
    sleep 0.05
  done
  return 1
}
launch_redis() {  # PORT
  launch_redis_server "$1" || return 1
  redis_answers "$1"
}
start_redis() {  # [PORT]: on a newly reserved port, or again on the one given
  if start_on_port launch_redis "${1:-}"; then
    redis_port=$started_port
    return 0
  fi
  cat "$work/redis.log" >&2
  return 1
}
start_redis || { echo "FAILED: redis-server does not start"; exit 1; }

# ---- the sample web service
start_sample_auth "$auth_service" "$data/auth-service.json" || exit 1

# ---- three dev hosts sharing both
secret=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
prefix="e2e-$$:"
write_runtime_config '"Redis": { "Url": "redis://127.0.0.1:'"$redis_port"'", "KeyPrefix": "'"$prefix"'",
                                "Secret": "'"$secret"'", "TimeoutMs": 500 }'

host_pids=()
bases=()
for n in $(seq 1 $SERVERS); do
  start_host "$n" "$work/runtime.json" || exit 1
done

CARDIO_STUDY=2d7e9a41-6c3b8f05-a1e4d729-0f6b3c8e-5d2a9b74
NEURO_STUDY=3f8b1e6c-5d2a9f47-0c6e3b8d-7a4f1c25-1e9d5a83
DOOMED_STUDY=9e4a2c7b-1f5d8e36-0b7c3a9f-2d6e1b84-4c8f5a07

expect_everywhere() {  # EXPECTED TOKEN METHOD PATH [curl options...]
  local n
  for n in $(seq 1 $SERVERS); do expect_on "$1" "$n" "${@:2}" || return 1; done
}

digest_of() {  # TOKEN VALUE: the name of the token in revocation messages
  printf '%s' "$1" | openssl dgst -sha256 -hmac "$secret" | sed 's/^.*= *//'
}

check "every server reached Redis at start-up" \
  bash -c 'for f in "$@"; do grep -q "through Redis at 127.0.0.1:'"$redis_port"'" "$f" || exit 1; done' _ \
  "$work"/host*.log

subscribers() {  # CHANNEL: how many servers listen to it
  redis-cli -p "$redis_port" pubsub numsub "$prefix$1" | tail -1
}
listening_everywhere() {
  [ "$(subscribers deletions)" = "$SERVERS" ] && [ "$(subscribers revocations)" = "$SERVERS" ]
}
check "every server listens to the deletions and the revocations" until_true 30 listening_everywhere

# ---- one answer of the web service serves the three servers
profile_exchanges() {
  local before after n
  before=$(exchanges /user/get-profile)
  expect_on 200 1 demo-cardio-token GET "/studies/$CARDIO_STUDY" || return 1
  expect_on 403 1 demo-cardio-token GET "/studies/$NEURO_STUDY" || return 1
  expect_on 200 1 demo-neuro-token GET "/studies/$NEURO_STUDY" || return 1
  local alone=$(( $(exchanges /user/get-profile) - before ))
  for n in 2 3; do
    expect_on 200 "$n" demo-cardio-token GET "/studies/$CARDIO_STUDY" || return 1
    expect_on 403 "$n" demo-cardio-token GET "/studies/$NEURO_STUDY" || return 1
    expect_on 200 "$n" demo-neuro-token GET "/studies/$NEURO_STUDY" || return 1
  done
  after=$(exchanges /user/get-profile)
  echo "   profile exchanges: $alone for one server, $((after - before)) for three"
  [ "$alone" -ge 1 ] && [ $((after - before)) = "$alone" ]
}
check "three servers ask the web service for user profiles as often as one" profile_exchanges

grant_exchanges() {
  local before n
  before=$(exchanges /tokens/validate)
  expect_on 200 1 demo-share-token GET "/studies/$CARDIO_STUDY" || return 1
  local alone=$(( $(exchanges /tokens/validate) - before ))
  for n in 2 3; do expect_on 200 "$n" demo-share-token GET "/studies/$CARDIO_STUDY" || return 1; done
  local all=$(( $(exchanges /tokens/validate) - before ))
  echo "   grant exchanges: $alone for one server, $all for three"
  [ "$alone" -ge 1 ] && [ "$all" = "$alone" ]
}
check "three servers ask the web service for resource-token grants as often as one" grant_exchanges

no_token_in_clear() {
  redis-cli -p "$redis_port" --scan --pattern "$prefix*" > "$work/keys"
  [ -s "$work/keys" ] || { echo "   nothing was shared"; return 1; }
  : > "$work/dump"
  local key
  while read -r key; do
    echo "$key" >> "$work/dump"
    redis-cli -p "$redis_port" hgetall "$key" >> "$work/dump"
  done < "$work/keys"
  ! grep -q -e demo-cardio-token -e demo-neuro-token -e demo-share-token "$work/dump"
}
check "Redis holds the shared answers and no token value in clear" no_token_in_clear

# ---- a deletion on one server is seen by the others (a label test reads the study
# from the host; the admin, who sees every label, would not)
doomed_reads() {  # N: the times that server read the doomed study from its host
  log_count "$1" "Linking Study \"$DOOMED_STUDY\""
}
check "every server reads the study that is to be deleted" \
  expect_everywhere 200 demo-cardio-token GET "/studies/$DOOMED_STUDY"
reads2=$(doomed_reads 2)
reads3=$(doomed_reads 3)
check "server 1 deletes it" expect_on 200 1 demo-admin-token DELETE "/studies/$DOOMED_STUDY"
invalidated_everywhere() {
  local n
  for n in 2 3; do grep -qF "Invalidating Study resource with ID: $DOOMED_STUDY" "$work/host$n.log" || return 1; done
}
check "...and the two others drop it from their hierarchy caches" until_true 30 invalidated_everywhere
read_again() {
  expect_on 200 2 demo-cardio-token GET "/studies/$DOOMED_STUDY" &&
    expect_on 200 3 demo-cardio-token GET "/studies/$DOOMED_STUDY"
}
check "...so that they read it again from their own host" read_again
check "...as their logs show" bash -c '[ "$1" -gt "$2" ] && [ "$3" -gt "$4" ]' _ \
  "$(doomed_reads 2)" "$reads2" "$(doomed_reads 3)" "$reads3"

# ---- revocations
revoke_at_web_service() {  # TOKEN VALUE
  curl -s --max-time 10 -o /dev/null -w '%{http_code}' -u "devhost:$password" -H "Content-Type: application/json" \
    -d "{\"token-value\": \"$1\"}" "http://127.0.0.1:$auth_port/tokens/revoke" | grep -q 200
}

check "the web service revokes demo-neuro-token" revoke_at_web_service demo-neuro-token
check "...which every server still serves from its cache" expect_everywhere 200 demo-neuro-token GET "/studies/$NEURO_STUDY"
published_at=$(date +%s%N)
check "a revocation published on Redis reaches the three subscribers" \
  bash -c '[ "$(redis-cli -p "$1" publish "$2revocations" "$3")" = '"$SERVERS"' ]' _ \
  "$redis_port" "$prefix" "$(digest_of demo-neuro-token)"
check "...and every server refuses the token" until_true 30 quietly expect_everywhere 403 demo-neuro-token GET "/studies/$NEURO_STUDY"
echo "   refused everywhere $(( ($(date +%s%N) - published_at) / 1000000 )) ms after the message"
check "...while another user is still served" expect_everywhere 200 demo-cardio-token GET "/studies/$CARDIO_STUDY"

check "the route is refused to a user without admin permissions" \
  expect_on 403 2 demo-cardio-token DELETE /auth/tokens/cache -d '{"TokenValue": "demo-cardio-token"}'
check "the web service revokes demo-cardio-token" revoke_at_web_service demo-cardio-token
check "...which every server still serves from its cache" expect_everywhere 200 demo-cardio-token GET "/studies/$CARDIO_STUDY"
routed_at=$(date +%s%N)
check "DELETE /auth/tokens/cache with an admin token answers that it is revoked" \
  expect_on 200 2 demo-admin-token DELETE /auth/tokens/cache -d '{"TokenValue": "demo-cardio-token"}'
check "...and every server refuses the token" until_true 30 quietly expect_everywhere 403 demo-cardio-token GET "/studies/$CARDIO_STUDY"
echo "   refused everywhere $(( ($(date +%s%N) - routed_at) / 1000000 )) ms after the route"
check "a garbage revocation message is ignored with a warning" \
  bash -c 'redis-cli -p "$1" publish "$2revocations" "not-a-digest" > /dev/null' _ "$redis_port" "$prefix"
check "...and the servers go on" expect_everywhere 200 demo-admin-token GET "/studies/$CARDIO_STUDY"

# ---- Redis paused, then stopped, under load: decisions stay right, servers answer
load() {  # ROUNDS FILE: every server, the expected status before each answer
  local rounds=$1 file=$2 i n
  for i in $(seq 1 "$rounds"); do
    for n in $(seq 1 $SERVERS); do
      echo "200 $(status_on "$n" demo-admin-token GET "/studies/$CARDIO_STUDY")"
      echo "200 $(status_on "$n" demo-share-token GET "/studies/$CARDIO_STUDY")"
      echo "403 $(status_on "$n" demo-share-token GET "/studies/$NEURO_STUDY")"
      echo "403 $(status_on "$n" demo-cardio-token GET "/studies/$CARDIO_STUDY")"
      echo "403 $(status_on "$n" "" GET "/studies/$CARDIO_STUDY")"
    done
  done > "$file"
}
all_right() {  # FILE...
  local wrong
  wrong=$(cat "$@" | awk '$1 != $2' | sort | uniq -c)
  [ -z "$wrong" ] || { echo "   expected/got: $wrong"; return 1; }
}

clients=()
for c in 1 2 3; do load 40 "$work/load-pause-$c" & clients+=($!); done
sleep 0.3
kill -STOP "$redis_pid"
sleep 1
kill -CONT "$redis_pid"
wait "${clients[@]}"
check "with Redis paused under load, every decision is right" all_right "$work"/load-pause-*

outages_before=$(cat "$work"/host*.log | grep -c "is out (")
clients=()
for c in 1 2 3; do load 40 "$work/load-stop-$c" & clients+=($!); done
sleep 0.3
e2e_stop "$redis_pid"
redis_pid=""
wait "${clients[@]}"
check "with Redis stopped under load, every decision is right" all_right "$work"/load-stop-*
check "...and every server answers" expect_everywhere 200 demo-admin-token GET "/studies/$CARDIO_STUDY"
one_outage_each() {
  local n
  for n in $(seq 1 $SERVERS); do
    [ "$(grep -c "is out (" "$work/host$n.log")" -ge 1 ] || return 1
  done
}
check "...each server logs the outage" until_true 30 one_outage_each
sleep 1
outage_lines=$(cat "$work"/host*.log | grep -c "is out (")
for n in $(seq 1 $SERVERS); do status_on "$n" demo-admin-token GET "/studies/$NEURO_STUDY" > /dev/null; done
sleep 1
check "...once, not at every request while it lasts" \
  bash -c '[ "$(cat "$@" | grep -c "is out (")" = '"$outage_lines"' ]' _ "$work"/host*.log

check "Redis starts again on the same port" start_redis "$redis_port"
back_everywhere() {
  local n
  for n in $(seq 1 $SERVERS); do grep -q "is reached again" "$work/host$n.log" || return 1; done
}
check "...and every server logs that it is back" until_true 30 back_everywhere
resumed() {
  local before after n
  before=$(exchanges /user/get-profile)
  for n in $(seq 1 $SERVERS); do expect_on 200 "$n" demo-admin-token GET "/studies/$NEURO_STUDY" || return 1; done
  after=$(exchanges /user/get-profile)
  echo "   profile exchanges after the restart: $((after - before)) for three servers"
  [ $((after - before)) -le 1 ]
}
check "...and the three share answers again" until_true 30 quietly resumed

for n in $(seq 1 $SERVERS); do
  check "server $n is still running" kill -0 "${host_pids[$((n - 1))]}"
done

e2e_summary
