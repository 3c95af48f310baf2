#!/usr/bin/env bash
# Benchmarks the greeter server beside a reference HTTP/2 server (nginx,
# answering every POST with the same 18-byte framed reply and a
# "grpc-status: 0" trailer), both loaded by h2load over loopback.
#
# Prints one table: requests/s, latency mean and p99, server CPU time per
# call (utime+stime from /proc), peak RSS (VmHWM), then RSS per idle
# connection and the CPU cost of a 4 MiB request.
#
# Usage: bench/run.sh [-n REQUESTS]   (default 200000 per profile)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh

REQUESTS=200000
if [ "${1:-}" = "-n" ]; then REQUESTS=$2; fi
IDLE_CONNS=2000
BIG_CALLS=100

need_packages nghttp2-client nginx-light python3-hpack
build_release

WORK=$(mktemp -d /tmp/greeter-bench.XXXXXX)
chmod 755 "$WORK"   # nginx workers run as an unprivileged user
PIDS=()
cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# The request of every profile (HelloRequest{name: "world"}), its exact
# reply, a request whose message is exactly 4 MiB, the largest accepted, and
# one with a 16000-byte name for the scaling profiles.
printf '\x00\x00\x00\x00\x07\x0a\x05world' >"$WORK/req.bin"
printf '\x00\x00\x00\x00\x0d\x0a\x0bHello world' >"$WORK/reply.bin"
PYTHONDONTWRITEBYTECODE=1 PYTHONPATH=tests/stress /usr/bin/python3 - "$WORK/req4m.bin" "$WORK/req16k.bin" <<'PY'
import sys
from h2peer import hello_request
name = b"n" * (4 * 1024 * 1024 - 5)   # tag byte + 4-byte length prefix of the name
framed = hello_request(name)
assert len(framed) == 5 + 4 * 1024 * 1024
open(sys.argv[1], "wb").write(framed)
open(sys.argv[2], "wb").write(hello_request(b"n" * 16000))
PY
mkdir -p "$WORK/www"
cp "$WORK/reply.bin" "$WORK/www/reply"

# Cores: with four or more, the server under test gets the first half and
# h2load the second, so that they do not compete.
NCPU=$(nproc)
if ((NCPU >= 4)); then
  SERVER_CPUS="0-$((NCPU / 2 - 1))"
  LOAD_CPUS="$((NCPU / 2))-$((NCPU - 1))"
  LOAD_THREADS=$((NCPU - NCPU / 2))
else
  SERVER_CPUS="0-$((NCPU - 1))"
  LOAD_CPUS="0-$((NCPU - 1))"
  LOAD_THREADS=$NCPU
fi

count_cpus() {  # a taskset list such as 0-3 or 0
  local a=${1%-*} b=${1#*-}
  echo $((b - a + 1))
}

# start_target greeter|nginx CPUS: sets PORT and TARGET (pids, space separated)
start_target() {
  local kind=$1 cpus=$2
  PORT=$(free_port)
  case $kind in
    greeter)
      taskset -c "$cpus" "$SERVER_BIN" -port "$PORT" 2>>"$WORK/server.log" &
      TARGET=$!
      PIDS+=("$TARGET")
      wait_port "$PORT"
      ;;
    nginx)
      sed -e "s#@DIR@#$WORK#g; s#@PORT@#$PORT#; s#@WORKERS@#$(count_cpus "$cpus")#" \
        bench/nginx.conf.in >"$WORK/nginx.conf"
      taskset -c "$cpus" nginx -c "$WORK/nginx.conf" -p "$WORK" -e "$WORK/nginx-error.log" \
        2>>"$WORK/nginx-error.log" &
      local master=$!
      PIDS+=("$master")
      wait_port "$PORT"
      TARGET="$master $(pgrep -P "$master" | tr '\n' ' ')"
      ;;
  esac
}

stop_target() {
  local p
  for p in $TARGET; do kill "$p" 2>/dev/null || true; done
  for p in $TARGET; do while kill -0 "$p" 2>/dev/null; do sleep 0.05; done; done
}

cpu_ticks() {  # utime+stime of every target process, in clock ticks
  local p total=0 fields
  for p in $TARGET; do
    fields=$(sed 's/.*) //' "/proc/$p/stat")
    set -- $fields
    total=$((total + ${12} + ${13}))
  done
  echo "$total"
}

status_kib() {  # field: summed over the target processes
  local p total=0 v
  for p in $TARGET; do
    v=$(awk -v k="$1:" '$1 == k {print $2}' "/proc/$p/status")
    total=$((total + v))
  done
  echo "$total"
}

url() { echo "http://127.0.0.1:$PORT/helloworld.Greeter/SayHello"; }

# The answer must be right before anything is timed: exactly the expected
# reply bytes, and the trailer grpc-status 0.
check_answer() {
  local kind=$1
  nghttp -v -d "$WORK/req.bin" -H 'content-type: application/grpc' -H 'te: trailers' \
    "$(url)" >"$WORK/answer.txt" 2>&1
  nghttp -d "$WORK/req.bin" -H 'content-type: application/grpc' -H 'te: trailers' \
    "$(url)" >"$WORK/answer.bin"
  if ! cmp -s "$WORK/answer.bin" "$WORK/reply.bin"; then
    echo "bench: $kind answered wrong bytes:" >&2
    od -c "$WORK/answer.bin" | head >&2
    exit 1
  fi
  if ! grep -aq 'recv (stream_id=[0-9]*) grpc-status: 0$' "$WORK/answer.txt"; then
    echo "bench: $kind sent no trailer grpc-status: 0" >&2
    exit 1
  fi
}

