#!/usr/bin/env bash
# Recursive resolution: tarnd against an independent recursive resolver (unbound),
# both with the same thread count, resolving in the same loopback hierarchy (a
# root, five TLDs and ZONES second-level zones on six authoritative servers, knotd,
# on 127.N.x.y port 53; see gen_hierarchy.py). For each resolver, on a fresh start:
#   cold  the time to resolve COLD distinct names over all zones from an empty
#         cache, sent by dnsperf with at most 100 queries outstanding (median
#         of RUNS fresh starts);
#   warm  the answer rate over the names of the hierarchy once a first pass has
#         filled the cache (median of RUNS timed runs), and the resolver's CPU time
#         per answer in that run.
# Then the ratios tarnd/unbound (cold time: below 1 means tarnd is faster; rate:
# above 1 means tarnd answers more). A resolver whose answers to a few check names
# are wrong is reported as failed, not measured. Run unsigned, then signed with the
# root key as the trust anchor (validation on in both resolvers). The machine is
# shared: compare figures only within one run.
#
#   bench/recursive/run.sh <bindir>
#   THREADS=4 SECONDS_PER_RUN=5 RUNS=3 ZONES=200 COLD=2000 VARIANTS="unsigned signed" \
#   DRIVER_THREADS=2 RESOLVERS="tarnd unbound" bench/recursive/run.sh <bindir>
#   (KEEP=1 keeps the generated files and the servers' logs)
set -uo pipefail
bindir=${1:?usage: bench/recursive/run.sh <bindir>}
threads=${THREADS:-2}
seconds=${SECONDS_PER_RUN:-5}
runs=${RUNS:-3}
zones=${ZONES:-200}
cold=${COLD:-2000}
variants=${VARIANTS:-"unsigned signed"}
resolvers=${RESOLVERS:-"tarnd unbound"}
dthreads=${DRIVER_THREADS:-2}
[ "$dthreads" -gt 4 ] && dthreads=4
here=$(cd "$(dirname "$0")" && pwd)
for t in dnsperf kdig knotd unbound python3; do
  command -v $t >/dev/null || { echo "recursive: $t not installed" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "recursive: needs root (the authoritative servers listen on port 53)" >&2; exit 1; }
case " $resolvers " in
  *" tarnd "*) [ -x "$bindir/tarnd" ] || { echo "recursive: $bindir/tarnd missing" >&2; exit 1; } ;;
esac

work=$(mktemp -d)
auth_pids=()
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  for p in "${auth_pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  if [ -n "${KEEP:-}" ]; then echo "recursive: files kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

free_port() {
  local p
  for _ in $(seq 1 50); do
    # Below the ephemeral range, where outgoing queries take their ports.
    p=$((20000 + RANDOM % 12000))
    if ! ss -Haun "sport = :$p" 2>/dev/null | grep -q . &&
       ! ss -Hatn "sport = :$p" 2>/dev/null | grep -q .; then echo "$p"; return; fi
  done
  echo 25353
}

# A 127.N/16 block whose port 53 nobody else serves on.
free_net() {
  local n
  for _ in $(seq 1 50); do
    n=$((60 + RANDOM % 190))
    if ! ss -Hlun "sport = :53" 2>/dev/null | awk '{print $4}' | grep -q "^127\.$n\."; then
      echo "127.$n"; return
    fi
  done
  echo "127.213"
}

cputicks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }

start_auth() {  # start_auth DIR: the hierarchy's authoritative servers
  local n addr zone ok
  while read -r n addr zone; do
    knotd -c "$1/knot-$n.conf" >"$1/srv-$n/log" 2>&1 &
    auth_pids+=($!)
  done <"$1/servers.txt"
  while read -r n addr zone; do
    ok=""
    for _ in $(seq 1 100); do
      if kdig +timeout=1 +retry=0 @"$addr" "$zone" SOA 2>/dev/null | grep -q "status: NOERROR"; then
        ok=1; break
      fi
      sleep 0.1
    done
    [ -n "$ok" ] || { echo "recursive: knotd on $addr did not serve $zone: $(tail -3 "$1/srv-$n/log")" >&2; return 1; }
  done <"$1/servers.txt"
}

stop_auth() {
  for p in "${auth_pids[@]}"; do kill -TERM "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  auth_pids=()
}

# config_<resolver> DIR PORT HIER SIGNED writes the resolver's configuration into DIR.
config_tarnd() {
  local validation=no anchors=""
  if [ "$4" = signed ]; then
    validation=yes
    anchors=$(awk '{ for (i = 2; i < NF; i++) if ($i == "DNSKEY") {
                       printf "trusted-keys { \"%s\" %s %s %s \"%s\"; };\n", $1, $(i + 1), $(i + 2), $(i + 3), $(i + 4)
                       exit } }' "$3/root.key")
    [ -n "$anchors" ] || { echo "recursive: no DNSKEY in $3/root.key" >&2; return 1; }
  fi
  cp "$3/root.hints" "$1/root.hints"
  cat >"$1/tarnd.conf" <<EOF
