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
