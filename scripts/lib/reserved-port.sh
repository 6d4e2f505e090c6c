# shellcheck shell=bash
# Sourced by the scripts that start redis-server, which binds its own socket
# and which a test may stop and start again on the same port: a port of
# 127.0.0.1 outside the system's range of ephemeral ports (which the system
# never hands out by itself: a bind to port 0, the local end of an outgoing
# connection), locked for the rest of the script so that no other test picks
# it meanwhile ("/tmp/vantiro-ports/PORT.lock", the same files as
# Tests/Support/ReservedPort.h). Another program may still listen there: the
# server then fails to start and the caller reserves another port.

reserve_port() {  # sets reserved_port; the lock stays until the script (and its children) end
  local directory=/tmp/vantiro-ports low=32768 high=60999 first last port attempt fd
  read -r low high < /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  if [ $((low - 1)) -ge 11000 ]; then first=10000; last=$((low - 1))
  elif [ $((65535 - high)) -ge 1000 ]; then first=$((high + 1)); last=65535
  else first=1024; last=65535   # no port is safe from the system: the server may fail to start
  fi
  mkdir -p -m 1777 "$directory" 2>/dev/null || true
  for attempt in $(seq 1 100); do
    port=$((first + (RANDOM * 32768 + RANDOM) % (last - first + 1)))
    exec {fd}<>"$directory/$port.lock" || continue
    if flock -n "$fd"; then
      reserved_port=$port
      return 0
    fi
    exec {fd}<&-
  done
  echo "$(basename "$0"): no port can be reserved in $directory" >&2
  return 1
}
