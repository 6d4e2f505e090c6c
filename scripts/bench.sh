#!/usr/bin/env bash
# Builds the benchmarks in Release mode, runs them and prints one report
# (Markdown) with the figures side by side, as ratios taken in this run:
#   1. in-process: what one decision of the request filter costs inside the
#      stand-in host, against a regex match + map lookup baseline, on 1 to 8 threads;
#   2. resident memory with empty and with full caches;
#   3. over HTTP with wrk: the dev host with the plug-in, the dev host without
#      it, and nginx (auth_request to the sample web service) in front of the
#      dev host without it;
#   2b. what the decision log and the metrics add to a decision (four processes: off,
#      log, metrics, log and metrics; three rounds), and the writer thread's time per line;
#   2c. the label-filtered search of a worklist page (limit 50) for a user of one of 20
#      departments over 10000 studies, against the host's own find, and its memory; and over
#      HTTP with wrk, the dev host's filtered page against its own DICOMweb search for the admin;
#   4. a viewer's load: a generated 500-instance study fetched (file and DICOMweb
#      frame of each instance) over 16 kept-alive connections, cold and warm, with
#      a user token, with an identity provider's token, with a resource token (dev host configuration and token
#      validation only) and without the plug-in, with the web-service exchanges
#      and host REST calls that each pass made;
#   5. several servers (Redis): a local miss served from Redis against a local hit
#      and a web-service exchange, and three dev hosts under one load with and
#      without the shared layer, with the web-service exchanges each made;
#   6. identity providers: a decision with a provider's token, warm (verified and kept) and cold
#      (one signature), against the same decision with a web-service profile hit; and the
#      constructions that could key the verified tokens, side by side on 1 and 8 threads;
#   7. with --soak: a long run (20 minutes unless --soak-minutes says otherwise) of many
#      users and resource tokens over many instances against the dev host with and without
#      the plug-in at once, their resident memory read every 10 s, and its slope over the
#      last half of the run.
# Every server listens on 127.0.0.1 only and is stopped on exit; every run is
# bounded in time.
#
# Usage: scripts/bench.sh [--no-build] [--build-dir DIR] [--duration SECONDS] [--out FILE]
#                         [--no-http | --http-only] [--no-viewer | --viewer-only] [--before LIB]
#                         [--no-servers | --servers-only] [--soak | --soak-only] [--soak-minutes N]
#   --no-build    use the binaries already built in the build directory
#   --build-dir   build directory (default: build-bench)
#   --duration    seconds of each wrk run (default 5)
#   --out         also write the report to this file (default: BUILD_DIR/bench-report.md)
#   --no-http     skip the wrk comparison
#   --http-only   only the wrk comparison
#   --no-viewer   skip the viewer load
#   --viewer-only only the viewer load
#   --no-servers  skip the several-servers rows
#   --servers-only only the several-servers rows
#   --soak        also run the soak (after everything else)
#   --soak-only   only the soak
#   --soak-minutes length of the soak in whole minutes (default 20)
#   --before LIB  also run the viewer load with this build of the plug-in library (an earlier
#                 version, to compare in the same run)
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd)

build=1
build_dir=build-bench
duration=5
out=""
http=1
inprocess=1
viewer=1
before=""
servers=1
soak=0
soak_minutes=20

while [ $# -gt 0 ]; do
  case "$1" in
    --no-build) build=0 ;;
    --build-dir) build_dir="$2"; shift ;;
    --duration) duration="$2"; shift ;;
    --out) out="$2"; shift ;;
    --no-http) http=0 ;;
    --http-only) inprocess=0; viewer=0; servers=0 ;;
    --no-viewer) viewer=0 ;;
    --viewer-only) inprocess=0; http=0; servers=0 ;;
    --before) before="$2"; shift ;;
    --no-servers) servers=0 ;;
    --servers-only) inprocess=0; http=0; viewer=0 ;;
    --soak) soak=1 ;;
    --soak-only) soak=1; inprocess=0; http=0; viewer=0; servers=0 ;;
    --soak-minutes) soak_minutes="$2"; shift ;;
    -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;;
    *) echo "bench.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

