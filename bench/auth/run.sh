#!/usr/bin/env bash
# Authoritative answering: tarnd against two independent authoritative servers
# (knotd and nsd), all serving the same generated zone on 127.0.0.1 with the same
# number of threads, one after the other, each driven by dnsperf with the same
# query file for the same time. Runs with 1 thread and with the machine's core
# count. The machine is shared and single runs swing, so each thread count is
# measured in ROUNDS rounds, the servers taking turns in a rotating order. In one
# round all three listen on the same port and dnsperf sends from the same source
# ports, so that the kernel spreads the flows over their sockets alike. The
# figures printed are medians over the rounds. For each server: the answer rate
# (with the lowest and highest round), the CPU time the server's processes spent
# per answer, and the 99th-percentile latency measured in a second, rate-limited
# run (the same rate for all three); then the ratios tarnd/knotd and tarnd/nsd (a
# qps ratio above 1 means tarnd answers more; a CPU or latency ratio below 1 means
# tarnd needs less), and the median over the rounds of the qps ratios within a
# round. Compare figures only within one run.
#
#   bench/auth/run.sh <bindir>
#   THREADS="1 4" ROUNDS=5 SECONDS_PER_RUN=5 LATENCY_QPS=20000 NAMES=10000 bench/auth/run.sh <bindir>
set -uo pipefail
bindir=${1:?usage: bench/auth/run.sh <bindir>}
threads_list=${THREADS:-"1 $(nproc)"}
seconds=${SECONDS_PER_RUN:-8}
rounds=${ROUNDS:-5}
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

