#!/usr/bin/env bash
# The base library's UDP query path against the same responder on bare epoll:
# both serve 127.0.0.1 with the same thread count, one after the other, each
# driven by dnsperf for the same time. Prints one line with both rates.
#
#   bench/loop-udp/run.sh <bindir>      (THREADS=n to change the thread count)
set -uo pipefail
bindir=${1:?usage: run.sh <bindir>}
threads=${THREADS:-2}
seconds=${SECONDS_PER_RUN:-10}
command -v dnsperf >/dev/null || { echo "loop-udp: dnsperf not installed" >&2; exit 1; }
for b in bench-loop-udp bench-epoll-udp; do
  [ -x "$bindir/$b" ] || { echo "loop-udp: $bindir/$b missing" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A small query file: the responders echo whatever comes.
for n in $(seq 1 50); do
  echo "host$n.example. A"
  echo "host$n.example. AAAA"
done > "$work/queries"

free_port() {
  local p
  for _ in $(seq 1 50); do
    p=$((20000 + RANDOM % 20000))
    if ! ss -Hlun "sport = :$p" 2>/dev/null | grep -q .; then echo "$p"; return; fi
  done
  echo 25353
}

cputicks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }

# run <binary>: writes "qps cpu-microseconds-per-answer" to $work/<binary>.result
run() {
  local bin=$1 port
  port=$(free_port)
  "$bindir/$bin" -p "$port" -n "$threads" 2>"$work/$bin.log" &
  local pid=$!
  pids+=("$pid")
  sleep 0.5
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "loop-udp: $bin did not start: $(cat "$work/$bin.log")" >&2
    echo "0 0" >"$work/$bin.result"
    return
  fi
  local t0 t1
  t0=$(cputicks "$pid")
  dnsperf -s 127.0.0.1 -p "$port" -d "$work/queries" -l "$seconds" -c 4 -Q 200000 \
    >"$work/$bin.perf" 2>&1
  t1=$(cputicks "$pid")
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  # The rate is what dnsperf saw; the server's CPU time per answer shows the
  # cost even when dnsperf, not the server, sets the rate.
  awk -v t0="$t0" -v t1="$t1" -v hz="$(getconf CLK_TCK)" '
    /Queries per second:/ { qps = $4 }
    /Queries completed:/ { done = $3 }
    END { printf "%.0f %.2f\n", qps + 0, (done > 0 ? (t1 - t0) * 1e6 / hz / done : 0) }
  ' "$work/$bin.perf" >"$work/$bin.result"
}

run bench-loop-udp
run bench-epoll-udp
read -r lib libcpu <"$work/bench-loop-udp.result"
read -r direct directcpu <"$work/bench-epoll-udp.result"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "n/a" }'; }
echo "loop-udp: library ${lib:-0} qps, direct ${direct:-0} qps, ratio $(ratio "${lib:-0}" "${direct:-0}")"
echo "loop-udp: cpu per answer: library ${libcpu:-0} us, direct ${directcpu:-0} us, ratio $(ratio "${libcpu:-0}" "${directcpu:-0}")"
