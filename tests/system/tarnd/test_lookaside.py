"""Look-aside validation: tarnd as a validating resolver whose only trust anchor
is the key of a look-aside zone. Zones signed under an unsigned root are proven
by the DLV records of that zone (made from each zone's key by ldns-key2ds, an
independent tool); zones without an entry stay insecure, and a zone whose entry
names a key it does not sign with is bogus.

Hierarchy (one port for all, on this module's own addresses 127.<w+10>.247.n):
  .       .2  knotd  unsigned; delegates dlv. good. bad. plain. (no DS)
  dlv.    .3  knotd  signed; DLV for good. (its key) and bad. (another key)
  good.   .4  knotd  signed
  bad.    .4  knotd  signed
  plain.  .4  knotd  signed, no look-aside entry
"""
import os
import shutil
import subprocess
import time

import dns.exception
import dns.flags
import dns.message
import dns.query
import dns.rcode
import pytest

import knotnet
from knotnet import file_of, knot_conf
from conftest import Process, _worker_number, free_port, program

KNOTD = shutil.which("knotd") or "/usr/sbin/knotd"
LISTEN = "127.0.0.1"


def addr(host):
    return f"127.{_worker_number() + 10}.247.{host}"


def zone_text(origin, body):
    ns = "ns1." + origin if origin != "." else "a.root."
    return (f"$ORIGIN {origin}\n$TTL 300\n"
            f"@ SOA {ns} hostmaster.{origin if origin != '.' else ''} 1 3600 600 86400 120\n"
            f"@ NS {ns}\n" + body)


def run(argv, cwd):
    r = subprocess.run([str(a) for a in argv], cwd=cwd, capture_output=True, text=True)
    assert r.returncode == 0, f"{argv[0]}: {r.stderr}"
    return r.stdout


def keygen(work, zone):
    return run(["ldns-keygen", "-a", "ECDSAP256SHA256", "-k", zone], work).strip()


def sign(work, zone, text, key):
    stem = zone.rstrip(".")
    (work / f"{stem}.unsigned").write_text(text)
    out = work / f"{stem}.signed"
    run(["ldns-signzone", "-i", "20260101000000", "-e", "20460101000000", "-o", zone,
         "-f", out, work / f"{stem}.unsigned", key], work)
    return out.read_text()