# source_ports COUNT: the first of COUNT free UDP ports in a row, below both the
# range free_port draws from and the kernel's ephemeral ports, which another
# program could be given meanwhile.
source_ports() {
  local p i busy
  for _ in $(seq 1 50); do
    p=$((10000 + RANDOM % 9000))
    busy=0
    for i in $(seq 0 $(($1 - 1))); do
      if ss -Huan "sport = :$((p + i))" 2>/dev/null | grep -q .; then busy=1; break; fi
    done
    [ "$busy" = 0 ] && { echo "$p"; return; }
  done
  echo 0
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

# cpu_ticks PID: user + system clock ticks of PID and every process below it.
cpu_ticks() {
  local total=0 p line f
  local -a todo=("$1")
  while [ ${#todo[@]} -gt 0 ]; do
    p=${todo[0]}
    todo=("${todo[@]:1}")
    if read -r line 2>/dev/null <"/proc/$p/stat"; then
      line=${line##*) }  # the command name may hold spaces
      read -r -a f <<<"$line"
      total=$((total + f[11] + f[12]))
    fi
    for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do todo+=("$c"); done
  done
  echo "$total"
}

# The load for THREADS server threads: enough dnsperf threads and outstanding
# queries to keep the server busy; dnsperf shares the machine, so it gets at
# most half the cores.
load_threads() {
  local n=$(( $1 < 2 ? 2 : $1 / 2 + 1 ))
  [ "$n" -gt 8 ] && n=8
  echo "$n"
}

# bench NAME THREADS ROUND PORT SOURCE: writes "qps p99-ms cpu-us-per-answer"
# into $work/NAME.THREADS.ROUND.result. The servers of one round listen on the
# same PORT and dnsperf sends from the same source ports (SOURCE and up): the
# kernel spreads the flows over a server's SO_REUSEPORT sockets by a hash of
# both, so in one round every server gets the same spread, however even.
bench() {
  local name=$1 threads=$2 round=$3 port=$4 source=$5 dir="$work/$1.$2.$3"
  mkdir -p "$dir"
  "config_$name" "$dir" "$port" "$threads"
  if ! command -v "$name" >/dev/null && [ "$name" != tarnd ]; then
    echo "0 0 0" >"$dir.result"
    return
  fi
  if ! start_server "$name" "$dir" "$port" "$threads"; then
    stop_server
    echo "0 0 0" >"$dir.result"
    return
  fi
  local ptreads t0 t1
  ptreads=$(load_threads "$threads")
  t0=$(cpu_ticks "$pid")
  dnsperf -s 127.0.0.1 -p "$port" -x "$source" -d "$work/queries" -l "$seconds" -T "$ptreads" \
    -c $((ptreads * 4)) -q $((ptreads * 200)) >"$dir.perf" 2>&1
  t1=$(cpu_ticks "$pid")
  dnsperf -s 127.0.0.1 -p "$port" -d "$work/queries" -l 3 -Q "$latency_qps" -v \
    >"$dir.lat" 2>&1
  stop_server
  local qps p99 done cpu
  qps=$(awk '/Queries per second:/ { print $4 + 0 }' "$dir.perf")
  done=$(awk '/Queries completed:/ { print $3 + 0 }' "$dir.perf")
  cpu=$(awk -v t=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" -v n="${done:-0}" \
        'BEGIN { if (n > 0) printf "%.3f", t * 1e6 / hz / n; else print 0 }')
  p99=$(awk '/^> / { print $NF }' "$dir.lat" | sort -g |
        awk '{ v[NR] = $1 } END { if (NR == 0) { print 0; exit }
                                  i = int(NR * 0.99); if (i < 1) i = 1; printf "%.3f", v[i] * 1000 }')
  echo "${qps:-0} ${p99:-0} ${cpu:-0}" >"$dir.result"
}

# summary NAME THREADS: "median-qps lowest-qps highest-qps median-p99 median-cpu"
summary() {
  cat "$work/$1.$2".*.result | awk '
    { q[NR] = $1; l[NR] = $2; c[NR] = $3 }
    function median(a, n,   i, j, t) {
      for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    END { n = NR; mq = median(q, n); lo = q[1]; hi = q[n]
          printf "%.0f %.0f %.0f %.3f %.3f\n", mq, lo, hi, median(l, n), median(c, n) }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "n/a" }'; }

# paired A B THREADS: the median over the rounds of A's qps over B's in the same
# round, the servers of a round having had the same port, source ports and spell
# of the machine.
paired() {
  local r a b
  for r in $(seq 1 "$rounds"); do
    read -r a _ <"$work/$1.$3.$r.result"
    read -r b _ <"$work/$2.$3.$r.result"
    awk -v a="$a" -v b="$b" 'BEGIN { if (b > 0) printf "%.6f\n", a / b }'
  done | sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) print "n/a"
    else printf "%.3f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

servers=(tarnd knotd nsd)
echo "auth: zone of $names names, ${seconds}s per run, $rounds round(s), latency at ${latency_qps} qps"
for t in $threads_list; do
  for r in $(seq 1 "$rounds"); do
    port=$(free_port)
    source=$(source_ports $(( $(load_threads "$t") * 4 )))
    # Rotate the order so that no server always runs first or last.
    for i in 0 1 2; do bench "${servers[$(( (i + r - 1) % 3 ))]}" "$t" "$r" "$port" "$source"; done
  done
  read -r tq tlo thi tl tc < <(summary tarnd "$t")
  read -r kq klo khi kl kc < <(summary knotd "$t")
  read -r nq nlo nhi nl nc < <(summary nsd "$t")
  for s in tarnd knotd nsd; do
    read -r q lo hi l c < <(summary "$s" "$t")
    printf "auth: %2s thread(s): %-5s %8.0f qps (rounds %.0f-%.0f) cpu %6.3f us/answer p99 %6.3f ms\n" \
      "$t" "$s" "$q" "$lo" "$hi" "$c" "$l"
  done
  echo "auth: $t thread(s): qps ratio tarnd/knotd $(ratio "$tq" "$kq"), tarnd/nsd $(ratio "$tq" "$nq");" \
       "cpu ratio tarnd/knotd $(ratio "$tc" "$kc"), tarnd/nsd $(ratio "$tc" "$nc");" \
       "p99 ratio tarnd/knotd $(ratio "$tl" "$kl"), tarnd/nsd $(ratio "$tl" "$nl")"
  echo "auth: $t thread(s): qps ratio within a round (median over rounds)" \
       "tarnd/knotd $(paired tarnd knotd "$t"), tarnd/nsd $(paired tarnd nsd "$t")"
done