case "$build_dir" in /*) ;; *) build_dir="$source_dir/$build_dir" ;; esac
[ -n "$out" ] || out="$build_dir/bench-report.md"
case "$duration" in ''|*[!0-9]*) echo "bench.sh: --duration takes whole seconds" >&2; exit 2 ;; esac
if [ "$duration" -lt 1 ] || [ "$duration" -gt 60 ]; then
  echo "bench.sh: --duration must be between 1 and 60 seconds" >&2; exit 2
fi
case "$soak_minutes" in ''|*[!0-9]*) echo "bench.sh: --soak-minutes takes whole minutes" >&2; exit 2 ;; esac
if [ "$soak_minutes" -lt 1 ] || [ "$soak_minutes" -gt 600 ]; then
  echo "bench.sh: --soak-minutes must be between 1 and 600" >&2; exit 2
fi

# The tools of the runs are installed when missing, with or without a build
scripts/install-deps.sh libbenchmark-dev wrk nginx
if [ "$build" = 1 ]; then
  echo "== building in Release mode in $build_dir" >&2
  # Through the build script, which shares the machine's build slots with the other checkouts
  mkdir -p "$build_dir"
  scripts/build.sh "$build_dir" -DCMAKE_BUILD_TYPE=Release -DVANTIRO_BUILD_BENCHMARKS=ON -DVANTIRO_BUILD_TESTS=OFF >&2
fi

filter_bench="$build_dir/Benchmarks/VantiroFilterBenchmarks"
memory_bench="$build_dir/Benchmarks/VantiroMemoryBenchmark"
viewer_load="$build_dir/Benchmarks/VantiroViewerLoad"
devhost="$build_dir/vantiro-devhost"
auth_service="$build_dir/Samples/AuthService/vantiro-sample-auth"
plugin="$build_dir/libVantiroAuthorization.so"
for file in "$filter_bench" "$memory_bench" "$viewer_load" "$devhost" "$auth_service" "$plugin"; do
  [ -e "$file" ] || { echo "bench.sh: $file is missing (build first, or drop --no-build)" >&2; exit 1; }
done

work=$(umask 077 && mktemp -d "${TMPDIR:-/tmp}/vantiro-bench.XXXXXX")
pids=()

stop_servers() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  pids=()
}

cleanup() {
  stop_servers
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---- machine facts
{
  echo "# Benchmark run"
  echo
  echo "- date: $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "- commit: $(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
  echo "- CPU: $(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -1), $(nproc) logical CPUs available"
  echo "- memory: $(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)"
  echo "- kernel: $(uname -sr); load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "- compiler: $(c++ --version | head -1); build type Release"
  echo "- packages: $(dpkg-query -W -f='${Package} ${Version}, ' libbenchmark-dev wrk nginx libboost-regex-dev libcpp-httplib-dev 2>/dev/null | sed 's/, $//')"
  echo
} > "$work/report.md"

# ---- 1. in-process
if [ "$inprocess" = 1 ]; then
echo "== in-process benchmarks (about a minute)" >&2
# The samples of all cases are taken in a random order, so that the baseline's and each
# decision's samples meet the same moments of a shared machine
"$filter_bench" --vantiro-mode=users --vantiro-table="$work/users.md" --benchmark_enable_random_interleaving=true \
  --benchmark_min_time=0.5 2> "$work/users.log" > /dev/null || { cat "$work/users.log" >&2; exit 1; }
"$filter_bench" --vantiro-mode=resource-tokens --vantiro-table="$work/tokens.md" --benchmark_enable_random_interleaving=true \
  --benchmark_min_time=0.5 2> "$work/tokens.log" > /dev/null || { cat "$work/tokens.log" >&2; exit 1; }

{
  echo "## In-process: one decision of the filter inside the stand-in host"
  echo
  echo "Dev host configuration (user profiles, permissions, labels at the study level, resource tokens):"
  echo
  cat "$work/users.md"
  echo
  echo "Token validation only configured (no user profiles):"
  echo
  cat "$work/tokens.md"
  echo
} >> "$work/report.md"

# ---- 2. memory
echo "== resident memory (20000 first requests)" >&2
"$memory_bench" --vantiro-table="$work/memory.md" > /dev/null 2> "$work/memory.log" || { cat "$work/memory.log" >&2; exit 1; }
{
  echo "## Memory: caches from empty to full"
  echo
  cat "$work/memory.md"
  echo
} >> "$work/report.md"

# ---- 2b. the decision log and the metrics
audit_bench="$build_dir/Benchmarks/VantiroAuditBenchmarks"
if [ -x "$audit_bench" ]; then
  echo "== decision log and metrics (three rounds of four processes, then the writer)" >&2
  audit_loads=""
  for round in 1 2 3; do
    audit_loads="$audit_loads $(cut -d' ' -f1 /proc/loadavg)"
    for setting in off log metrics log+metrics; do
      "$audit_bench" --vantiro-audit="$setting" --vantiro-rows="$work/audit-$setting.$round.rows" \
        --benchmark_min_time=0.5 > /dev/null 2> "$work/audit-$setting.log" || { cat "$work/audit-$setting.log" >&2; exit 1; }
    done
  done
  "$audit_bench" --vantiro-audit=writer --vantiro-rows="$work/audit-writer.rows" \
    --benchmark_min_time=0.5 > /dev/null 2> "$work/audit-writer.log" || { cat "$work/audit-writer.log" >&2; exit 1; }
  {
    echo "## Decision log and metrics: what they add to one decision"
    echo
    echo "Dev host configuration, warm caches; each setting in its own process, the four settings one"
    echo "after the other, three rounds: the times are medians, the ratio is the median of the three"
    echo "side-by-side ratios (their range in brackets). \"log\" writes every decision to a file in /tmp,"
    echo "\"metrics\" counts them for the metrics route, \"log + metrics\" does both. Two regimes:"
    echo "\"paced\": bursts of 16 decisions, 0.5 ms apart, on each thread (at most ~30000 decisions per"
    echo "second and thread, so that the writer keeps up), the time of one decision on its thread;"
    echo "\"saturated\": back to back as fast as the threads go, wall time per decision over all"
    echo "threads; the writer cannot keep up, the lines it has no room for are shed and counted."
    echo "Load average (1 min) at the start of each round:$audit_loads."
    echo
    echo "| Decision | regime | threads | off | log | × off (range) | metrics | × off (range) | log + metrics | × off (range) | lines written / dropped (log; log + metrics) |"
    echo "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---|"
    awk -F'|' '
      function med(a, b, c) { return a > b ? (b > c ? b : (a > c ? c : a)) : (a > c ? a : (b > c ? c : b)) }
      function lo(a, b, c) { return a < b ? (a < c ? a : c) : (b < c ? b : c) }
      function hi(a, b, c) { return a > b ? (a > c ? a : c) : (b > c ? b : c) }
      function us(ns) { return ns >= 1000 ? sprintf("%.1f µs", ns / 1000) : sprintf("%.0f ns", ns) }
      function count(n) { return n >= 1e6 ? sprintf("%.1f M", n / 1e6) : n >= 1e3 ? sprintf("%.0f k", n / 1e3) : sprintf("%d", n) }
      FNR == 1 {
        setting = (FILENAME ~ /audit-off\./) ? "off" : (FILENAME ~ /audit-log\+metrics\./) ? "both" : \
          (FILENAME ~ /audit-metrics\./) ? "metrics" : "log"
        match(FILENAME, /\.[0-9]+\.rows$/); round = substr(FILENAME, RSTART + 1, RLENGTH - 6)
      }
      {
        key = $2 "|" $3; value[setting, round, key] = $4
        if (setting == "off" && round == 1) { order[++n] = key }
        written[setting, key] += $5; dropped[setting, key] += $6
      }
      END {
        for (i = 1; i <= n; i++) {
          k = order[i]; split(k, part, "|")
          name = part[1]; regime = "saturated"
          if (name ~ /^paced\//) { sub(/^paced\//, "", name); regime = "paced" }
          for (r = 1; r <= 3; r++) {
            t["off", r] = value["off", r, k]; t["log", r] = value["log", r, k]; t["both", r] = value["both", r, k]
            t["metrics", r] = value["metrics", r, k]
            rl[r] = t["log", r] / t["off", r]; rb[r] = t["both", r] / t["off", r]; rm[r] = t["metrics", r] / t["off", r]
          }
          printf "| %s | %s | %s | %s | %s | %.2f (%.2f-%.2f) | %s | %.2f (%.2f-%.2f) | %s | %.2f (%.2f-%.2f) | %s / %s; %s / %s |\n", name, regime, part[2],
            us(med(t["off", 1], t["off", 2], t["off", 3])), us(med(t["log", 1], t["log", 2], t["log", 3])),
            med(rl[1], rl[2], rl[3]), lo(rl[1], rl[2], rl[3]), hi(rl[1], rl[2], rl[3]),
            us(med(t["metrics", 1], t["metrics", 2], t["metrics", 3])),
            med(rm[1], rm[2], rm[3]), lo(rm[1], rm[2], rm[3]), hi(rm[1], rm[2], rm[3]),
            us(med(t["both", 1], t["both", 2], t["both", 3])),
            med(rb[1], rb[2], rb[3]), lo(rb[1], rb[2], rb[3]), hi(rb[1], rb[2], rb[3]),
            count(written["log", k]), count(dropped["log", k]), count(written["both", k]), count(dropped["both", k])
        }
      }' "$work"/audit-off.[123].rows "$work"/audit-log.[123].rows "$work"/audit-metrics.[123].rows \
        "$work"/audit-log+metrics.[123].rows
    echo
    awk -F'|' 'BEGIN { printf "The writer thread makes one line (the line of one decision of each kind, formatted again):" }
      $2 ~ /^format_line\// { sub(/^format_line\//, "", $2); printf " %s %.0f ns (%.1f million lines/s);", $2, $4, 1000 / $4 }
      END { printf "\n" }' "$work/audit-writer.rows"
    echo
    awk -F'|' 'BEGIN { printf "What the hooks of such a decision cost the deciding thread, the filter aside (its record filled and queued; wall time per decision):" }
      $2 ~ /^hooks\// { sub(/^hooks\//, "", $2); printf " %s on %s thread(s) %.0f ns;", $2, $3, $4 }
      END { printf "\n" }' "$work/audit-writer.rows"
    echo
  } >> "$work/report.md"
fi

# ---- 2c. the label-filtered search
search_bench="$build_dir/Benchmarks/VantiroSearchBenchmark"
if [ -x "$search_bench" ]; then
  echo "== label-filtered search of a worklist page (about ten seconds)" >&2
  "$search_bench" --vantiro-table="$work/search.md" > /dev/null 2> "$work/search.log" || { cat "$work/search.log" >&2; exit 1; }
  {
    echo "## Label-filtered search: a worklist page"
    echo
    echo "In-process, in the stand-in host: the study search below \"DicomWebSearchRoot\" (limit 50, the pages 0"
    echo "to 9 in turn) answered in DICOM JSON with the default attributes (the series of each study are read"
    echo "for its modalities and counts), against the host's own find of the same page (identifiers and main"
    echo "tags only) and against the same search for a user with the labels \"*\" (the whole archive's search,"
    echo "answered the same way). Target: the restricted page within 2 × the unrestricted search."
    echo
    cat "$work/search.md"
    echo
  } >> "$work/report.md"
fi
fi

# ---- 2c, over HTTP: the same worklist page through the dev host's front, against its own search
# A store of 10000 studies (two series of two instances each), their departments dept00 to dept19
# interleaved in the order of their identifiers; a user of dept03 and the admin of the sample service.
search_http_store() {
  awk 'BEGIN {
    printf "{ \"Patients\": [\n"
    for (i = 0; i < 10000; i++) {
      printf "%s{ \"ID\": \"%08x-0000aaaa-00000000-00000000-00000001\", \"PatientID\": \"P%05d\",", (i ? ",\n" : ""), i, i
      printf " \"MainDicomTags\": { \"PatientName\": \"PATIENT^%05d\", \"PatientBirthDate\": \"19700101\", \"PatientSex\": \"F\" },", i
      printf " \"Studies\": [ { \"ID\": \"%08x-0000bbbb-00000000-00000000-00000001\", \"StudyInstanceUID\": \"1.2.3.4.%d\",", i, i
      printf " \"Labels\": [ \"dept%02d\" ], \"MainDicomTags\": { \"StudyDescription\": \"Study %d\", \"StudyDate\": \"20240115\",", i % 20, i
      printf " \"StudyTime\": \"093000\", \"AccessionNumber\": \"ACC%05d\", \"StudyID\": \"S%d\" }, \"Series\": [", i, i
      for (s = 1; s <= 2; s++) {
        printf "%s { \"ID\": \"%08x-0000cccc-0000000%d-00000000-00000001\", \"SeriesInstanceUID\": \"1.2.3.4.%d.%d\",", (s > 1 ? "," : ""), i, s, i, s
        printf " \"MainDicomTags\": { \"Modality\": \"%s\", \"SeriesNumber\": \"%d\" }, \"Instances\": [", (s == 1 ? "CT" : "SR"), s
        for (n = 1; n <= 2; n++) {
          printf "%s { \"ID\": \"%08x-0000dddd-0000000%d-0000000%d-00000001\", \"SOPInstanceUID\": \"1.2.3.4.%d.%d.%d\" }", (n > 1 ? "," : ""), i, s, n, i, s, n
        }
        printf " ] }"
      }
      printf " ] } ] }"
    }
    printf "\n] }\n"
  }'
}

if [ "$http" = 1 ]; then
  echo "== label-filtered search over HTTP: wrk, ${duration} s per target and round" >&2
  search_http_store > "$work/search-store.json"
  cat > "$work/search-auth.json" <<'JSON'
{
  "users": {
    "bench-dept03-token": { "name": "dora", "permissions": [ "view" ], "authorized-labels": [ "dept03" ], "validity": 3600 },
    "bench-admin-token": { "name": "admin", "permissions": [ "all", "admin-permissions" ], "authorized-labels": [ "*" ], "validity": 3600 }
  }
}
JSON
  source scripts/lib/wait-for-port.sh
  "$auth_service" --data "$work/search-auth.json" --bind 127.0.0.1 --port 0 \
    --port-file "$work/search-auth.port" > "$work/search-auth.log" 2>&1 &
  pids+=($!)
  search_auth_port=$(wait_for_port "$!" "$work/search-auth.port" "$work/search-auth.log")
  printf '{ "Authorization": { "WebServiceRootUrl": "http://127.0.0.1:%s/" } }\n' "$search_auth_port" \
    > "$work/search-runtime.json"
  "$devhost" --plugin "$plugin" --config Samples/config/devhost.json --config "$work/search-runtime.json" \
    --data "$work/search-store.json" --bind 127.0.0.1 --port 0 --port-file "$work/search-host.port" \
    > "$work/search-host.log" 2>&1 &
  search_pid=$!
  pids+=("$search_pid")
  search_port=$(wait_for_port "$search_pid" "$work/search-host.port" "$work/search-host.log")
  rss() { awk -v key="$2:" '$1 == key { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
  rss_started=$(rss "$search_pid" VmRSS)

  search_base="http://127.0.0.1:$search_port"
  search_cases="restricted whole"
  declare -A search_url search_token
  search_url[restricted]="$search_base/auth/dicom-web/studies?limit=50"
  search_token[restricted]=bench-dept03-token
  search_url[whole]="$search_base/dicom-web/studies?limit=50"
  search_token[whole]=bench-admin-token
  # Each answers a page of 50 studies (and the restricted one only its department's); this also
  # fetches the profiles once
  for name in $search_cases; do
    curl -s --max-time 10 -H "token: ${search_token[$name]}" "${search_url[$name]}" > "$work/search-$name.json"
    count=$(grep -o '"0020000D"' "$work/search-$name.json" | wc -l)
    if [ "$count" != 50 ]; then
      echo "bench.sh: the $name search answered $count studies instead of 50:" >&2; head -c 500 "$work/search-$name.json" >&2
      exit 1
    fi
  done
  if grep -o '"ACC[0-9]*"' "$work/search-restricted.json" | tr -dc '0-9\n' | awk '$1 % 20 != 3 { bad = 1 } END { exit !bad }'; then
    echo "bench.sh: the restricted search answered a study of another department" >&2; exit 1
  fi

  # One connection (latency of one page at a time), the two targets in turn, in rounds
  search_rounds=${HTTP_ROUNDS:-3}
  for round in $(seq 1 "$search_rounds"); do
    for name in $search_cases; do
      timeout $((duration + 20)) wrk -t 1 -c 1 -d "${duration}s" --timeout 5s --latency \
        -H "token: ${search_token[$name]}" "${search_url[$name]}" > "$work/search-wrk-$name-$round.txt" 2>&1 || {
        echo "bench.sh: wrk failed against ${search_url[$name]}:" >&2; cat "$work/search-wrk-$name-$round.txt" >&2; exit 1; }
      if grep -q 'Non-2xx' "$work/search-wrk-$name-$round.txt"; then
        echo "bench.sh: the $name search was refused under wrk:" >&2; cat "$work/search-wrk-$name-$round.txt" >&2; exit 1
      fi
    done
  done
  rss_after=$(rss "$search_pid" VmRSS)
  rss_peak=$(rss "$search_pid" VmHWM)
  stop_servers

  # wrk's median latency in ms and its requests/s, per round
  search_p50() { awk '$1 == "50%" { v = $2; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms$/, "", v) } else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 } printf "%.3f\n", v }' "$1"; }
  search_rps() { sed -n 's/^Requests\/sec: *//p' "$1"; }
  spread() { sort -g | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.2f (%.2f to %.2f)", m, v[1], v[NR] }'; }
  {
    echo "## Label-filtered search over HTTP: a worklist page"
    echo
    echo "The dev host with the plug-in over 10000 studies in 20 departments (two series of two instances each),"
    echo "one connection, ${duration} s per target, the two targets in turn in $search_rounds rounds: GET"
    echo "/auth/dicom-web/studies?limit=50 for a user of one department (500 studies) against the dev host's own"
    echo "GET /dicom-web/studies?limit=50 for the admin (labels \"*\"). Both answer the study level's default attributes."
    echo "Median over the rounds (lowest to highest). Target: the restricted page within 2 × the host's search."
    echo
    echo "| Worklist page over HTTP | median latency (ms) | requests/s | × host's search (latency) |"
    echo "|---|---:|---:|---:|"
    for name in whole restricted; do
      label="host's own search, admin"
      [ "$name" = restricted ] && label="filtered search, user of one department"
      search_ratio=$(for round in $(seq 1 "$search_rounds"); do
        awk -v a="$(search_p50 "$work/search-wrk-$name-$round.txt")" -v b="$(search_p50 "$work/search-wrk-whole-$round.txt")" \
          'BEGIN { printf "%.4f\n", a / b }'; done | spread)
      echo "| $label | $(for round in $(seq 1 "$search_rounds"); do search_p50 "$work/search-wrk-$name-$round.txt"; done | spread)" \
           "| $(for round in $(seq 1 "$search_rounds"); do search_rps "$work/search-wrk-$name-$round.txt"; done | spread) | $search_ratio |"
    done
    echo
    echo "Resident size of the dev host: ${rss_started} MiB once started (store loaded), ${rss_after} MiB after the runs"
    echo "(peak ${rss_peak} MiB)."
    echo
  } >> "$work/report.md"
fi

# ---- 3. over HTTP
source scripts/lib/wait-for-port.sh

port_is_free() {
  ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# The cardio user of the sample data, on a study of its label, an instance of
# that study and the study's DICOMweb series.
token=demo-cardio-token
paths=(
  /studies/2d7e9a41-6c3b8f05-a1e4d729-0f6b3c8e-5d2a9b74
  /instances/3c9a5e1f-7b2d4f08-6e1a3c9d-8f0b5e27-1a4d7c63
  /dicom-web/studies/1.2.826.0.1.3680043.10.511.1.1/series/1.2.826.0.1.3680043.10.511.1.1.1/metadata
)

# Prints "requests/s|non-2xx|socket errors|average latency" of one bounded wrk run.
run_wrk() {
  local url=$1 connections=$2 threads output
  threads=$(( connections < 4 ? connections : 4 ))
  output=$(timeout $((duration + 20)) wrk -t "$threads" -c "$connections" -d "${duration}s" --timeout 5s \
             -s Benchmarks/http/requests.lua "$url" -- "$token" "${paths[@]}" 2>&1) || {
    echo "bench.sh: wrk failed against $url:" >&2; echo "$output" >&2; return 1; }
  local rps non2xx errors latency
  rps=$(echo "$output" | sed -n 's/^Requests\/sec: *//p')
  non2xx=$(echo "$output" | sed -n 's/^ *Non-2xx or 3xx responses: *//p')
  errors=$(echo "$output" | sed -n 's/^ *Socket errors: *//p' | sed 's/,/;/g')
  latency=$(echo "$output" | awk '$1 == "Latency" { print $2; exit }')
  echo "${rps:-0}|${non2xx:-0}|${errors:-none}|${latency:-?}"
}

check_granted() {
  local name=$1 base=$2 path code
  for path in "${paths[@]}"; do
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 -H "token: $token" "$base$path" || true)
    if [ "$code" != 200 ]; then
      echo "bench.sh: $name answered $code to GET $path with the cardio token" >&2
      return 1
    fi
  done
}

if [ "$http" = 1 ]; then
  echo "== over HTTP: wrk, ${duration} s per target" >&2

  "$auth_service" --data Samples/data/auth-service.json --bind 127.0.0.1 --port 0 \
    --port-file "$work/auth.port" > "$work/auth.log" 2>&1 &
  pids+=($!)
  auth_port=$(wait_for_port "$!" "$work/auth.port" "$work/auth.log")

  printf '{ "Authorization": { "WebServiceRootUrl": "http://127.0.0.1:%s/" } }\n' "$auth_port" > "$work/runtime.json"

  "$devhost" --plugin "$plugin" --config Samples/config/devhost.json --config "$work/runtime.json" \
    --data Samples/data/store.json --bind 127.0.0.1 --port 0 --port-file "$work/with.port" \
    > "$work/devhost-with.log" 2>&1 &
  pids+=($!)
  with_port=$(wait_for_port "$!" "$work/with.port" "$work/devhost-with.log")

  # The same with --verbose: every INFO line (one per request, and the plug-in's) written to its file
  "$devhost" --plugin "$plugin" --config Samples/config/devhost.json --config "$work/runtime.json" \
    --data Samples/data/store.json --bind 127.0.0.1 --port 0 --port-file "$work/verbose.port" --verbose \
    > "$work/devhost-verbose.log" 2>&1 &
  pids+=($!)
  verbose_port=$(wait_for_port "$!" "$work/verbose.port" "$work/devhost-verbose.log")

  "$devhost" --config Samples/config/devhost.json --config "$work/runtime.json" \
    --data Samples/data/store.json --bind 127.0.0.1 --port 0 --port-file "$work/without.port" \
    > "$work/devhost-without.log" 2>&1 &
  pids+=($!)
  without_port=$(wait_for_port "$!" "$work/without.port" "$work/devhost-without.log")

  user_line=""
  if [ "$(id -u)" -eq 0 ]; then
    user_line="user $(id -un) $(id -gn);"
  fi
  nginx_port=""
  for attempt in 1 2 3 4 5 6 7 8; do
    candidate=$((20000 + RANDOM % 30000))
    port_is_free "$candidate" || continue
    sed -e "s|@WORK@|$work|g" -e "s|@PORT@|$candidate|g" -e "s|@HOST_PORT@|$without_port|g" \
        -e "s|@AUTH_PORT@|$auth_port|g" -e "s|@USER_LINE@|$user_line|g" \
        Benchmarks/http/nginx.conf.in > "$work/nginx.conf"
    /usr/sbin/nginx -p "$work" -e "$work/nginx-error.log" -c "$work/nginx.conf" > "$work/nginx.log" 2>&1 &
    nginx_pid=$!
    for i in $(seq 1 100); do
      if ! kill -0 "$nginx_pid" 2>/dev/null || ! port_is_free "$candidate"; then break; fi
      sleep 0.05
    done
    if kill -0 "$nginx_pid" 2>/dev/null; then
      pids+=("$nginx_pid")
      nginx_port=$candidate
      break
    fi
  done
  [ -n "$nginx_port" ] || { echo "bench.sh: nginx did not start:" >&2; cat "$work/nginx.log" "$work/nginx-error.log" >&2 2>/dev/null; exit 1; }

  check_granted "the dev host with the plug-in" "http://127.0.0.1:$with_port"
  check_granted "the dev host with the plug-in, verbose" "http://127.0.0.1:$verbose_port"
  check_granted "the dev host without the plug-in" "http://127.0.0.1:$without_port"
  check_granted "nginx" "http://127.0.0.1:$nginx_port"
  refused_with=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:$with_port${paths[0]}" || true)
  refused_nginx=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:$nginx_port${paths[0]}" || true)

  # Each target in turn, at a low and at a high number of connections, in rounds (HTTP_ROUNDS,
  # default 3): each round's ratio is taken against the dev host without the plug-in of the same round
  rounds=${HTTP_ROUNDS:-3}
  declare -A results
  declare -A ratios
  field() { echo "$1" | cut -d'|' -f"$2"; }
  ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "?" }'; }
  for round in $(seq 1 "$rounds"); do
    for connections in 4 32; do
      results[without,$connections,$round]=$(run_wrk "http://127.0.0.1:$without_port" "$connections")
      results[with,$connections,$round]=$(run_wrk "http://127.0.0.1:$with_port" "$connections")
      results[verbose,$connections,$round]=$(run_wrk "http://127.0.0.1:$verbose_port" "$connections")
      results[nginx,$connections,$round]=$(run_wrk "http://127.0.0.1:$nginx_port" "$connections")
      base_rps=$(field "${results[without,$connections,$round]}" 1)
      for target in without with verbose nginx; do
        ratios[$target,$connections]+="$(ratio "$(field "${results[$target,$connections,$round]}" 1)" "$base_rps") "
      done
    done
  done
  stop_servers

  # "median (min-max)" of the numbers given
  spread() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.2f (%.2f-%.2f)", m, v[1], v[NR] }'; }
  # the median of one field over the rounds
  median_field() {
    local target=$1 connections=$2 index=$3 r values=()
    for r in $(seq 1 "$rounds"); do values+=("$(field "${results[$target,$connections,$r]}" "$index" | tr -d 'a-zµ')"); done
    printf '%s\n' "${values[@]}" | sort -g | awk '{ v[NR] = $1 } END { printf "%s", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
  }

  {
    echo "## Over HTTP: wrk, ${duration} s per target and connection count, $rounds rounds, same run"
    echo
    echo "Request mix: GET of a study, one of its instances and the metadata of its DICOMweb series, cycled, with the"
    echo "header \"token: $token\" (a user whose label the study carries); every answer is expected 200."
    echo "Each dev host writes its log to a file, at its default level (WARNING, as a production host) except"
    echo "the verbose one (--verbose: INFO, one line per request and the plug-in's lines); nginx keeps no access log."
    echo "Requests per second and latency: the median of the rounds; the ratio: the median of each round's ratio to the"
    echo "dev host without the plug-in of the same round, with its range over the rounds."
    echo
    echo "| Target | connections | requests per second | × dev host without plug-in (min-max) | average latency | non-2xx answers (last round) | socket errors (last round) |"
    echo "|---|---:|---:|---:|---:|---:|---|"
    for connections in 4 32; do
      for target in without with verbose nginx; do
        case "$target" in
          without) name="dev host without the plug-in (no check)" ;;
          with) name="dev host with the plug-in (warm caches)" ;;
          verbose) name="dev host with the plug-in, --verbose (every INFO line to its file)" ;;
          nginx) name="nginx auth_request to the sample web service, then the dev host without the plug-in" ;;
        esac
        # shellcheck disable=SC2086
        row=${results[$target,$connections,$rounds]}
        echo "| $name | $connections | $(median_field "$target" "$connections" 1) | $(spread ${ratios[$target,$connections]}) | $(field "$row" 4) | $(field "$row" 2) | $(field "$row" 3) |"
      done
    done
    echo
    for connections in 4 32; do
      echo "- $connections connections: the dev host with the plug-in serves $(ratio "$(median_field with "$connections" 1)" "$(median_field nginx "$connections" 1)") × the requests per second of nginx with auth_request (medians)."
    done
    echo "- Without a token, the dev host with the plug-in answered $refused_with and nginx $refused_nginx to GET ${paths[0]}."
    echo
  } >> "$work/report.md"
