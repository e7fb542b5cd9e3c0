#!/usr/bin/env bash
# Zone load benchmark: one generated 1,000,000-record text zone parsed by our
# loader (bench-load) and checked by two independent authoritative servers' zone
# checkers (nsd-checkzone, kzonecheck). Prints one line per figure with both values
# and the ratio ours/theirs (below 1 means we are faster or smaller). The machine is
# shared: compare figures only within one run.
set -euo pipefail
bindir=${1:?usage: bench/load/run.sh <bindir>}
records=${RECORDS:-1000000}
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

python3 "$here/gen_zone.py" "$tmp/example.zone" "$records" example.
echo "zone: $records records, $(du -m "$tmp/example.zone" | cut -f1) MiB"

# measure NAME CMD...: runs CMD under /usr/bin/time -v, keeps wall seconds and peak RSS (KiB).
measure() {
  local name=$1; shift
  if ! /usr/bin/time -v -o "$tmp/$name.time" "$@" >"$tmp/$name.out" 2>&1; then
    echo "$name failed:" >&2
    tail -5 "$tmp/$name.out" >&2
    return 1
  fi
  local wall rss
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$tmp/$name.time" |
         awk -F: '{ if (NF == 3) print $1*3600 + $2*60 + $3; else print $1*60 + $2 }')
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$tmp/$name.time")
  eval "${name}_wall=$wall; ${name}_rss=$rss"
}

report() {  # report LABEL OURS THEIRS UNIT
  awk -v l="$1" -v a="$2" -v b="$3" -v u="$4" \
    'BEGIN { printf "%-34s ours %10.3f %s  theirs %10.3f %s  ratio %.2f\n", l, a, u, b, u, (b > 0 ? a / b : 0) }'
}

echo "(bench-load parses into rdata and keeps nothing; the peers also build the zone in memory)"
measure ours "$bindir/bench-load" "$tmp/example.zone" example.
sed -n 's/^/  bench-load: /p' "$tmp/ours.out"

if command -v nsd-checkzone >/dev/null; then
  measure nsd nsd-checkzone example. "$tmp/example.zone"
  report "load time vs nsd-checkzone" "$ours_wall" "$nsd_wall" s
  report "peak RSS vs nsd-checkzone" "$((ours_rss / 1024))" "$((nsd_rss / 1024))" MiB
else
  echo "nsd-checkzone not installed: skipped"
fi

if command -v kzonecheck >/dev/null; then
  measure knot kzonecheck -o example. "$tmp/example.zone"
  report "load time vs kzonecheck" "$ours_wall" "$knot_wall" s
  report "peak RSS vs kzonecheck" "$((ours_rss / 1024))" "$((knot_rss / 1024))" MiB
else
  echo "kzonecheck not installed (Debian package knot-dnssecutils): skipped"
fi