options {
	directory "$1";
	listen-on port $2 { 127.0.0.1; };
	listen-on-v6 { none; };
	pid-file "tarnd.pid";
	session-keyfile "session.key";
	recursion yes;
	allow-recursion { any; };
	minimal-responses yes;
	dnssec-validation $validation;
};
$anchors
zone "." { type hint; file "root.hints"; };
EOF
}
config_unbound() {
  local modules=iterator anchor=""
  if [ "$4" = signed ]; then
    modules="validator iterator"
    anchor="trust-anchor-file: \"$3/root.key\""
  fi
  cat >"$1/unbound.conf" <<EOF
server:
    interface: 127.0.0.1
    port: $2
    num-threads: $threads
    so-reuseport: yes
    do-ip6: no
    do-not-query-localhost: no
    access-control: 127.0.0.0/8 allow
    root-hints: "$3/root.hints"
    qname-minimisation: no
    module-config: "$modules"
    $anchor
    username: ""
    chroot: ""
    directory: "$1"
    pidfile: "$1/unbound.pid"
    use-syslog: no
    logfile: ""
    verbosity: 0
remote-control:
    control-enable: no
EOF
}

start_resolver() {  # start_resolver NAME DIR PORT; sets pid
  case $1 in
    tarnd) "$bindir/tarnd" -g -n "$threads" -c "$2/tarnd.conf" >"$2/log" 2>&1 & ;;
    unbound) unbound -d -c "$2/unbound.conf" >"$2/log" 2>&1 & ;;
  esac
  pid=$!
  for _ in $(seq 1 100); do
    ss -Hlun "sport = :$3" 2>/dev/null | grep -q . && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "did not start: $(tail -3 "$2/log" | tr '\n' ' ')" >"$2.why"
  return 1
}

stop_resolver() {
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null
  for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  pid=""
}

# check PORT HIER SIGNED [FILE]: every check name has its address (and, signed, the AD flag).
check() {
  local name want out ad=""
  [ "$3" = signed ] && ad=+adflag
  while read -r name want; do
    out=$(kdig +timeout=3 +retry=1 $ad @127.0.0.1 -p "$1" "$name" A 2>&1)
    if ! grep -q "status: NOERROR" <<<"$out" ||
       ! awk -v w="$want" '$4 == "A" && $5 == w { f = 1 } END { exit !f }' <<<"$out"; then
      echo "$name A: $(awk '/status:/ { s = $6; sub(/;/, "", s) } /Flags:/ { a = $0; sub(/.*ANSWER: /, "", a); sub(/;.*/, "", a) }
        END { if (s == "") print "no answer"; else printf "status %s, %d answer record(s), want %s\n", s, a, w }' w="$want" <<<"$out")"
      return 1
    fi
    if [ "$3" = signed ] && ! grep -q "^;; Flags:.* ad" <<<"$out"; then
      echo "$name: answer not validated (no AD flag)"
      return 1
    fi
  done <"$2/${4:-check.txt}"
}

# alive NAME DIR STAGE: true while the resolver runs; else says why and forgets it.
alive() {
  kill -0 "$pid" 2>/dev/null && return 0
  wait "$pid" 2>/dev/null
  echo "$1 exited during $3: $(grep -v ' #[0-9]* 0x' "$2/log" | tail -2 | tr '\n' ' ')" >"$2.why"
  pid=""
  return 1
}

# cold_once PORT HIER DIR: one pass over the cold list; appends "seconds noerror"
# to DIR.coldruns.
cold_once() {
  local t n
  timeout 120 dnsperf -s 127.0.0.1 -p "$1" -d "$2/cold.txt" -n 1 -q 100 -t 5 >"$3.cold" 2>&1
  t=$(awk '/Run time \(s\):/ { print $4 + 0 }' "$3.cold")
  n=$(awk '/Response codes:/ { for (i = 3; i <= NF; i++) if ($i == "NOERROR") print $(i + 1) + 0 }' "$3.cold")
  echo "${t:-0} ${n:-0}" >>"$3.coldruns"
}

# median FILE: the middle line of FILE sorted on its first number.
median() { sort -g "$1" | awk '{ l[NR] = $0 } END { print l[int((NR + 1) / 2)] }'; }

