#!/usr/bin/env python3
"""Writes the zone and the query file of the authoritative benchmark.

gen_zone.py ZONEFILE QUERYFILE [NAMES]

The zone "example." holds NAMES hosts h1..hN, each with an A record, every
fourth also with an AAAA record, plus the apex records. The queries are a fixed
mix a busy authoritative server sees: mostly positive A lookups, some AAAA,
some names that do not exist (NXDOMAIN) and some types a name lacks (NODATA).
"""
import random
import sys


def main():
    zonefile, queryfile = sys.argv[1], sys.argv[2]
    names = int(sys.argv[3]) if len(sys.argv) > 3 else 10000
    with open(zonefile, "w") as f:
        f.write("$ORIGIN example.\n$TTL 3600\n")
        f.write("@ IN SOA ns1 hostmaster 2026122101 7200 3600 1209600 300\n")
        f.write("@ IN NS ns1\n@ IN NS ns2\n")
        f.write("ns1 IN A 192.0.2.1\nns2 IN A 192.0.2.2\n")
        for i in range(1, names + 1):
            f.write(f"h{i} IN A 10.{(i >> 16) & 255}.{(i >> 8) & 255}.{i & 255}\n")
            if i % 4 == 0:
                f.write(f"h{i} IN AAAA 2001:db8::{i:x}\n")
    rnd = random.Random(53)
    with open(queryfile, "w") as f:
        for _ in range(20000):
            k = rnd.random()
            i = rnd.randint(1, names)
            if k < 0.70:
                f.write(f"h{i}.example. A\n")
            elif k < 0.80:
                f.write(f"h{(i // 4) * 4 or 4}.example. AAAA\n")
            elif k < 0.90:
                f.write(f"nx{i}.example. A\n")
            else:
                f.write(f"h{i}.example. MX\n")


if __name__ == "__main__":
    main()