fi

# ---- 3b. over HTTP, the decision log's cost: the dev host with the plug-in, without and with
# "DecisionLog" (and "Metrics"), in turn, at 32 connections
if [ "$http" = 1 ]; then
  echo "== over HTTP: the decision log, ${duration} s per target" >&2
  "$auth_service" --data Samples/data/auth-service.json --bind 127.0.0.1 --port 0 \
    --port-file "$work/audit-auth.port" > "$work/audit-auth.log" 2>&1 &
  pids+=($!)
  audit_auth_port=$(wait_for_port "$!" "$work/audit-auth.port" "$work/audit-auth.log")

  declare -A audit_results
  for setting in off log; do
    if [ "$setting" = off ]; then
      printf '{ "Authorization": { "WebServiceRootUrl": "http://127.0.0.1:%s/" } }\n' "$audit_auth_port"
    else
      printf '{ "Authorization": { "WebServiceRootUrl": "http://127.0.0.1:%s/", "DecisionLog": { "Path": "%s" }, "Metrics": { "Enabled": true } } }\n' \
        "$audit_auth_port" "$work/decisions.log"
    fi > "$work/audit-$setting.json"
    "$devhost" --plugin "$plugin" --config Samples/config/devhost.json --config "$work/audit-$setting.json" \
      --data Samples/data/store.json --bind 127.0.0.1 --port 0 --port-file "$work/audit-$setting.port" \
      > /dev/null 2> "$work/audit-devhost-$setting.log" &
    pids+=($!)
    audit_port=$(wait_for_port "$!" "$work/audit-$setting.port" "$work/audit-devhost-$setting.log")
    check_granted "the dev host ($setting)" "http://127.0.0.1:$audit_port"
    audit_results[$setting]=$(run_wrk "http://127.0.0.1:$audit_port" 32)
  done
  stop_servers
  audit_lines=$(grep -c '"kind":"filter"' "$work/decisions.log" 2>/dev/null || echo 0)
  audit_dropped=$(sed -n 's/.*"dropped-lines":\([0-9]*\).*/\1/p' "$work/decisions.log" 2>/dev/null | awk '{ s += $1 } END { print s + 0 }')

  {
    echo "## Over HTTP: the decision log and the metrics"
    echo
    echo "The request mix above, 32 connections, ${duration} s each; both dev hosts discard their own log."
    echo
    echo "| Target | requests per second | × without the decision log | average latency | non-2xx answers |"
    echo "|---|---:|---:|---:|---:|"
    off_rps=$(echo "${audit_results[off]}" | cut -d'|' -f1)
    for setting in off log; do
      row=${audit_results[$setting]}
      case "$setting" in
        off) name="dev host with the plug-in" ;;
        log) name="the same, with \"DecisionLog\" and \"Metrics\"" ;;
      esac
      echo "| $name | $(echo "$row" | cut -d'|' -f1) | $(awk -v a="$(echo "$row" | cut -d'|' -f1)" -v b="$off_rps" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "?" }') | $(echo "$row" | cut -d'|' -f4) | $(echo "$row" | cut -d'|' -f2) |"
    done
    echo
    echo "- The decision log holds $audit_lines lines of the filter; $audit_dropped were dropped (queue full) and counted."
    echo
  } >> "$work/report.md"
