#!/usr/bin/env python3
"""Writes the loopback name hierarchy the recursive benchmark resolves in.

gen_hierarchy.py DIR NET ZONES COLD [signed]

NET is the first two octets of a 127/8 block ("127.77"); the name servers sit on
  NET.0.1          the root zone
  NET.1.1          every top-level zone
  NET.2.1..NET.2.4 the second-level zones, dealt out in turn
each its own authoritative server, so a resolver walks root, TLD and second level
as it would on the Internet. ZONES second-level zones z<i>.<tld> hold 20 hosts
h1..h20 (h<k>.z<i> has A 10.<i/256>.<i%256>.<k>) and their name server.

Written into DIR: the zone files (zones/), one server configuration per address
(knot-<n>.conf, with rundir and storage under DIR/srv-<n>), root.hints, the
query files (warm: every host of every zone once plus a few absent names; cold:
COLD distinct hosts spread over all zones, shuffled), check.txt (name and
expected address of a few hosts), check-cold.txt (the same
for 20 names of the cold list), and servers.txt (one "<n> <address> <a zone it serves>" a line).

With "signed", every zone is signed with one ECDSA P-256 key of its own (child
first, so each parent carries its children's DS), and root.key holds the root's
DNSKEY to serve as the trust anchor.
"""
import os
import random
import subprocess
import sys

TLDS = ["com", "net", "org", "info", "biz"]
HOSTS = 20
SLD_SERVERS = 4
TTL = 86400


def soa(origin):
    mname = "a.root-servers." if origin == "." else f"ns1.{origin}"
    return (f"$TTL {TTL}\n"
            f"{origin} IN SOA {mname} hostmaster.{origin if origin != '.' else ''} "
            f"2026122101 7200 3600 1209600 300\n")


