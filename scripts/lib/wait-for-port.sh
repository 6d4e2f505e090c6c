# shellcheck shell=bash
# Sourced by the scripts that start the dev host or the sample web service with
# --port-file: waits for a server to write its port file.

wait_for_port() {  # PID FILE LOG: prints the port; fails, with the server's log, when it stops first
  local pid=$1 file=$2 log=$3 i
  for i in $(seq 1 1200); do   # up to 60 s: a loaded machine may start a sanitized build slowly
    if [ -s "$file" ]; then cat "$file"; return 0; fi
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "$(basename "$0"): a server stopped at start:" >&2; cat "$log" >&2; return 1
    fi
    sleep 0.05
  done
  echo "$(basename "$0"): a server did not start in time:" >&2; cat "$log" >&2
  return 1
}