fi

# ---- 4. a viewer's load
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "?" }'; }

# Median of numbers read on stdin.
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "?"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%g\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

if [ "$viewer" = 1 ]; then
  [ -z "$before" ] || [ -e "$before" ] || { echo "bench.sh: --before: $before is missing" >&2; exit 1; }
  viewer_runs=5
  viewer_passes=6
  echo "== viewer load: $viewer_runs runs of 1 cold and $((viewer_passes - 1)) warm passes per case" >&2

  # Each case's passes, one file per run: "pass seconds requests failed exchanges connections rest-calls"
  run_viewer() {
    local name=$1 mode=$2 library=$3 run
    for run in $(seq 1 "$viewer_runs"); do
      VANTIRO_BENCH_PLUGIN="$library" timeout 300 "$viewer_load" --vantiro-mode="$mode" --passes="$viewer_passes" \
        --vantiro-out="$work/viewer-$name.run$run.txt" 2> "$work/viewer-$name.run$run.log" || {
        echo "bench.sh: the viewer load ($name) failed:" >&2; cat "$work/viewer-$name.run$run.log" >&2; return 1; }
    done
  }

  cases="none user provider resource validation"
  run_viewer none none ""
  run_viewer user user ""
  run_viewer provider provider ""
  run_viewer resource resource ""
  run_viewer validation validation ""
  if [ -n "$before" ]; then
    run_viewer user-before user "$before"
    run_viewer resource-before resource "$before"
    run_viewer validation-before validation "$before"
    cases="$cases user-before resource-before validation-before"
  fi

  cold() { cat "$work"/viewer-"$1".run*.txt | awk '$1 == 0 { print $2 }' | median; }
  warm() { cat "$work"/viewer-"$1".run*.txt | awk '$1 > 0 { print $2 }' | median; }
  # Column c of the cold passes (median over the runs), or of the warm passes
  cold_count() { cat "$work"/viewer-"$1".run*.txt | awk -v c="$2" '$1 == 0 { print $c }' | median; }
  warm_count() { cat "$work"/viewer-"$1".run*.txt | awk -v c="$2" '$1 > 0 { print $c }' | median; }
  failures() { cat "$work"/viewer-"$1".run*.txt | awk '{ n += $4 } END { print n + 0 }'; }
  # "min-max" of the pass times that the condition selects, over every process of the case
  range() { cat "$work"/viewer-"$1".run*.txt | awk "$2"' { t = $2; if (n++ == 0 || t < lo) lo = t; if (t > hi) hi = t } END { printf "%.3f-%.3f", lo, hi }'; }

  reference=$(warm none)
  {
    echo "## A viewer's load: a 500-instance study over 16 kept-alive connections"
    echo
    echo "One pass GETs \"/instances/{id}/file\" and the DICOMweb frame \".../instances/{uid}/frames/1\" of each"
    echo "of the 500 instances (4 series) of a generated study, 1000 GETs, through the dev host's HTTP front in"
    echo "one process with the stand-in host and the loopback web service (which keeps connections alive);"
    echo "16 connections, opened before timing, each take the next request when they have their answer."
    echo "Cold: the first pass after the plug-in started; warm: the $((viewer_passes - 1)) passes after it."
    echo "Times are medians over $viewer_runs processes (their range in brackets); × is against the warm pass without the plug-in."
    echo "Log lines are counted and dropped for every case (the dev host's own request lines too)."
    echo
    echo "| Case | pass | time | × without plug-in | web-service exchanges | web-service connections | host REST calls | failed GETs |"
    echo "|---|---|---:|---:|---:|---:|---:|---:|"
    for name in $cases; do
      case "$name" in
        none) label="without the plug-in" ;;
        user) label="user token (dev host configuration)" ;;
        provider) label="identity provider's token (dev host configuration and \"OpenIdConnect\")" ;;
        resource) label="resource token (dev host configuration)" ;;
        validation) label="resource token (token validation only)" ;;
        user-before) label="user token, library given by --before" ;;
        resource-before) label="resource token (dev host configuration), library given by --before" ;;
        validation-before) label="resource token (token validation only), library given by --before" ;;
      esac
      c=$(cold "$name"); w=$(warm "$name")
      echo "| $label | cold | $(awk -v t="$c" 'BEGIN { printf "%.3f s", t }') ($(range "$name" '$1 == 0')) | $(ratio "$c" "$reference") | $(cold_count "$name" 5) | $(cold_count "$name" 6) | $(cold_count "$name" 7) | $(failures "$name") |"
      echo "| $label | warm | $(awk -v t="$w" 'BEGIN { printf "%.3f s", t }') ($(range "$name" '$1 > 0')) | $(ratio "$w" "$reference") | $(warm_count "$name" 5) | $(warm_count "$name" 6) | $(warm_count "$name" 7) | |"
    done
    echo
  } >> "$work/report.md"