def main():
    out, net = sys.argv[1], sys.argv[2]
    zones, cold = int(sys.argv[3]), int(sys.argv[4])
    signed = len(sys.argv) > 5 and sys.argv[5] == "signed"
    zdir = os.path.join(out, "zones")
    os.makedirs(zdir, exist_ok=True)
    root_addr, tld_addr = f"{net}.0.1", f"{net}.1.1"
    sld_addr = [f"{net}.2.{k + 1}" for k in range(SLD_SERVERS)]

    slds = []  # (zone name, index, server index)
    for i in range(zones):
        slds.append((f"z{i}.{TLDS[i % len(TLDS)]}.", i, i % SLD_SERVERS))

    texts = {}  # zone name -> zone text (without DS), children first
    for name, i, s in slds:
        t = soa(name) + f"{name} IN NS ns1.{name}\nns1.{name} IN A {sld_addr[s]}\n"
        for k in range(1, HOSTS + 1):
            t += f"h{k}.{name} IN A 10.{i >> 8}.{i & 255}.{k}\n"
        t += f"www.{name} IN CNAME h1.{name}\n"
        texts[name] = t
    for tld in TLDS:
        z = f"{tld}."
        t = soa(z).replace(f"ns1.{z}", "a.tld-servers.") + f"{z} IN NS a.tld-servers.\n"
        for name, i, s in slds:
            if name.endswith("." + z):
                t += f"{name} IN NS ns1.{name}\nns1.{name} IN A {sld_addr[s]}\n"
        texts[z] = t
    t = soa(".") + (". IN NS a.root-servers.\n"
                    f"a.root-servers. IN A {root_addr}\n"
                    f"a.tld-servers. IN A {tld_addr}\n")
    for tld in TLDS:
        t += f"{tld}. IN NS a.tld-servers.\n"
    texts["."] = t

    def fname(z):
        return os.path.join(zdir, "root.zone" if z == "." else z + "zone")

    def parent(z):
        return "." if z.count(".") == 1 else z.split(".", 1)[1]

    ds = {z: "" for z in texts}
    order = [s[0] for s in slds] + [f"{t}." for t in TLDS] + ["."]
    for z in order:
        text = texts[z] + ds[z]
        if not signed:
            with open(fname(z), "w") as f:
                f.write(text)
            continue
        kdir = os.path.join(out, "keys")
        os.makedirs(kdir, exist_ok=True)
        base = subprocess.run(["ldns-keygen", "-a", "ECDSAP256SHA256", "-k", z],
                              cwd=kdir, check=True, capture_output=True,
                              text=True).stdout.strip()
        with open(fname(z) + ".unsigned", "w") as f:
            f.write(text)
        subprocess.run(["ldns-signzone", "-e", "20360101000000", "-o", z,
                        "-f", fname(z), fname(z) + ".unsigned",
                        os.path.join(kdir, base)], check=True)
        if z == ".":
            with open(os.path.join(kdir, base + ".key")) as f:
                key = f.read()
            with open(os.path.join(out, "root.key"), "w") as f:
                f.write(key)
        else:
            r = subprocess.run(["ldns-key2ds", "-n", "-2", os.path.join(kdir, base + ".key")],
                               check=True, capture_output=True, text=True)
            ds[parent(z)] += r.stdout

    # One authoritative server per address.
    servers = [(0, root_addr, ["."]), (1, tld_addr, [f"{t}." for t in TLDS])]
    for k in range(SLD_SERVERS):
        servers.append((2 + k, sld_addr[k], [n for n, _, s in slds if s == k]))
    with open(os.path.join(out, "servers.txt"), "w") as sf:
        for n, addr, zl in servers:
            if not zl:
                continue
            sdir = os.path.join(out, f"srv-{n}")
            os.makedirs(sdir, exist_ok=True)
            sf.write(f"{n} {addr} {zl[0]}\n")
            with open(os.path.join(out, f"knot-{n}.conf"), "w") as f:
                f.write(f"server:\n    rundir: \"{sdir}\"\n    listen: {addr}@53\n"
                        "    udp-workers: 2\n    tcp-workers: 1\n    background-workers: 1\n"
                        "log:\n  - target: stderr\n    any: error\n"
                        f"database:\n    storage: \"{sdir}\"\n"
                        "template:\n  - id: default\n    journal-content: none\n"
                        "    zonefile-sync: -1\n    semantic-checks: off\n"
                        "zone:\n")
                for z in zl:
                    f.write(f"  - domain: \"{z}\"\n    file: \"{fname(z)}\"\n")

    with open(os.path.join(out, "root.hints"), "w") as f:
        f.write(f". 3600000 NS a.root-servers.\na.root-servers. 3600000 A {root_addr}\n")

    rnd = random.Random(53)
    warm = [f"h{k}.{n} A" for n, _, _ in slds for k in range(1, HOSTS + 1)]
    warm += [f"nx{k}.{n} A" for n, _, _ in slds for k in range(1, 3)]
    rnd.shuffle(warm)
    with open(os.path.join(out, "warm.txt"), "w") as f:
        f.write("\n".join(warm) + "\n")
    # Cold: distinct hosts, as many per zone as it takes, zones interleaved.
    per = max(1, -(-cold // zones))
    names = [f"h{k}.{n} A" for k in range(1, min(per, HOSTS) + 1) for n, _, _ in slds][:cold]
    rnd.shuffle(names)
    with open(os.path.join(out, "cold.txt"), "w") as f:
        f.write("\n".join(names) + "\n")
    # Some of the cold names with their addresses, to check after the cold run.
    index = {n: i for n, i, _ in slds}
    with open(os.path.join(out, "check-cold.txt"), "w") as f:
        for q in names[:20]:
            host, zone = q.split()[0].split(".", 1)
            i = index[zone]
            f.write(f"{host}.{zone} 10.{i >> 8}.{i & 255}.{host[1:]}\n")
    with open(os.path.join(out, "check.txt"), "w") as f:
        for i in sorted({0, zones // 2, zones - 1}):
            f.write(f"h{HOSTS}.{slds[i][0]} 10.{i >> 8}.{i & 255}.{HOSTS}\n")


if __name__ == "__main__":
    main()
