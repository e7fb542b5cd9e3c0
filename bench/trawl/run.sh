#!/usr/bin/env bash
# Lookup tool benchmark: 1,000 look-ups against a local knotd, made by trawl from
# one batch file and by kdig (an independent client) from one command line
# holding the same 1,000 questions. Prints both wall times and the ratio
# trawl/kdig (below 1 means trawl is faster). The machine is shared: compare
# figures only within one run.
set -euo pipefail
bindir=${1:?usage: bench/trawl/run.sh <bindir>}
lookups=${LOOKUPS:-1000}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
for tool in knotd kdig; do
  command -v $tool >/dev/null || { echo "$tool not installed: skipped"; exit 0; }
done
tmp=$(mktemp -d)
addr=127.0.0.211
port=$(python3 -c "import socket; s=socket.socket(); s.bind(('$addr', 0)); print(s.getsockname()[1])")
cleanup() {
  [ -n "${knot_pid:-}" ] && kill "$knot_pid" 2>/dev/null && wait "$knot_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

cp "$root/tests/data/trawl/example.zone" "$tmp/example.zone"
cat > "$tmp/knot.conf" <<CONF
server:
    listen: $addr@$port
    rundir: $tmp
log:
  - target: stderr
    any: warning
database:
    storage: $tmp
template:
  - id: default
    storage: $tmp
zone:
  - domain: example.
    file: $tmp/example.zone
CONF
knotd -c "$tmp/knot.conf" 2>"$tmp/knotd.log" &
knot_pid=$!
for _ in $(seq 100); do
  kdig @"$addr" -p "$port" +short example. SOA 2>/dev/null | grep -q hostmaster && break
  sleep 0.1
done

# The same questions for both: names and types of the zone, in turn.
questions=("www.example A" "mail.example A" "example MX" "www.example AAAA" "alias.example A"
           "example NS" "nope.example A" "example TXT")
: > "$tmp/batch"
kdig_args=()
for ((i = 0; i < lookups; i++)); do
  q=${questions[i % ${#questions[@]}]}
  echo "$q" >> "$tmp/batch"
  read -r name type <<< "$q"
  kdig_args+=("$name" "$type")
done

# wall CMD...: seconds the command took (its output goes to a file).
wall() {
  local start end
  start=$(date +%s.%N)
  "$@" > "$tmp/out" 2>&1 || { echo "failed: $*" >&2; tail -5 "$tmp/out" >&2; return 1; }
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}

# Both send the same queries: EDNS with trawl's default size, as trawl does
# unless told +noedns (kdig sends none by default). Runs alternate; the medians
# are compared.
runs=${RUNS:-5}
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
ours_all=() theirs_all=()
for ((r = 0; r < runs; r++)); do
  ours_all+=("$(wall "$bindir/trawl" @"$addr" -p "$port" +short +tries=1 -f "$tmp/batch")")
  ours_lines=$(wc -l < "$tmp/out")
  theirs_all+=("$(wall kdig @"$addr" -p "$port" +short +retry=0 +edns=0 +bufsize=4096 "${kdig_args[@]}")")
  theirs_lines=$(wc -l < "$tmp/out")
done
ours=$(printf '%s\n' "${ours_all[@]}" | median)
theirs=$(printf '%s\n' "${theirs_all[@]}" | median)
echo "answers: trawl $ours_lines lines, kdig $theirs_lines lines"
awk -v n="$lookups" -v r="$runs" -v a="$ours" -v b="$theirs" \
  'BEGIN { printf "%d look-ups (wall, median of %d)   trawl %8.3f s  kdig %8.3f s  ratio %.2f\n", n, r, a, b, (b > 0 ? a / b : 0) }'
