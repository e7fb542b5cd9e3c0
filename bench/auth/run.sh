#!/usr/bin/env bash
# Authoritative answering: tarnd against two independent authoritative servers
# (knotd and nsd), all serving the same generated zone on 127.0.0.1 with the same
# number of threads, one after the other, each driven by dnsperf with the same
# query file for the same time. Runs with 1 thread and with the machine's core
# count. For each server it prints the answer rate, and the 99th-percentile
# latency measured in a second, rate-limited run (the same rate for all three);
# then the ratios tarnd/knotd and tarnd/nsd (a qps ratio above 1 means tarnd
# answers more). The machine is shared: compare figures only within one run.
#
#   bench/auth/run.sh <bindir>
#   THREADS="1 4" SECONDS_PER_RUN=5 LATENCY_QPS=20000 NAMES=10000 bench/auth/run.sh <bindir>
set -uo pipefail
bindir=${1:?usage: bench/auth/run.sh <bindir>}
threads_list=${THREADS:-"1 $(nproc)"}
seconds=${SECONDS_PER_RUN:-8}
latency_qps=${LATENCY_QPS:-20000}
names=${NAMES:-10000}
here=$(cd "$(dirname "$0")" && pwd)
for t in dnsperf kdig; do
  command -v $t >/dev/null || { echo "auth: $t not installed" >&2; exit 1; }
done
[ -x "$bindir/tarnd" ] || { echo "auth: $bindir/tarnd missing" >&2; exit 1; }

work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

python3 "$here/gen_zone.py" "$work/example.zone" "$work/queries" "$names"

free_port() {
  local p
  for _ in $(seq 1 50); do
    p=$((20000 + RANDOM % 20000))
    if ! ss -Hlun "sport = :$p" 2>/dev/null | grep -q . &&
       ! ss -Hltn "sport = :$p" 2>/dev/null | grep -q .; then echo "$p"; return; fi
  done
  echo 25353
}

# config_<server> DIR PORT THREADS writes the server's configuration into DIR.
config_tarnd() {
  cat >"$1/tarnd.conf" <<EOF
options {
	directory "$1";
	listen-on port $2 { 127.0.0.1; };
	listen-on-v6 { none; };
	pid-file "tarnd.pid";
	session-keyfile "session.key";
	recursion no;
	minimal-responses yes;
};
zone "example" { type master; file "$work/example.zone"; };
EOF
}
config_knotd() {
  cat >"$1/knot.conf" <<EOF
server:
    rundir: "$1"
    listen: 127.0.0.1@$2
    udp-workers: $3
    tcp-workers: 1
    background-workers: 1
log:
  - target: stderr
    any: error
database:
    storage: "$1"
zone:
  - domain: example
    file: "$work/example.zone"
    journal-content: none
    zonefile-sync: -1
EOF
}
config_nsd() {
  cat >"$1/nsd.conf" <<EOF
server:
    ip-address: 127.0.0.1
    port: $2
    server-count: $3
    reuseport: yes
    username: ""
    chroot: ""
    zonesdir: "$1"
    database: ""
    zonelistfile: "$1/zone.list"
    xfrdfile: "$1/xfrd.state"
    xfrdir: "$1"
    pidfile: "$1/nsd.pid"
    minimal-responses: yes
    verbosity: 0
    rrl-ratelimit: 0
    rrl-whitelist-ratelimit: 0
remote-control:
    control-enable: no
zone:
    name: example
    zonefile: "$work/example.zone"
EOF
}

start_server() {  # start_server NAME DIR PORT THREADS; sets pid
  case $1 in
    tarnd) "$bindir/tarnd" -g -n "$4" -c "$2/tarnd.conf" >"$2/log" 2>&1 & ;;
    knotd) knotd -c "$2/knot.conf" >"$2/log" 2>&1 & ;;
    nsd) nsd -d -c "$2/nsd.conf" >"$2/log" 2>&1 & ;;
  esac
  pid=$!
  # Ready when it answers.
  for _ in $(seq 1 100); do
    if [ -n "$(kdig +timeout=1 +retry=0 +short @127.0.0.1 -p "$3" h1.example A 2>/dev/null)" ]; then
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "auth: $1 did not start: $(tail -3 "$2/log")" >&2
  return 1
}

stop_server() {
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  pid=""
}

# bench NAME THREADS: writes "qps p99-ms" into $work/NAME.THREADS.result
bench() {
  local name=$1 threads=$2 dir="$work/$1.$2" port
  mkdir -p "$dir"
  port=$(free_port)
  "config_$name" "$dir" "$port" "$threads"
  if ! command -v "$name" >/dev/null && [ "$name" != tarnd ]; then
    echo "0 0" >"$dir.result"
    return
  fi
  if ! start_server "$name" "$dir" "$port" "$threads"; then
    stop_server
    echo "0 0" >"$dir.result"
    return
  fi
  # The load: enough dnsperf threads and outstanding queries to keep the server
  # busy; dnsperf shares the machine, so it gets at most half the cores.
  local ptreads=$(( threads < 2 ? 2 : threads / 2 + 1 ))
  [ "$ptreads" -gt 8 ] && ptreads=8
  dnsperf -s 127.0.0.1 -p "$port" -d "$work/queries" -l "$seconds" -T "$ptreads" \
    -c $((ptreads * 4)) -q $((ptreads * 200)) >"$dir.perf" 2>&1
  dnsperf -s 127.0.0.1 -p "$port" -d "$work/queries" -l 3 -Q "$latency_qps" -v \
    >"$dir.lat" 2>&1
  stop_server
  local qps p99
  qps=$(awk '/Queries per second:/ { print $4 + 0 }' "$dir.perf")
  p99=$(awk '/^> / { print $NF }' "$dir.lat" | sort -g |
        awk '{ v[NR] = $1 } END { if (NR == 0) { print 0; exit }
                                  i = int(NR * 0.99); if (i < 1) i = 1; printf "%.3f", v[i] * 1000 }')
  echo "${qps:-0} ${p99:-0}" >"$dir.result"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "n/a" }'; }

echo "auth: zone of $names names, ${seconds}s per run, latency at ${latency_qps} qps"
for t in $threads_list; do
  for s in tarnd knotd nsd; do bench "$s" "$t"; done
  read -r tq tl <"$work/tarnd.$t.result"
  read -r kq kl <"$work/knotd.$t.result"
  read -r nq nl <"$work/nsd.$t.result"
  printf "auth: %2s thread(s): tarnd %8.0f qps p99 %6.3f ms | knotd %8.0f qps p99 %6.3f ms | nsd %8.0f qps p99 %6.3f ms\n" \
    "$t" "$tq" "$tl" "$kq" "$kl" "$nq" "$nl"
  echo "auth: $t thread(s): qps ratio tarnd/knotd $(ratio "$tq" "$kq"), tarnd/nsd $(ratio "$tq" "$nq");" \
       "p99 ratio tarnd/knotd $(ratio "$tl" "$kl"), tarnd/nsd $(ratio "$tl" "$nl")"
done