fi

# ---- 5. several servers behind one Redis
if [ "$servers" = 1 ]; then
  shared_bench="$build_dir/Benchmarks/VantiroSharedLayerBenchmark"
  [ -e "$shared_bench" ] || { echo "bench.sh: $shared_bench is missing (build first, or drop --no-build)" >&2; exit 1; }
  command -v redis-server > /dev/null || { echo "bench.sh: redis-server is missing (scripts/install-deps.sh)" >&2; exit 1; }
  echo "== several servers: a local miss served from Redis, three dev hosts under one load" >&2

  mkdir -p "$work/redis"
  redis_port=""
  for attempt in 1 2 3 4 5 6 7 8; do
    candidate=$((20000 + RANDOM % 30000))
    port_is_free "$candidate" || continue
    redis-server --bind 127.0.0.1 --port "$candidate" --dir "$work/redis" --save "" --appendonly no \
      > "$work/redis.log" 2>&1 &
    redis_pid=$!
    for i in $(seq 1 100); do
      redis-cli -p "$candidate" ping > /dev/null 2>&1 && { redis_port=$candidate; break; }
      kill -0 "$redis_pid" 2>/dev/null || break
      sleep 0.05
    done
    if [ -n "$redis_port" ]; then pids+=("$redis_pid"); break; fi
    kill "$redis_pid" 2>/dev/null || true; wait "$redis_pid" 2>/dev/null || true
  done
  [ -n "$redis_port" ] || { echo "bench.sh: redis-server did not start:" >&2; cat "$work/redis.log" >&2; exit 1; }

  timeout 300 "$shared_bench" --redis-port "$redis_port" --vantiro-table="$work/shared-miss.md" \
    > /dev/null 2> "$work/shared-miss.log" || { cat "$work/shared-miss.log" >&2; exit 1; }

  # Three dev hosts, each loaded by its own wrk at once, without then with "Redis".
  # Every GET carries one of many user tokens, so that the hosts must learn profiles.
  for n in $(seq 1 300); do echo "\"bench-user-$n\": { \"name\": \"user$n\", \"permissions\": [\"view\"], \"authorized-labels\": [\"cardio\"], \"validity\": 600 }"; done |
    paste -sd, | sed 's/^/{ "users": {/; s/$/} }/' > "$work/bench-users.json"

  three_servers() {  # NAME REDIS_OPTION: "requests/s|exchanges|non-2xx"
    local name=$1 option=$2 n ports=() wrk_pids=() own=()
    "$auth_service" --data "$work/bench-users.json" --bind 127.0.0.1 --port 0 \
      --port-file "$work/$name-auth.port" > "$work/$name-auth.log" 2>&1 &
    own+=($!); pids+=($!)
    local auth_port
    auth_port=$(wait_for_port "$!" "$work/$name-auth.port" "$work/$name-auth.log")
    printf '{ "Authorization": { "WebServiceRootUrl": "http://127.0.0.1:%s/", "TokenHttpHeaders": "token"%s } }\n' \
      "$auth_port" "$option" > "$work/$name-runtime.json"
    for n in 1 2 3; do
      "$devhost" --plugin "$plugin" --config Samples/config/devhost.json --config "$work/$name-runtime.json" \
        --data Samples/data/store.json --bind 127.0.0.1 --port 0 --port-file "$work/$name-$n.port" \
        > /dev/null 2> "$work/$name-$n.log" &
      own+=($!); pids+=($!)
      ports+=("$(wait_for_port "$!" "$work/$name-$n.port" "$work/$name-$n.log")")
    done
    for n in 1 2 3; do
      timeout $((duration + 20)) wrk -t 2 -c 8 -d "${duration}s" --timeout 5s -s Benchmarks/http/several-users.lua \
        "http://127.0.0.1:${ports[$((n - 1))]}" -- 300 "${paths[0]}" > "$work/$name-wrk-$n.txt" 2>&1 &
      wrk_pids+=($!)
    done
    wait "${wrk_pids[@]}"
    local rps non2xx exchanges
    rps=$(cat "$work"/"$name"-wrk-*.txt | sed -n 's/^Requests\/sec: *//p' | awk '{ s += $1 } END { printf "%.0f", s }')
    non2xx=$(cat "$work"/"$name"-wrk-*.txt | sed -n 's/^ *Non-2xx or 3xx responses: *//p' | awk '{ s += $1 } END { print s + 0 }')
    exchanges=$(grep -c 'POST /user/get-profile' "$work/$name-auth.log" || true)
    for n in "${own[@]}"; do kill "$n" 2>/dev/null || true; done
    for n in "${own[@]}"; do wait "$n" 2>/dev/null || true; done
    echo "$rps|$exchanges|$non2xx"
  }

  redis_option=", \"Redis\": { \"Url\": \"redis://127.0.0.1:$redis_port\", \"Secret\": \"benchmark-secret-0123456789\", \"KeyPrefix\": \"three:\" }"
  local_only=$(three_servers local "")
  with_redis=$(three_servers shared "$redis_option")
  stop_servers

  field() { echo "$1" | cut -d'|' -f"$2"; }
  {
    echo "## Several servers behind one Redis"
    echo
    echo "A local miss, in process (a SharedAnswerCache over a memory cache; redis-server on 127.0.0.1):"
    echo
    cat "$work/shared-miss.md"
    echo
    echo "Three dev hosts with the plug-in, one sample web service, ${duration} s of three wrk at once (one per host,"
    echo "8 connections each); each GET of the study carries one of 300 user tokens (validity 600 s), drawn at random:"
    echo
    echo "| Hosts | requests per second (sum) | profile exchanges with the web service | non-2xx answers |"
    echo "|---|---:|---:|---:|"
    echo "| three, each with its own caches | $(field "$local_only" 1) | $(field "$local_only" 2) | $(field "$local_only" 3) |"
    echo "| three sharing one Redis | $(field "$with_redis" 1) | $(field "$with_redis" 2) | $(field "$with_redis" 3) |"
    echo
    echo "- One host alone would ask for each of the 300 profiles once: 300 exchanges at most."
    echo
  } >> "$work/report.md"