ROWS=()
# run_profile LABEL CONNS STREAMS REQUESTS SERVER_CPUS REQUEST_FILE [KINDS]
run_profile() {
  local label=$1 conns=$2 streams=$3 n=$4 cpus=$5 body=$6 kinds=${7:-greeter nginx} kind
  local threads=$((conns < LOAD_THREADS ? conns : LOAD_THREADS))
  for kind in $kinds; do
    start_target "$kind" "$cpus"
    check_answer "$kind"
    local before after
    rm -f "$WORK/h2load.log"   # h2load appends to an existing log
    before=$(cpu_ticks)
    taskset -c "$LOAD_CPUS" h2load -n "$n" -c "$conns" -m "$streams" -t "$threads" \
      -d "$body" -H 'content-type: application/grpc' -H 'te: trailers' \
      --log-file="$WORK/h2load.log" "$(url)" >"$WORK/h2load.out" 2>&1 || true
    after=$(cpu_ticks)
    local peak
    peak=$(status_kib VmHWM)
    stop_target
    local rps done_ok
    rps=$(awk '/^finished in/ {print $4}' "$WORK/h2load.out")
    LAST_RPS=$rps
    done_ok=$(awk '/^requests:/ {print $8}' "$WORK/h2load.out")
    if [ -z "$done_ok" ] || [ "$done_ok" -ne "$n" ]; then
      echo "bench: $label on $kind: only ${done_ok:-0} of $n requests succeeded" >&2
      tail -5 "$WORK/h2load.out" >&2
    fi
    local lat
    lat=$(cut -f3 "$WORK/h2load.log" | sort -n | awk '
      { v[NR] = $1; s += $1 }
      END { i = int(NR * 0.99); if (i < 1) i = 1; printf "%.3f %.3f", s / NR / 1000, v[i] / 1000 }')
    local cpu_us
    cpu_us=$(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v n="${done_ok:-0}" \
      'BEGIN { if (n > 0) printf "%.1f", t * 1e6 / hz / n; else print "-" }')
    ROWS+=("$(printf '%-22s %-8s %12s %10s %10s %12s %10s %9s' \
      "$label" "$kind" "$rps" ${lat} "$cpu_us" "$(awk -v k="$peak" 'BEGIN { printf "%.1f", k / 1024 }')" \
      "${done_ok:-0}/$n")")
  done
}

# idle_profile: RSS per connection that only sent its preface and SETTINGS.
idle_profile() {
  local kind
  for kind in greeter nginx; do
    start_target "$kind" "$SERVER_CPUS"
    local per
    per=$(/usr/bin/python3 bench/idle_conns.py "$PORT" "$IDLE_CONNS" $TARGET)
    stop_target
    ROWS+=("$(printf '%-22s %-8s %s KiB RSS per idle connection' "idle x$IDLE_CONNS" "$kind" "$per")")
  done
}

echo "bench: $NCPU cores; server on $SERVER_CPUS, h2load on $LOAD_CPUS; $REQUESTS requests per profile" >&2
run_profile "1x1" 1 1 $((REQUESTS / 4)) "$SERVER_CPUS" "$WORK/req.bin"
run_profile "16x10" 16 10 "$REQUESTS" "$SERVER_CPUS" "$WORK/req.bin"
run_profile "64x100" 64 100 "$REQUESTS" "$SERVER_CPUS" "$WORK/req.bin"
run_profile "64x100 one core" 64 100 "$REQUESTS" 0 "$WORK/req.bin"
# nginx would answer it with the same 18 bytes, without echoing the name.
run_profile "4MiB request 1x1" 1 1 "$BIG_CALLS" "$SERVER_CPUS" "$WORK/req4m.bin" greeter

# Scaling with cores. With 5-byte names one server core already keeps the
# load generator's cores busy, so the server could not show what more cores
# give; with 16000-byte names the server does several times the load
# generator's work per call (decoding, checking and copying the name into
# its reply), and the server's cores are what limit throughput.
first_server_cpu=${SERVER_CPUS%-*}
server_cores=$(count_cpus "$SERVER_CPUS")
SCALING=()
for cores in 1 2 4 8 16; do
  ((cores <= server_cores)) || break
  cpus=$first_server_cpu
  ((cores == 1)) || cpus="$first_server_cpu-$((first_server_cpu + cores - 1))"
  run_profile "16KiB 64x10 ${cores} core(s)" 64 10 "$((REQUESTS / 2))" "$cpus" "$WORK/req16k.bin" greeter
  SCALING+=("$cores:$LAST_RPS")
done
idle_profile

printf '\n%-22s %-8s %12s %10s %10s %12s %10s %9s\n' profile server "requests/s" \
  "mean ms" "p99 ms" "CPU us/call" "peak MiB" "ok/total"
for row in "${ROWS[@]}"; do echo "$row"; done
if ((${#SCALING[@]} > 1)); then
  one=${SCALING[0]#*:}
  line="scaling (16KiB names, 64x10), throughput relative to one core:"
  for s in "${SCALING[@]}"; do
    line+=" $(awk -v c="${s%%:*}" -v r="${s#*:}" -v one="$one" 'BEGIN { printf "%s cores %.2fx,", c, r / one }')"
  done
  echo "${line%,}"
fi
