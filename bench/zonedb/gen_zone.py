#!/usr/bin/env python3
"""Writes a zone of N records (default 1,000,000) for the zone database benchmark.

Hosting-style names: every host has an A record, half an AAAA, some MX and TXT
records, a few are aliases, and one in fifty is a delegation with two NS records
and glue. Names are numbered, so the file is not in canonical order.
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
            h = "h%d" % i
            a = "%d.%d.%d" % ((i >> 16) & 255, (i >> 8) & 255, i & 255)
            if i % 50 == 49:
                w("d%d IN NS ns1.d%d\nd%d IN NS ns2.d%d\n" % (i, i, i, i))
                w("ns1.d%d IN A 10.%s\nns2.d%d IN A 10.%s\n" % (i, a, i, a))
                n += 4
            elif i % 20 == 7:
                w("%s IN CNAME h%d\n" % (h, i - 1))
                n += 1
            else:
                w("%s IN A 10.%s\n" % (h, a))
                n += 1
                if i % 2 == 0:
                    w("%s IN AAAA 2001:db8::%x:%x\n" % (h, (i >> 16) & 0xffff, i & 0xffff))
                    n += 1
                if i % 10 == 3:
                    w("%s IN MX 10 mail%d\n" % (h, i % 97))
                    n += 1
                if i % 5 == 1:
                    w("%s IN TXT \"v=spf1 ip4:10.%s -all\"\n" % (h, a))
                    n += 1
            i += 1


if __name__ == "__main__":
    main()