def generic_dlv(text):
    """knotd does not know the DLV mnemonic: the type number in its place."""
    out = []
    for line in text.splitlines():
        f = line.split()
        if len(f) >= 8 and f[3] == "DLV":
            tag, alg, dt, digest = int(f[4]), int(f[5]), int(f[6]), "".join(f[7:])
            wire = f"{tag:04x}{alg:02x}{dt:02x}{digest.lower()}"
            f = f[:3] + ["TYPE32769", "\\#", str(len(wire) // 2), wire]
        elif len(f) > 4 and f[3] in ("RRSIG", "NSEC"):
            f = f[:4] + ["TYPE32769" if w == "DLV" else w for w in f[4:]]
        out.append("\t".join(f))
    return "\n".join(out) + "\n"


def dlv_record(work, key, zone):
    """The DLV record of zone's key at <zone>dlv.: its DS record, retyped."""
    ds = run(["ldns-key2ds", "-n", "-2", work / f"{key}.key"], work).split()
    # owner TTL class DS tag alg digest-type digest
    return f"{zone}dlv. 300 IN DLV {' '.join(ds[4:])}\n"


@pytest.fixture(scope="module")
def hierarchy(tmp_path_factory):
    for tool in (KNOTD, "ldns-keygen", "ldns-signzone", "ldns-key2ds"):
        if shutil.which(tool) is None and not os.path.exists(tool):
            pytest.skip(f"{tool} is not installed")
    base = tmp_path_factory.mktemp("lookaside")
    port = knotnet.pick_port(addr, [2, 3, 4])
    work = base / "keys"
    work.mkdir()
    keys = {z: keygen(work, z) for z in ("dlv.", "good.", "bad.", "plain.", "other.")}
    leaf = lambda z: zone_text(z, f"ns1 A {addr(4)}\nwww A 192.0.2.{len(z)}\n")
    dlv_body = (f"ns1 A {addr(3)}\n" + dlv_record(work, keys["good."], "good.")
                # bad.'s entry names a key that bad. does not sign with
                + dlv_record(work, keys["other."], "bad."))
    root_body = f"a.root. A {addr(2)}\n" + "".join(
        f"{z} NS ns1.{z}\nns1.{z} A {addr(3 if z == 'dlv.' else 4)}\n"
        for z in ("dlv.", "good.", "bad.", "plain."))
    servers = {
        addr(2): [(".", zone_text(".", root_body))],
        addr(3): [("dlv.", generic_dlv(sign(work, "dlv.", zone_text("dlv.", dlv_body),
                                            keys["dlv."])))],
        addr(4): [(z, sign(work, z, leaf(z), keys[z])) for z in ("good.", "bad.", "plain.")],
    }
    started = []
    try:
        for i, (address, zonelist) in enumerate(servers.items()):
            d = base / f"s{i}"
            d.mkdir()
            for name, text in zonelist:
                file_of(d, name).write_text(text)
            (d / "knot.conf").write_text(knot_conf(d, address, port, zonelist))
            p = Process([KNOTD, "-c", d / "knot.conf"], d)
            started.append(p)
            p.wait_for("server started", timeout=30)
            for name, _ in zonelist:
                wait_soa(address, port, name, p)
        # owner [TTL] class DNSKEY flags protocol algorithm key [; comment]
        anchor = (work / f"{keys['dlv.']}.key").read_text().split(";")[0].split()
        i = anchor.index("DNSKEY")
        yield {"port": port, "anchor": (anchor[i + 1], anchor[i + 2], anchor[i + 3],
                                        "".join(anchor[i + 4:]))}
    finally:
        for p in reversed(started):
            p.stop()


def wait_soa(address, port, zone, proc):
    deadline = time.monotonic() + 20
    while True:
        try:
            r = dns.query.udp(dns.message.make_query(zone, "SOA"), address, port=port, timeout=0.5)
            if r.rcode() == dns.rcode.NOERROR and r.answer:
                return
        except Exception:
            pass
        assert time.monotonic() < deadline, f"knotd does not serve {zone}:\n" + proc.output()
        time.sleep(0.05)


def start_resolver(start, tmp_path, hierarchy, lookaside):
    port = free_port(LISTEN)
    (tmp_path / "root.hint").write_text(f". 3600000 NS a.root.\na.root. 3600000 A {addr(2)}\n")
    flags, proto, alg, key = hierarchy["anchor"]
    (tmp_path / "tarnd.conf").write_text(
        "options {\n"
        f'\tdirectory "{tmp_path}";\n'
        f"\tlisten-on port {port} {{ {LISTEN}; }};\n"
        "\tlisten-on-v6 { none; };\n"
        '\tpid-file "tarnd.pid";\n'
        '\tsession-keyfile "session.key";\n'
        f"\tport {hierarchy['port']};\n"
        "\trecursion yes;\n\tallow-recursion { 127.0.0.1; };\n"
        "\tdnssec-validation yes;\n"
        + ('\tdnssec-lookaside "." trust-anchor dlv.;\n' if lookaside else "")
        + "};\n"
        f'trusted-keys {{ "dlv." {flags} {proto} {alg} "{key}"; }};\n'
        'zone "." { type hint; file "root.hint"; };\n')
    proc = start([program("tarnd"), "-g", "-n", "2", "-c", str(tmp_path / "tarnd.conf")],
                 ready="running", cwd=tmp_path)
    return {"port": port, "proc": proc}


@pytest.mark.parametrize("lookaside, name, rcode, ad", [
    (True, "www.good.", dns.rcode.NOERROR, True),
    (True, "nx.good.", dns.rcode.NXDOMAIN, True),
    (True, "www.plain.", dns.rcode.NOERROR, False),
    (True, "www.bad.", dns.rcode.SERVFAIL, False),
    # Without look-aside only the look-aside zone itself is secure.
    (False, "www.good.", dns.rcode.NOERROR, False),
    (False, "www.bad.", dns.rcode.NOERROR, False),
    (False, "ns1.dlv.", dns.rcode.NOERROR, True),
])
def test_lookaside_validation(start, tmp_path, hierarchy, lookaside, name, rcode, ad):
    server = start_resolver(start, tmp_path, hierarchy, lookaside)
    q = dns.message.make_query(name, "A", want_dnssec=True)
    try:
        r = dns.query.udp(q, LISTEN, port=server["port"], timeout=8)
    except dns.exception.Timeout:
        raise AssertionError(f"no answer for {name}:\n" + server["proc"].output()[-6000:])
    assert r.rcode() == rcode, server["proc"].output()[-4000:]
    assert bool(r.flags & dns.flags.AD) == ad, r
    if rcode == dns.rcode.NOERROR:
        assert r.answer
