#!/usr/bin/env python3
"""Writes a zone of N records (default 1,000,000) for the load benchmark.

The apex holds the SOA and two NS records; the rest is a mix of A, AAAA, MX,
TXT, CNAME and delegation NS records on distinct owners, in the proportions a
hosting zone tends to have.
"""
import sys

def main():
    out = sys.argv[1]
    total = int(sys.argv[2]) if len(sys.argv) > 2 else 1000000
    origin = sys.argv[3] if len(sys.argv) > 3 else "example."
    with open(out, "w", buffering=1 << 20) as f:
        w = f.write
        w("$ORIGIN %s\n$TTL 3600\n" % origin)
        w("@ IN SOA ns1 hostmaster 2024010101 7200 3600 1209600 300\n")
        w("@ IN NS ns1\n@ IN NS ns2\n")
        w("ns1 IN A 192.0.2.1\nns2 IN A 192.0.2.2\n")
        n = 5
        i = 0
        while n < total:
            k = i % 10
            h = "h%d" % i
            if k in (0, 1, 2, 3):
                w("%s IN A 10.%d.%d.%d\n" % (h, (i >> 16) & 255, (i >> 8) & 255, i & 255))
            elif k in (4, 5):
                w("%s 600 IN AAAA 2001:db8::%x:%x\n" % (h, (i >> 16) & 0xffff, i & 0xffff))
            elif k == 6:
                w("%s IN MX 10 mail%d.%s\n" % (h, i % 97, origin))
            elif k == 7:
                w('%s IN TXT "v=spf1 ip4:10.%d.0.0/16 -all" "record %d"\n' % (h, i & 255, i))
            elif k == 8:
                w("%s IN CNAME h%d\n" % (h, i - 8))
            else:
                w("d%d IN NS ns.d%d.net.\n" % (i, i))
            n += 1
            i += 1

if __name__ == "__main__":
    main()