fi

# ---- 6. identity providers: a decision with a provider's token, warm and cold
if [ "$inprocess" = 1 ]; then
  identity_bench="$build_dir/Benchmarks/VantiroIdentityBenchmark"
  [ -e "$identity_bench" ] || { echo "bench.sh: $identity_bench is missing (build first, or drop --no-build)" >&2; exit 1; }
  echo "== identity providers: a decision with a provider's token, warm and cold" >&2
  timeout 300 "$identity_bench" --vantiro-table="$work/identity.md" > /dev/null 2> "$work/identity.log" ||
    { cat "$work/identity.log" >&2; exit 1; }
  timeout 300 "$identity_bench" --vantiro-mode=keys --vantiro-table="$work/identity-keys.md" \
    --benchmark_enable_random_interleaving=true --benchmark_min_time=0.2 > /dev/null 2> "$work/identity-keys.log" ||
    { cat "$work/identity-keys.log" >&2; exit 1; }
  {
    echo "## Identity providers: a decision with an OpenID Connect provider's token"
    echo
    echo "In process, the dev host configuration plus one provider (a loopback server of the benchmark, RS256 keys):"
    echo
    cat "$work/identity.md"
    echo
    echo "The key of a verified token, each construction alone (Google Benchmark):"
    echo
    cat "$work/identity-keys.md"
    echo
  } >> "$work/report.md"