# bench NAME VARIANT HIER: writes "cold-seconds cold-noerror qps cpu-us-per-answer"
# (or "fail") into $work/NAME.VARIANT.result
bench() {
  local name=$1 variant=$2 hier=$3 dir="$work/$1.$2" port res="$work/$1.$2.result"
  mkdir -p "$dir"
  port=$(free_port)
  "config_$name" "$dir" "$port" "$hier" "$variant" || { echo fail >"$res"; return; }
  if ! start_resolver "$name" "$dir" "$port"; then stop_resolver; echo fail >"$res"; return; fi
  local why
  if ! why=$(check "$port" "$hier" "$variant"); then
    echo "$why" >"$dir.why"
    alive "$name" "$dir" "the check"
    stop_resolver; echo fail >"$res"; return
  fi
  stop_resolver
  # Each cold run on a fresh start (empty cache); the median counts (the
  # machine is shared, single runs swing widely). The last start stays up for
  # the warm runs.
  local r cold_s cold_ok
  : >"$dir.coldruns"
  for r in $(seq 1 "$runs"); do
    if ! start_resolver "$name" "$dir" "$port"; then stop_resolver; echo fail >"$res"; return; fi
    cold_once "$port" "$hier" "$dir"
    alive "$name" "$dir" "the cold run" || { echo fail >"$res"; return; }
    [ "$r" -lt "$runs" ] && stop_resolver
  done
  # Names of the cold list must now have their addresses.
  if ! why=$(check "$port" "$hier" "$variant" check-cold.txt); then
    echo "after the cold run: $why" >"$dir.why"
    alive "$name" "$dir" "the check after the cold run"
    stop_resolver; echo fail >"$res"; return
  fi
  timeout 120 dnsperf -s 127.0.0.1 -p "$port" -d "$hier/warm.txt" -n 1 -q 100 -t 5 >"$dir.fill" 2>&1
  alive "$name" "$dir" "the cache fill" || { echo fail >"$res"; return; }
  local t0 t1 qps cpu q u
  : >"$dir.warmruns"
  for r in $(seq 1 "$runs"); do
    t0=$(cputicks "$pid")
    dnsperf -s 127.0.0.1 -p "$port" -d "$hier/warm.txt" -l "$seconds" -T "$dthreads" \
      -c $((dthreads * 2)) -q $((dthreads * 100)) >"$dir.warm" 2>&1
    t1=$(cputicks "$pid")
    read -r q u < <(awk -v t0="$t0" -v t1="$t1" -v hz="$(getconf CLK_TCK)" '
      /Queries per second:/ { qps = $4 }
      /Queries completed:/ { done = $3 }
      END { printf "%.0f %.2f\n", qps + 0, (done > 0 ? (t1 - t0) * 1e6 / hz / done : 0) }' "$dir.warm")
    alive "$name" "$dir" "a warm run" || { echo fail >"$res"; return; }
    echo "${q:-0} ${u:-0}" >>"$dir.warmruns"
  done
  read -r cold_s cold_ok < <(median "$dir.coldruns")
  read -r qps cpu < <(median "$dir.warmruns")
  stop_resolver
  echo "${cold_s:-0} ${cold_ok:-0} ${qps:-0} ${cpu:-0}" >"$res"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0 && b > 0) printf "%.3f", a / b; else print "n/a" }'; }

net=$(free_net)
echo "recursive: $zones second-level zones on knotd (one server for the root, one for the TLDs, four for the rest) at $net.x.y:53, $threads resolver thread(s)," \
     "cold list $cold names (100 outstanding), warm rate ${seconds}s with $dthreads dnsperf thread(s)," \
     "median of $runs;" \
     "unbound qname-minimisation: no"
for v in $variants; do
  hier="$work/hier-$v"
  if [ "$v" = signed ] && ! command -v ldns-signzone >/dev/null; then
    echo "recursive: ldns-signzone not installed: signed variant skipped"; continue
  fi
  if ! python3 "$here/gen_hierarchy.py" "$hier" "$net" "$zones" "$cold" "$v" >"$work/gen.$v.log" 2>&1; then
    echo "recursive: generating the $v hierarchy failed: $(tail -3 "$work/gen.$v.log")" >&2
    exit 1
  fi
  start_auth "$hier" || exit 1
  for r in $resolvers; do bench "$r" "$v" "$hier"; done
  stop_auth
  for r in $resolvers; do
    read -r c ok q u <"$work/$r.$v.result"
    if [ "$c" = fail ]; then
      echo "recursive ($v): $r: resolution failed"
      [ -s "$work/$r.$v.why" ] && echo "recursive ($v):   $(cat "$work/$r.$v.why")"
    else
      printf "recursive (%s): %-7s cold %7.3f s (%s/%s NOERROR) | warm %8.0f qps, cpu %6.2f us/answer\n" \
        "$v" "$r" "$c" "$ok" "$cold" "$q" "$u"
    fi
  done
  if [ -f "$work/tarnd.$v.result" ] && [ -f "$work/unbound.$v.result" ]; then
    read -r tc _ tq tu <"$work/tarnd.$v.result"
    read -r uc _ uq uu <"$work/unbound.$v.result"
    if [ "$tc" != fail ] && [ "$uc" != fail ]; then
      echo "recursive ($v): ratio tarnd/unbound: cold time $(ratio "$tc" "$uc")," \
           "warm qps $(ratio "$tq" "$uq"), cpu per answer $(ratio "$tu" "$uu")"
    fi
  fi
done
