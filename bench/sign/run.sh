#!/usr/bin/env bash
# Zone signing benchmark: one generated zone of NAMES names (100,000 by default,
# an A record each, plus the apex) signed with one key pair (a KSK and a ZSK) of
# each algorithm, by tarn-seal with one signing thread (-n 1) and with one per
# processor, and by ldns-signzone (single-threaded) on the same zone and keys.
#
# Both signers build an NSEC chain and write the zone; neither verifies it
# afterwards (tarn-seal -P: ldns-signzone has no such pass). Printed per figure:
# both values and the ratio, and tarn-seal's own signing rate (its -t counters)
# with the speed-up of all processors over one thread. The machine is shared:
# compare figures only within one run.
set -euo pipefail
bindir=$(cd "${1:?usage: bench/sign/run.sh <bindir>}" && pwd)
names=${NAMES:-100000}
rsabits=${RSA_BITS:-2048}
cpus=$(nproc)
seal="$bindir/tarn-seal"
[ -x "$seal" ] || { echo "tarn-seal is not built in $bindir: skipped"; exit 0; }
command -v ldns-signzone >/dev/null || { echo "ldns-signzone not installed: skipped"; exit 0; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

python3 - "$tmp/zone" "$names" <<'EOF'
import sys
path, n = sys.argv[1], int(sys.argv[2])
with open(path, "w") as f:
    f.write("$ORIGIN bench.test.\n$TTL 3600\n"
            "@ SOA ns1 hostmaster 1 3600 900 604800 300\n@ NS ns1\nns1 A 192.0.2.1\n")
    for i in range(n):
        f.write("host%d A 10.%d.%d.%d\n" % (i, (i >> 16) & 255, (i >> 8) & 255, i & 255))
EOF
echo "zone: $names names, signers: tarn-seal -n 1 / -n $cpus, ldns-signzone"

seconds() {  # seconds CMD...: wall-clock seconds of CMD (its output kept in $tmp/out.txt)
  local start end
  start=$(date +%s.%N)
  "$@" >"$tmp/out.txt" 2>"$tmp/err" || { echo "failed: $*" >&2; tail -5 "$tmp/err" >&2; return 1; }
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}

rate() {  # tarn-seal's signatures per second, from the -t lines of the last run
  awk '/^Signatures per second:/ { print $4 }' "$tmp/out.txt"
}

report() {  # report LABEL OURS THEIRS UNIT
  awk -v l="$1" -v a="$2" -v b="$3" -v u="$4" \
    'BEGIN { printf "%-40s ours %9.3f %s  theirs %9.3f %s  ratio %.2f\n", l, a, u, b, u, (b > 0 ? a / b : 0) }'
}

# genkey DIR ALG ARGS...: a key pair from ldns-keygen; an ECDSA private value
# written without its leading zero bytes (1 key in 256) is made again, since
# tarn-seal reads only full-width values.
genkey() {
  local dir=$1 alg=$2 base len
  shift 2
  while :; do
    base=$(cd "$dir" && ldns-keygen -a "$alg" "$@" bench.test)
    rm -f "$dir/$base.ds"
    [ "$alg" = ECDSAP256SHA256 ] || break
    len=$(awk '/^PrivateKey:/ { print $2 }' "$dir/$base.private" | base64 -d | wc -c)
    [ "$len" -eq 32 ] && break
    rm -f "$dir/$base.key" "$dir/$base.private"
  done
  echo "$base"
}

for alg in ECDSAP256SHA256 RSASHA256; do
  dir="$tmp/$alg"
  mkdir -p "$dir"
  bits=()
  [ "$alg" = RSASHA256 ] && bits=(-b "$rsabits")
  ksk=$(genkey "$dir" "$alg" "${bits[@]}" -k)
  zsk=$(genkey "$dir" "$alg" "${bits[@]}")
  cat "$tmp/zone" "$dir/$ksk.key" "$dir/$zsk.key" > "$dir/zone"
  cd "$dir"
  echo "-- $alg${bits:+ ($rsabits bits)}"
  one=$(seconds "$seal" -P -t -n 1 -o bench.test -f "$dir/one" "$dir/zone" "$ksk" "$zsk")
  r1=$(rate)
  all=$(seconds "$seal" -P -t -n "$cpus" -o bench.test -f "$dir/all" "$dir/zone" "$ksk" "$zsk")
  rn=$(rate)
  ldns=$(seconds ldns-signzone -o bench.test -f "$dir/ldns" "$dir/zone" "$ksk" "$zsk")
  report "signing time, 1 thread vs ldns-signzone" "$one" "$ldns" s
  report "signing time, $cpus threads vs ldns-signzone" "$all" "$ldns" s
  report "signing time, $cpus threads vs 1 thread" "$all" "$one" s
  awk -v a="$rn" -v b="$r1" -v c="$cpus" \
    'BEGIN { printf "%-40s %9.0f/s over %9.0f/s: %.2f x (%.2f per processor)\n", \
             "tarn-seal signing rate", a, b, a / b, a / b / c }'
  cd "$tmp"
done