fi

# ---- 7. the soak: many users and resource tokens over many instances, for minutes, with the
# resident memory of the dev host with and without the plug-in read every 10 s
if [ "$soak" = 1 ]; then
  soak_studies=1000
  soak_per_study=31
  soak_users=20000
  soak_tokens=20000
  soak_connections=8
  soak_delay_ms=2
  soak_seconds=$((soak_minutes * 60))
  echo "== soak: $soak_minutes min, $soak_users users and $soak_tokens resource tokens over $((soak_studies * soak_per_study)) instances" >&2

  # One patient, study and series per study of the soak; the identifiers are those of soak.lua
  awk -v studies="$soak_studies" -v per="$soak_per_study" 'BEGIN {
    printf "{ \"Patients\": ["
    for (s = 0; s < studies; s++) {
      printf "%s{ \"ID\": \"%08x-00000000-00000000-%08x-00000000\", \"PatientID\": \"SOAK-%d\", \"Studies\": [", (s ? ", " : ""), 1, s, s
      printf "{ \"ID\": \"%08x-00000000-00000000-%08x-00000000\", \"StudyInstanceUID\": \"1.2.826.0.1.3680043.10.999.%d\", \"Labels\": [\"cardio\"], \"Series\": [", 2, s, s
      printf "{ \"ID\": \"%08x-00000000-00000000-%08x-00000000\", \"SeriesInstanceUID\": \"1.2.826.0.1.3680043.10.999.%d.1\", \"Instances\": [", 3, s, s
      for (i = s * per; i < (s + 1) * per; i++) {
        printf "%s{ \"ID\": \"%08x-00000000-00000000-%08x-%08x\", \"SOPInstanceUID\": \"1.2.826.0.1.3680043.10.999.%d.1.%d\" }", (i > s * per ? ", " : ""), 4, s, i, s, i
      }
      printf "] }] }] }"
    }
    printf "] }\n"
  }' > "$work/soak-store.json"
  awk -v studies="$soak_studies" -v users="$soak_users" -v tokens="$soak_tokens" 'BEGIN {
    printf "{ \"users\": {"
    for (n = 1; n <= users; n++) {
      printf "%s\"soak-user-%d\": { \"name\": \"user%d\", \"permissions\": [\"view\"], \"authorized-labels\": [\"cardio\"], \"validity\": 60 }", (n > 1 ? ", " : ""), n, n
    }
    printf " }, \"resource-tokens\": {"
    for (k = 1; k <= tokens; k++) {
      printf "%s\"soak-share-%d\": { \"type\": \"viewer-instant-link\", \"studies\": [\"1.2.826.0.1.3680043.10.999.%d\"], \"methods\": [\"get\"], \"validity\": 60 }", (k > 1 ? ", " : ""), k, (k - 1) % studies
    }
    printf " } }\n"
  }' > "$work/soak-auth.json"

  "$auth_service" --data "$work/soak-auth.json" --bind 127.0.0.1 --port 0 \
    --port-file "$work/soak-auth.port" > /dev/null 2> "$work/soak-auth.log" &
  pids+=($!)
  soak_auth_port=$(wait_for_port "$!" "$work/soak-auth.port" "$work/soak-auth.log")
  printf '{ "Authorization": { "WebServiceRootUrl": "http://127.0.0.1:%s/" } }\n' "$soak_auth_port" > "$work/soak-runtime.json"

  # The dev hosts keep no records per URI (they never do unless a test turns them on); each
  # writes its log to a file at its default level
  "$devhost" --plugin "$plugin" --config Samples/config/devhost.json --config "$work/soak-runtime.json" \
    --data "$work/soak-store.json" --bind 127.0.0.1 --port 0 --port-file "$work/soak-with.port" \
    > "$work/soak-with.log" 2>&1 &
  soak_with_pid=$!
  pids+=($!)
  soak_with_port=$(wait_for_port "$!" "$work/soak-with.port" "$work/soak-with.log")
  "$devhost" --config Samples/config/devhost.json --config "$work/soak-runtime.json" \
    --data "$work/soak-store.json" --bind 127.0.0.1 --port 0 --port-file "$work/soak-without.port" \
    > "$work/soak-without.log" 2>&1 &
  soak_without_pid=$!
  pids+=($!)
  soak_without_port=$(wait_for_port "$!" "$work/soak-without.port" "$work/soak-without.log")

  for target in "with:$soak_with_port" "without:$soak_without_port"; do
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 -H "token: soak-share-1" \
      "http://127.0.0.1:${target#*:}/instances/00000004-00000000-00000000-00000000-00000000" || true)
    [ "$code" = 200 ] || { echo "bench.sh: the soak's dev host ${target%%:*} the plug-in answered $code" >&2; exit 1; }
  done

  rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
  soak_wrk_pids=()
  for target in "with:$soak_with_port" "without:$soak_without_port"; do
    timeout $((soak_seconds + 60)) wrk -t 2 -c "$soak_connections" -d "${soak_seconds}s" --timeout 5s \
      -s Benchmarks/http/soak.lua "http://127.0.0.1:${target#*:}" -- \
      "$soak_studies" "$soak_per_study" "$soak_users" "$soak_tokens" "$soak_delay_ms" > "$work/soak-wrk-${target%%:*}.txt" 2>&1 &
    soak_wrk_pids+=($!)
  done
  soak_load="$(cut -d' ' -f1-3 /proc/loadavg)"
  : > "$work/soak-rss.txt"
  soak_start=$(date +%s)
  while :; do
    elapsed=$(( $(date +%s) - soak_start ))
    echo "$elapsed $(rss_kib "$soak_with_pid") $(rss_kib "$soak_without_pid")" >> "$work/soak-rss.txt"
    [ "$elapsed" -lt "$soak_seconds" ] || break
    sleep 10
  done
  wait "${soak_wrk_pids[@]}" || true
  soak_load_end="$(cut -d' ' -f1-3 /proc/loadavg)"
  soak_errors=$(grep -c ' ERROR: ' "$work/soak-with.log" || true)
  soak_other_errors=$(grep ' ERROR: ' "$work/soak-with.log" | grep -vc 'received HTTP status 401' || true)
  stop_servers

  soak_rps() { sed -n 's/^Requests\/sec: *//p' "$work/soak-wrk-$1.txt"; }
  soak_non2xx() { sed -n 's/^ *Non-2xx or 3xx responses: *//p' "$work/soak-wrk-$1.txt" | awk '{ s += $1 } END { print s + 0 }'; }
  soak_requests() { awk '$2 == "requests" && $3 == "in" { print $1 }' "$work/soak-wrk-$1.txt"; }
  # "start end slope" in MiB and MiB per minute of column c (kiB), the slope by least squares over
  # the samples of the last half of the run
  soak_figures() {
    awk -v c="$1" -v half=$((soak_seconds / 2)) '
      NR == 1 { first = $c }
      { last = $c }
      $1 >= half { n++; x = $1 / 60; y = $c / 1024; sx += x; sy += y; sxx += x * x; sxy += x * y }
      END {
        slope = (n > 1 && n * sxx - sx * sx != 0) ? (n * sxy - sx * sy) / (n * sxx - sx * sx) : 0
        printf "%.1f %.1f %.3f", first / 1024, last / 1024, slope
      }' "$work/soak-rss.txt"
  }
  awk '{ print $1, $2, $3, $2 - $3 }' "$work/soak-rss.txt" > "$work/soak-rss4.txt"
  mv "$work/soak-rss4.txt" "$work/soak-rss.txt"
  cp "$work/soak-rss.txt" "$build_dir/soak-rss.txt"
  read -r with_first with_last with_slope <<< "$(soak_figures 2)"
  read -r without_first without_last without_slope <<< "$(soak_figures 3)"
  read -r part_first part_last part_slope <<< "$(soak_figures 4)"
  soak_step=60
  soak_step_text="minute"
  if [ "$soak_minutes" -ge 10 ]; then soak_step=120; soak_step_text="2 minutes"; fi
  # The first sample of each step
  soak_samples=$(awk -v step="$soak_step" '($1 - $1 % step) != previous || NR == 1 {
      previous = $1 - $1 % step; printf " %d min %.1f / %.1f / %.1f;", $1 / 60, $2 / 1024, $3 / 1024, $4 / 1024 }' "$work/soak-rss.txt")

  {
    echo "## Soak: $soak_minutes minutes of many users and resource tokens"
    echo
    echo "$soak_users user tokens (validity 60 s) and $soak_tokens resource tokens (validity 60 s, $((soak_tokens / soak_studies)) per study)"
    echo "over $((soak_studies * soak_per_study)) instances ($soak_studies studies of $soak_per_study instances); each GET of an instance,"
    echo "drawn at random, carries a user token or a resource token of its study, half and half. The dev host"
    echo "with the plug-in and the dev host without it, at once, each under its own wrk ($soak_connections connections,"
    echo "each request ${soak_delay_ms} ms after the last answer of its connection); neither keeps records per URI,"
    echo "both log to a file at their default level. Resident memory (VmRSS) read every 10 s; the slope"
    echo "is a least-squares fit over the samples of the last half of the run. The plug-in's part is the"
    echo "difference of the two (the host's own store and buffers are in both)."
    echo "Load average at start: $soak_load; at the end: $soak_load_end."
    echo
    echo "| Dev host | requests per second | requests | non-2xx answers | resident at start | at the end | slope over the last half |"
    echo "|---|---:|---:|---:|---:|---:|---:|"
    echo "| with the plug-in | $(soak_rps with) | $(soak_requests with) | $(soak_non2xx with) | $with_first MiB | $with_last MiB | $with_slope MiB/min |"
    echo "| without the plug-in | $(soak_rps without) | $(soak_requests without) | $(soak_non2xx without) | $without_first MiB | $without_last MiB | $without_slope MiB/min |"
    echo "| the plug-in's part (difference) | | | | $part_first MiB | $part_last MiB | $part_slope MiB/min |"
    echo
    echo "- ERROR lines of the dev host with the plug-in: $soak_errors, of which $soak_other_errors other than the web service's 401 to a resource token asked as a user's profile (logged once per token and refused-profile period)."
    echo "- Resident memory every $soak_step_text (MiB; with, without, the plug-in's part):$soak_samples"
    echo
  } >> "$work/report.md"
  head -n 200 "$work/soak-with.log" > "$build_dir/soak-devhost-with.head.log"
fi

mkdir -p "$(dirname "$out")"
cp "$work/report.md" "$out"
cat "$work/report.md"
echo "(report written to $out)" >&2
