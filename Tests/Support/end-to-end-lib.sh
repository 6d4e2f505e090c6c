# shellcheck shell=bash
# Shared by the end-to-end and packaging scripts (sourced after `set -uo pipefail`):
# a private work folder, servers started on free ports of 127.0.0.1 and always
# stopped at exit (paused ones too), counted checks, and waits for a condition.
#
#   e2e_arguments DEVHOST SAMPLE_AUTH PLUGIN SOURCE_DIR   the arguments of the end-to-end
#                             scripts: sets devhost, auth_service, plugin, source_dir, and the
#                             sample data folder and dev host configuration (data, config)
#   e2e_begin NAME            makes $work and stops every tracked server at exit
#   start_server LOG CMD...   runs CMD --port 0 --port-file $work/LOG.port --stop-with-parent
#                             (output in $work/LOG.log); sets started_pid and started_port
#   start_sample_auth BINARY DATA   the sample web service with a random password
#                             ($password, $work/auth-password); sets auth_pid and auth_port
#   write_runtime_config [MEMBERS]  $work/runtime.json: the section "Authorization" that points
#                             at the sample service, with the JSON members MEMBERS added
#   wait_for_port PID FILE LOG (scripts/lib/wait-for-port.sh); until_true SECONDS CMD...
#   check "what" CMD...       runs CMD, prints ok/FAILED, counts; e2e_summary prints the counts
#                             and returns 1 when a check failed
#   start_on_port LAUNCH [PORT]  LAUNCH PORT starts a tracked server (started_pid) and waits for it;
#                             retried on newly reserved ports (scripts/lib/reserved-port.sh, sourced
#                             by the caller) or again on PORT; sets started_port
#   launch_redis_server PORT  a tracked redis-server in $work without persistence (log
#                             $work/redis.log); sets started_pid and redis_pid
#   start_host N RUNTIME      dev host N with the plug-in, the sample data and the runtime configuration
#                             RUNTIME (log $work/hostN.log); appends to host_pids and bases
#   status_of / expect_status METHOD PATH ...   a request to $base; status_on / expect_on N TOKEN
#                             METHOD PATH ...   one to dev host N with that token ("" for none);
#                             the body is kept in $work/body
#   quietly CMD...; log_count N TEXT; exchanges PATH (the web service's answers the hosts logged)

source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/wait-for-port.sh"

e2e_arguments() {  # DEVHOST SAMPLE_AUTH PLUGIN SOURCE_DIR
  devhost=$1
  auth_service=$2
  plugin=$3
  source_dir=$4
  data="$source_dir/Samples/data"
  config="$source_dir/Samples/config/devhost.json"
}

e2e_begin() {  # NAME
  work=$(umask 077 && mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  e2e_pids=()
  passed=0
  failed=0
  trap e2e_cleanup EXIT
}

e2e_cleanup() {
  local pid
  for pid in "${e2e_pids[@]}"; do kill -CONT "$pid" 2>/dev/null; kill "$pid" 2>/dev/null; done
  for pid in "${e2e_pids[@]}"; do wait "$pid" 2>/dev/null; done
  if [ -n "${VANTIRO_KEEP_WORK:-}" ]; then echo "kept $work"; else rm -rf "$work"; fi
}

e2e_track() {  # PID: stopped at exit unless e2e_stop stopped it before
  e2e_pids+=("$1")
}

e2e_stop() {  # PID: stops a tracked server now
  local pid kept=()
  kill -CONT "$1" 2>/dev/null; kill "$1" 2>/dev/null; wait "$1" 2>/dev/null
  for pid in "${e2e_pids[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
  e2e_pids=("${kept[@]}")
}

check() {  # check "what" COMMAND...
  local title=$1
  shift
  if "$@"; then
    echo "ok: $title"; passed=$((passed + 1))
  else
    echo "FAILED: $title"; failed=$((failed + 1))
  fi
}

e2e_summary() {
  echo "$passed passed, $failed failed"
  [ "$failed" = 0 ]
}

until_true() {  # SECONDS COMMAND...: retries the command every 50 ms
  local limit=$1 i
  shift
  for i in $(seq 1 $((limit * 20))); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}

start_server() {  # LOG COMMAND...
  local name=$1
  shift
  "$@" --port 0 --port-file "$work/$name.port" --stop-with-parent > "$work/$name.log" 2>&1 &
  started_pid=$!
  e2e_track "$started_pid"
  started_port=$(wait_for_port "$started_pid" "$work/$name.port" "$work/$name.log")
}

start_sample_auth() {  # BINARY DATA_FILE
  password=$(head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n')
  printf '%s' "$password" > "$work/auth-password"
  start_server auth "$1" --data "$2" --username devhost --password-file "$work/auth-password" || return 1
  auth_pid=$started_pid
  auth_port=$started_port
}

write_runtime_config() {  # [MEMBERS]
  cat > "$work/runtime.json" <<JSON
{ "Authorization": { "WebServiceRootUrl": "http://127.0.0.1:$auth_port/",
                     "WebServiceUsername": "devhost", "WebServicePassword": "$password"${1:+, $1} } }
JSON
}

start_on_port() {  # LAUNCH [PORT]
  local launch=$1 attempt port
  for attempt in $(seq 1 20); do
    if [ -n "${2:-}" ]; then
      port=$2
    else
      reserve_port || return 1
      port=$reserved_port
    fi
    if "$launch" "$port"; then
      started_port=$port
      return 0
    fi
    e2e_stop "$started_pid"
    [ -n "${2:-}" ] && sleep 0.2
  done
  return 1
}

launch_redis_server() {  # PORT
  redis-server --bind 127.0.0.1 --port "$1" --dir "$work" --save "" --appendonly no \
    --daemonize no > "$work/redis.log" 2>&1 &
  started_pid=$!
  redis_pid=$started_pid
  e2e_track "$redis_pid"
}

start_host() {  # N RUNTIME
  start_server "host$1" "$devhost" --plugin "$plugin" --config "$config" --config "$2" \
    --data "$data/store.json" --verbose || return 1
  host_pids+=("$started_pid")
  bases+=("http://127.0.0.1:$started_port")
}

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

status_on() {  # N TOKEN METHOD PATH [curl options...]
  local n=$1 token=$2 method=$3 path=$4
  shift 4
  local auth=()
  [ -n "$token" ] && auth=(-H "token: $token")
  curl -s -g --max-time 10 -o "$work/body" -w '%{http_code}' -X "$method" "${auth[@]}" "$@" "${bases[$((n - 1))]}$path"
}

expect_on() {  # EXPECTED N TOKEN METHOD PATH [curl options...]
  local expected=$1
  shift
  local status
  status=$(status_on "$@")
  [ "$status" = "$expected" ] || { echo "   got $status for $*: $(head -c 300 "$work/body")"; return 1; }
}

quietly() { "$@" > /dev/null; }

log_count() {  # N TEXT: lines of that dev host's log holding the text
  grep -cF -- "$2" "$work/host$1.log"
}

exchanges() {  # PATH: the web service's answers to that route so far, as the dev hosts logged them
  # before they answered (the web service logs each answer only after sending it)
  cat "$work"/host*.log | grep -F "HTTP status code 200 in " | grep -c " ms after POST request on: http://127.0.0.1:$auth_port$1\$"
}
