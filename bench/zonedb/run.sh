#!/usr/bin/env bash
# Zone database benchmark: a generated 1,000,000-record zone loaded by
# bench-zonedb (dns_db_load, then finds from 1 and from N threads), and the same
# zone served by knotd and nsd on a loopback port: time from start until the server
# answers the zone's SOA (polled with kdig) and the server's resident memory then.
# One line per figure with ours, theirs and the ratio ours/theirs (below 1: we are
# faster or smaller). The machine is shared: compare figures within one run only.
set -euo pipefail
bindir=${1:?usage: bench/zonedb/run.sh <bindir>}
records=${RECORDS:-1000000}
threads=${THREADS:-8}
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

python3 "$here/gen_zone.py" "$tmp/example.zone" "$records" example.
echo "zone: $records records, $(du -m "$tmp/example.zone" | cut -f1) MiB"

"$bindir/bench-zonedb" "$tmp/example.zone" example. "$threads" | tee "$tmp/ours.out" | sed 's/^/  bench-zonedb: /'
val() { awk -v k="$1" '$1 == k { print $2 }' "$tmp/ours.out"; }
ours_load=$(val load_seconds)
ours_rss=$(val peak_rss_kib)

report() {  # report LABEL OURS THEIRS UNIT
  awk -v l="$1" -v a="$2" -v b="$3" -v u="$4" \
    'BEGIN { printf "%-32s ours %10.3f %s  theirs %10.3f %s  ratio %.2f\n", l, a, u, b, u, (b > 0 ? a / b : 0) }'
}
awk -v r1="$(val finds_per_sec_1)" -v rn="$(val finds_per_sec_$threads)" -v t="$threads" \
  'BEGIN { printf "finds/s 1 thread %.0f, %d threads %.0f, ratio %.2f (goal >= %.1f)\n", r1, t, rn, rn / r1, t * 0.75 }'
awk -v k="$ours_rss" -v n="$records" 'BEGIN { printf "ours: %.1f bytes of peak RSS per record\n", k * 1024 / n }'

port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# serve NAME PORT CMD...: starts CMD, waits until it answers the SOA, then records
# the seconds since start and the server's VmRSS (KiB); stops it.
serve() {
  local name=$1 p=$2; shift 2
  local t0 t1 pid i rss
  t0=$(date +%s.%N)
  "$@" >"$tmp/$name.log" 2>&1 &
  pid=$!
  pids+=("$pid")
  local answered=0
  for i in $(seq 1 2400); do
    if kdig @127.0.0.1 -p "$p" example. SOA +time=1 +retry=0 +norec 2>/dev/null |
        grep -q 'status: NOERROR' &&
       kdig @127.0.0.1 -p "$p" example. SOA +time=1 +retry=0 +norec 2>/dev/null |
        grep -q 'IN[[:space:]]*SOA'; then
      answered=1
      break
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "$name exited:" >&2
      tail -5 "$tmp/$name.log" >&2
      return 1
    fi
    sleep 0.05
  done
  t1=$(date +%s.%N)
  if [ "$answered" != 1 ]; then
    echo "$name never answered the SOA query" >&2
    kill "$pid" 2>/dev/null || true
    return 1
  fi
  # The largest resident set among the server's processes (nsd forks its servers).
  rss=0
  for q in $pid $(pgrep -P "$pid" || true); do
    r=$(awk '/^VmRSS/ { print $2 }' "/proc/$q/status" 2>/dev/null || echo 0)
    [ "${r:-0}" -gt "$rss" ] && rss=$r
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  eval "${name}_load=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'); ${name}_rss=$rss"
}

if command -v knotd >/dev/null && command -v kdig >/dev/null; then
  kp=$(port)
  mkdir -p "$tmp/knot"
  cat >"$tmp/knot/knot.conf" <<CONF
server:
    listen: 127.0.0.1@$kp
    rundir: "$tmp/knot"
database:
    storage: "$tmp/knot/db"
log:
  - target: stderr
    any: info
template:
  - id: default
    storage: "$tmp"
    journal-content: none
zone:
  - domain: example.
    file: example.zone
CONF
  if serve knot "$kp" knotd -c "$tmp/knot/knot.conf"; then
    report "load time vs knotd" "$ours_load" "$knot_load" s
    report "resident memory vs knotd" "$((ours_rss / 1024))" "$((knot_rss / 1024))" MiB
  fi
else
  echo "knotd or kdig not installed: skipped"
fi

if command -v nsd >/dev/null && command -v kdig >/dev/null; then
  np=$(port)
  mkdir -p "$tmp/nsd"
  cat >"$tmp/nsd/nsd.conf" <<CONF
server:
    ip-address: 127.0.0.1@$np
    port: $np
    server-count: 1
    username: ""
    chroot: ""
    zonesdir: "$tmp"
    database: ""
    zonelistfile: "$tmp/nsd/zone.list"
    xfrdfile: "$tmp/nsd/xfrd.state"
    pidfile: "$tmp/nsd/nsd.pid"
    logfile: "$tmp/nsd/nsd.log"
    verbosity: 1
remote-control:
    control-enable: no
zone:
    name: example.
    zonefile: example.zone
CONF
  if serve nsd "$np" nsd -d -c "$tmp/nsd/nsd.conf"; then
    report "load time vs nsd" "$ours_load" "$nsd_load" s
    report "resident memory vs nsd" "$((ours_rss / 1024))" "$((nsd_rss / 1024))" MiB
  fi
else
  echo "nsd or kdig not installed: skipped"
fi
