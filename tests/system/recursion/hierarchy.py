"""A DNS hierarchy on loopback for the recursive resolver's tests.

A signed root, two top-level zones and second-level zones below them, each zone
on the address of the server that holds it (port 53, as delegations name no
ports): knotd, nsd and tarnd as authoritative servers, plus three scripted
servers (one that never answers, one that answers REFUSED, one that truncates
every UDP reply so that only TCP gets answers). Zones are signed by
ldns-signzone bottom-up (each signed child's DS goes into its parent before the
parent is signed), and the root's KSK is the trust anchor.

    .               knotd  secure (NSEC)            root-hints name ns1.
    ex.             nsd    secure (NSEC3)
      secure.ex.    knotd  secure (NSEC), wildcards, CNAMEs, an empty non-terminal
      insecure.ex.  nsd   insecure (no DS)
      expired.ex.   knotd  bogus: every signature expired
      wrongsig.ex.  knotd secure but bad.wrongsig.ex/A does not match its signature
      auth.ex.      tarnd  secure (NSEC)
      dead.ex.      -      its server never answers
      refused.ex.   -      its server answers REFUSED
      tcp.ex.       -      insecure; UDP replies are truncated, TCP answers
    lab.            knotd  secure (NSEC3 opt-out)
      signed.lab.   nsd    secure (NSEC3)
      plain.lab.    nsd    insecure (unsigned delegation inside an opt-out span)
      tarnd.lab.    tarnd  insecure

Addresses: 127.<worker+10>.251.<n> (the per-test addresses never reach the
third octet 250), except tarnd: its interface scan only finds 127.0.0.1, so the
tarnd-served zones live on 127.0.0.1 port 53, and a lock file keeps two
hierarchies of parallel workers from wanting that socket at once.

`Hierarchy(directory)` starts everything; `.stop()` stops everything; `.zones`
holds each zone's data as served (dnspython zones, less RRSIG/NSEC/NSEC3) and
`.status` how a validating resolver must judge each zone. `expect()` reckons a
validating resolver's answer from that data, `corpus()` makes the seeded query
list; the fixtures `hierarchy` and `unbound` give one of each per test module.
"""
import collections
import fcntl
import os
import pathlib
import random
import shutil
import socket
import struct
import subprocess
import threading
import time

import dns.exception
import dns.flags
import dns.message
import dns.name
import dns.query
import dns.rcode
import dns.rdataclass
import dns.rdatatype
import dns.zone
import pytest

from conftest import Process, _worker_number, free_port, program

KNOTD = shutil.which("knotd") or "/usr/sbin/knotd"
NSD = shutil.which("nsd") or "/usr/sbin/nsd"
UNBOUND = shutil.which("unbound") or "/usr/sbin/unbound"

GOOD = ("20260101000000", "20460101000000")
EXPIRED = ("20200101000000", "20200201000000")
TARND_ADDR = "127.0.0.1"
LOCK = "/tmp/tarn-hierarchy-127.0.0.1-53.lock"


def address(n):
    return f"127.{_worker_number() + 10}.251.{n}"


# Servers: name -> (kind, host number, or None for 127.0.0.1).
SERVERS = {
    "root": ("knotd", 2),
    "test": ("nsd", 3),
    "lab": ("knotd", 4),
    "second": ("knotd", 10),   # secure.test, expired.test, wrongsig.test
    "nsd2": ("nsd", 11),       # insecure.test, signed.lab, plain.lab
    "tarnd": ("tarnd", None),  # auth.test, tarnd.lab
    "dead": ("silent", 14),
    "refused": ("refused", 15),
    "tcp": ("tcponly", 16),
}

# Zones: name -> (server, signing, status). Signing: None, "nsec", "nsec3",
# "optout", "expired" (NSEC, signatures long expired), "wrongsig" (NSEC, one
# record changed after signing). Status: what a validator makes of the zone.
ZONES = {
    ".": ("root", "nsec", "secure"),
    "ex.": ("test", "nsec3", "secure"),
    "lab.": ("lab", "optout", "secure"),
    "secure.ex.": ("second", "nsec", "secure"),
    "insecure.ex.": ("nsd2", None, "insecure"),
    "expired.ex.": ("second", "expired", "bogus"),
    "wrongsig.ex.": ("second", "wrongsig", "secure"),
    "auth.ex.": ("tarnd", "nsec", "secure"),
    "dead.ex.": ("dead", None, "unreachable"),
    "refused.ex.": ("refused", None, "unreachable"),
    "tcp.ex.": ("tcp", None, "insecure"),
    "signed.lab.": ("nsd2", "nsec3", "secure"),
    "plain.lab.": ("nsd2", None, "insecure"),
    "tarnd.lab.": ("tarnd", None, "insecure"),
}
# The one record whose signature does not match (its zone is otherwise secure).
TAMPERED = ("bad.wrongsig.ex.", "A", "192.0.2.66", "192.0.2.99")

BODY = """\
www\tA\t192.0.2.10
\tAAAA\t2001:db8::10
\tTXT\t"www of {zone}"
mail\tA\t192.0.2.25
@\tMX\t10 mail
@\tTXT\t"apex of {zone}"
alias\tCNAME\twww
chain\tCNAME\talias
out\tCNAME\twww.secure.ex.
*.wild\tA\t192.0.2.70
\tTXT\t"wildcard of {zone}"
leaf.a.ent\tA\t192.0.2.80
_dns._udp\tSRV\t0 0 53 www
"""


def server_addr(server):
    n = SERVERS[server][1]
    return TARND_ADDR if n is None else address(n)


def parent_of(zone):
    if zone == ".":
        return None
    name = dns.name.from_text(zone).parent()
    while name.to_text() not in ZONES:
        name = name.parent()
    return name.to_text()


def children_of(zone):
    return [z for z in ZONES if parent_of(z) == zone]


def ns_name(zone):
    return "ns1." if zone == "." else "ns1." + zone


def zone_text(zone):
    """The unsigned text of a zone, without its children's delegations."""
    server, _, _ = ZONES[zone]
    lines = [f"$ORIGIN {zone}", "$TTL 300",
             f"@\tSOA\t{ns_name(zone)} hostmaster.{'' if zone == '.' else zone} "
             "2026122101 3600 600 86400 300",
             f"@\tNS\t{ns_name(zone)}", f"{ns_name(zone)}\tA\t{server_addr(server)}"]
    if zone not in (".", "ex.", "lab.") and SERVERS[server][0] not in ("silent", "refused"):
        lines.append(BODY.format(zone=zone.rstrip(".")))
    if zone == TAMPERED[0].split(".", 1)[1]:
        lines.append(f"bad\tA\t{TAMPERED[2]}")
    if zone == ".":
        lines.append('hint\tTXT\t"the root"')
    return "\n".join(lines) + "\n"


def _delegation(child, ds):
    server = ZONES[child][0]
    lines = [f"{child}\tNS\t{ns_name(child)}", f"{ns_name(child)}\tA\t{server_addr(server)}"]
    if child in ds:
        lines.append(ds[child])
    return "\n".join(lines) + "\n"


def _run(argv, cwd):
    r = subprocess.run([str(a) for a in argv], cwd=cwd, capture_output=True, text=True)
    assert r.returncode == 0, f"{argv[0]}: {r.stderr}"
    return r.stdout


def _sign(directory, zone, text, mode):
    """Signs text as zone in directory; returns (signed file, DS text, KSK DNSKEY text)."""
    stem = zone.rstrip(".") or "root"
    work = directory / "keys" / stem
    work.mkdir(parents=True)
    unsigned = work / f"{stem}.unsigned"
    unsigned.write_text(text)
    label = zone
    ksk = _run(["ldns-keygen", "-a", "ECDSAP256SHA256", "-k", label], work).strip()
    zsk = _run(["ldns-keygen", "-a", "ECDSAP256SHA256", label], work).strip()
    inception, expiration = EXPIRED if mode == "expired" else GOOD
    out = directory / f"{stem}.zone"
    argv = ["ldns-signzone", "-i", inception, "-e", expiration, "-o", zone, "-f", out]
    if mode in ("nsec3", "optout"):
        argv += ["-n", "-a", "1", "-t", "0"]
        if mode == "optout":
            argv.append("-p")
    _run(argv + [unsigned, ksk, zsk], work)
    if mode == "wrongsig":
        signed = out.read_text()
        owner, rtype, old, new = TAMPERED
        before = f"{owner}\t300\tIN\t{rtype}\t{old}"
        assert before in signed, signed
        out.write_text(signed.replace(before, f"{owner}\t300\tIN\t{rtype}\t{new}"))
    ds = (work / f"{ksk}.ds").read_text().strip()
    dnskey = (work / f"{ksk}.key").read_text().strip()
    return out, ds, dnskey


def build_zones(directory):
    """Writes (and signs) every zone; returns ({zone: file}, root KSK DNSKEY text)."""
    for tool in ("ldns-keygen", "ldns-signzone"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed")
    depth = lambda z: 0 if z == "." else len(dns.name.from_text(z).labels) - 1
    files, ds, root_key = {}, {}, None
    for zone in sorted(ZONES, key=depth, reverse=True):
        server, mode, status = ZONES[zone]
        text = zone_text(zone) + "".join(_delegation(c, ds) for c in children_of(zone))
        if mode is None:
            out = directory / f"{zone.rstrip('.') or 'root'}.zone"
            out.write_text(text)
        else:
            out, ds_text, dnskey = _sign(directory, zone, text, mode)
            if zone == ".":
                root_key = dnskey
            elif status != "insecure":
                ds[zone] = ds_text
        files[zone] = out
    return files, root_key


def _served_data(path, origin):
    """A zone as served, less the records that only prove or sign (RRSIG, NSEC,
    NSEC3, NSEC3PARAM): what answers are expected to hold."""
    zone = dns.zone.from_file(str(path), origin=origin, relativize=False, check_origin=False)
    proof = (dns.rdatatype.RRSIG, dns.rdatatype.NSEC, dns.rdatatype.NSEC3,
             dns.rdatatype.NSEC3PARAM)
    for name in list(zone.nodes):
        node = zone.nodes[name]
        for rds in list(node.rdatasets):
            if rds.rdtype in proof:
                node.delete_rdataset(rds.rdclass, rds.rdtype, rds.covers)
        if not node.rdatasets:
            del zone.nodes[name]
    return zone


# ---------------------------------------------------------------- scripted servers

class Scripted:
    """A dnspython server on UDP and TCP port 53 of addr. reply(query, tcp) gives
    a dns.message.Message, or None for silence."""

    def __init__(self, addr, reply):
        self.addr, self.reply, self.running = addr, reply, True
        self.asked = {"udp": 0, "tcp": 0}  # queries received, by transport
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind((addr, 53))
        self.udp.settimeout(0.1)
        self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind((addr, 53))
        self.tcp.listen(16)
        self.tcp.settimeout(0.1)
        self.threads = [threading.Thread(target=self._serve_udp, daemon=True),
                        threading.Thread(target=self._serve_tcp, daemon=True)]
        for t in self.threads:
            t.start()

    def _answer(self, wire, tcp):
        self.asked["tcp" if tcp else "udp"] += 1
        try:
            q = dns.message.from_wire(wire)
        except Exception:
            return None
        r = self.reply(q, tcp)
        return None if r is None else r.to_wire(max_size=65535)

    def _serve_udp(self):
        while self.running:
            try:
                wire, peer = self.udp.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            out = self._answer(wire, False)
            if out is not None:
                self.udp.sendto(out, peer)

    def _serve_tcp(self):
        while self.running:
            try:
                conn, _ = self.tcp.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._conn, args=(conn,), daemon=True).start()

    def _conn(self, conn):
        conn.settimeout(5)
        try:
            while self.running:
                head = conn.recv(2, socket.MSG_WAITALL)
                if len(head) < 2:
                    return
                wire = conn.recv(struct.unpack("!H", head)[0], socket.MSG_WAITALL)
                out = self._answer(wire, True)
                if out is None:
                    continue  # silence: the connection stays open, unanswered
                conn.sendall(struct.pack("!H", len(out)) + out)
        except OSError:
            return
        finally:
            conn.close()

    def stop(self):
        self.running = False
        for t in self.threads:
            t.join(2)
        self.udp.close()
        self.tcp.close()


def zone_reply(zone):
    """Authoritative answers from a dnspython zone (no DNSSEC, no wildcards)."""
    def reply(q, tcp):
        r = dns.message.make_response(q)
        r.flags |= dns.flags.AA
        qname, qtype = q.question[0].name, q.question[0].rdtype
        if not qname.is_subdomain(zone.origin):
            r.flags &= ~dns.flags.AA
            r.set_rcode(dns.rcode.REFUSED)
            return r
        node = zone.get_node(qname)
        soa = zone.find_rrset(zone.origin, "SOA")
        if node is None and not any(n.is_subdomain(qname) for n in zone.nodes):
            # The source of synthesis: the wildcard child of the closest encloser.
            p = qname.parent()
            while zone.get_node(p) is None and not any(n.is_subdomain(p) and n != p
                                                       for n in zone.nodes):
                p = p.parent()
            node = zone.get_node(dns.name.Name((b"*",) + p.labels))
        if node is None:
            exists = any(n.is_subdomain(qname) for n in zone.nodes)
            if not exists:
                r.set_rcode(dns.rcode.NXDOMAIN)
            r.authority.append(soa)
            return r
        rds = node.get_rdataset(dns.rdataclass.IN, qtype)
        cname = node.get_rdataset(dns.rdataclass.IN, dns.rdatatype.CNAME)
        if rds is None and cname is not None:
            rds, qtype = cname, dns.rdatatype.CNAME
        if rds is None:
            r.authority.append(soa)
            return r
        rrset = r.find_rrset(r.answer, qname, dns.rdataclass.IN, qtype, create=True)
        rrset.update(rds)
        return r
    return reply


def tcp_only(zone):
    inner = zone_reply(zone)

    def reply(q, tcp):
        if tcp:
            return inner(q, tcp)
        r = dns.message.make_response(q)
        r.flags |= dns.flags.AA | dns.flags.TC
        return r
    return reply


def refused(q, tcp):
    r = dns.message.make_response(q)
    r.set_rcode(dns.rcode.REFUSED)
    return r


# ---------------------------------------------------------------- the hierarchy

def wait_for_soa(addr, zone, port=53, proc=None, who="server", timeout=20):
    deadline = time.monotonic() + timeout
    while True:
        try:
            q = dns.message.make_query(zone, "SOA")
            r = dns.query.udp(q, addr, port=port, timeout=0.5)
            if r.rcode() == dns.rcode.NOERROR and r.answer:
                return
        except Exception:
            pass
        if proc is not None and proc.proc.poll() is not None:
            raise AssertionError(f"{who} exited:\n" + proc.output())
        if time.monotonic() > deadline:
            raise AssertionError(f"{who} does not serve {zone} on {addr}:\n"
                                 + (proc.output() if proc else ""))
        time.sleep(0.05)


def _free_53(addr):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.settimeout(1)
        if probe.connect_ex((addr, 53)) == 0:
            raise AssertionError(f"{addr} port 53 is taken (a server left over from an "
                                 "earlier run?)")


class Hierarchy:
    def __init__(self, directory, with_tarnd=True):
        if os.geteuid() != 0:
            pytest.skip("the hierarchy's servers listen on port 53, which needs root")
        for binary in (KNOTD, NSD):
            if not os.path.exists(binary):
                pytest.skip(f"{binary} is not installed")
        self.dir = pathlib.Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.procs, self._lock = [], None
        self.scripted = {}  # server name -> Scripted
        self.with_tarnd = with_tarnd
        self.files, self.root_key = build_zones(self.dir)
        self.zones = {z: _served_data(self.files[z], z) for z in ZONES}
        self.status = {z: s for z, (_, _, s) in ZONES.items()}
        try:
            self._start()
        except BaseException:
            self.stop()
            raise

    # Files a resolver needs.
    def root_hints(self):
        return f".\t3600000\tNS\tns1.\nns1.\t3600000\tA\t{server_addr('root')}\n"

    def trust_anchor(self):
        """The root KSK as a DNSKEY record in presentation form."""
        return self.root_key + "\n"

    def _zones_on(self, server):
        return [z for z, (s, _, _) in ZONES.items() if s == server]

    def _start(self):
        # knotd shares a port with an earlier instance (SO_REUSEPORT), so a
        # server left over from a killed run would answer half the queries.
        for server in SERVERS:
            if server != "tarnd":  # 127.0.0.1 is probed under the lock
                _free_53(server_addr(server))
        for server, (kind, _) in SERVERS.items():
            addr = server_addr(server)
            zones = self._zones_on(server)
            if kind == "knotd":
                self._knot(server, addr, zones)
            elif kind == "nsd":
                self._nsd(server, addr, zones)
            elif kind == "tarnd":
                if self.with_tarnd:
                    self._tarnd(addr, zones)
            elif kind == "silent":
                self.scripted[server] = Scripted(addr, lambda q, tcp: None)
            elif kind == "refused":
                self.scripted[server] = Scripted(addr, refused)
            elif kind == "tcponly":
                (zone,) = zones
                self.scripted[server] = Scripted(addr, tcp_only(self.zones[zone]))

    def _knot(self, server, addr, zones):
        d = self.dir / f"knot-{server}"
        d.mkdir()
        conf = ["server:", f"    listen: {addr}@53", f"    rundir: {d}",
                "log:", "  - target: stderr", "    any: warning",
                "database:", f"    storage: {d}",
                "template:", "  - id: default", f"    storage: {d}",
                "    zonefile-load: whole", "    zonefile-sync: -1",
                "    journal-content: none", "    dnssec-signing: off",
                "    semantic-checks: off", "zone:"]
        for z in zones:
            conf += [f"  - domain: {z}", f"    file: {self.files[z]}"]
        (d / "knot.conf").write_text("\n".join(conf) + "\n")
        p = Process([KNOTD, "-c", d / "knot.conf"], d)
        self.procs.append(p)
        for z in zones:
            wait_for_soa(addr, z, proc=p, who=f"knotd {server}")

    def _nsd(self, server, addr, zones):
        d = self.dir / f"nsd-{server}"
        d.mkdir()
        conf = ["server:", f"    ip-address: {addr}", "    port: 53", '    username: ""',
                '    chroot: ""', f'    zonesdir: "{self.dir}"', f'    pidfile: "{d}/nsd.pid"',
                '    database: ""', f'    xfrdfile: "{d}/xfrd.state"',
                f'    zonelistfile: "{d}/zone.list"', "    server-count: 1",
                "    do-ip6: no", "    verbosity: 1", "remote-control:",
                "    control-enable: no"]
        for z in zones:
            conf += ["zone:", f"    name: {z}", f'    zonefile: "{self.files[z]}"']
        (d / "nsd.conf").write_text("\n".join(conf) + "\n")
        p = Process([NSD, "-d", "-c", d / "nsd.conf"], d)
        self.procs.append(p)
        for z in zones:
            wait_for_soa(addr, z, proc=p, who=f"nsd {server}")

    def _tarnd(self, addr, zones):
        binary = program("tarnd")
        self._lock = open(LOCK, "w")
        fcntl.flock(self._lock, fcntl.LOCK_EX)
        _free_53(addr)
        d = self.dir / "tarnd-auth"
        d.mkdir()
        conf = ["options {", f'\tdirectory "{self.dir}";', f"\tlisten-on port 53 {{ {addr}; }};",
                "\tlisten-on-v6 { none; };", f'\tpid-file "{d}/tarnd.pid";',
                f'\tsession-keyfile "{d}/session.key";', "\trecursion no;", "};"]
        for z in zones:
            conf.append(f'zone "{z.rstrip(".")}" {{ type master; file "{self.files[z]}"; }};')
        (d / "tarnd.conf").write_text("\n".join(conf) + "\n")
        p = Process([binary, "-g", "-n", "2", "-c", d / "tarnd.conf"], d)
        self.procs.append(p)
        p.wait_for("running", timeout=30)
        for z in zones:
            wait_for_soa(addr, z, proc=p, who="tarnd (authoritative)")

    def stop(self):
        for s in self.scripted.values():
            s.stop()
        for p in reversed(self.procs):
            p.stop()
        self.scripted, self.procs = {}, []
        if self._lock is not None:
            fcntl.flock(self._lock, fcntl.LOCK_UN)
            self._lock.close()
            self._lock = None


# ---------------------------------------------------------------- resolvers

class Unbound:
    """unbound as the reference validating resolver on the hierarchy."""

    def __init__(self, hierarchy, directory):
        if not os.path.exists(UNBOUND):
            pytest.skip("unbound is not installed")
        d = pathlib.Path(directory)
        d.mkdir(parents=True, exist_ok=True)
        self.addr = address(200)
        self.port = free_port(self.addr)
        (d / "root.hints").write_text(hierarchy.root_hints())
        (d / "root.key").write_text(hierarchy.trust_anchor())
        conf = ["server:", f"    interface: {self.addr}", f"    port: {self.port}",
                "    do-ip6: no", '    username: ""', '    chroot: ""', f'    directory: "{d}"',
                f'    pidfile: "{d}/unbound.pid"', "    use-syslog: no", '    logfile: ""',
                "    verbosity: 1", "    do-not-query-localhost: no",
                "    access-control: 127.0.0.0/8 allow", f'    root-hints: "{d}/root.hints"',
                f'    trust-anchor-file: "{d}/root.key"',
                '    module-config: "validator iterator"', "    num-threads: 1",
                "    infra-cache-max-rtt: 400", "    outbound-msg-retry: 2",
                "    val-log-level: 1",
                "    log-servfail: yes", "    harden-glue: yes",
                "    minimal-responses: no", "    serve-expired: no",
                "    qname-minimisation: no", "remote-control:", "    control-enable: no"]
        (d / "unbound.conf").write_text("\n".join(conf) + "\n")
        self.proc = Process([UNBOUND, "-d", "-c", d / "unbound.conf"], d)
        try:
            self.proc.wait_for("start of service", timeout=30)
        except BaseException:
            self.proc.stop()
            raise

    def stop(self):
        self.proc.stop()


class TarndResolver:
    """tarnd as a validating resolver on the hierarchy (on 127.0.0.1, another port)."""

    def __init__(self, hierarchy, directory):
        binary = program("tarnd")
        d = pathlib.Path(directory)
        d.mkdir(parents=True, exist_ok=True)
        self.addr = TARND_ADDR
        self.port = free_port(self.addr)
        (d / "root.hints").write_text(hierarchy.root_hints())
        fields = hierarchy.root_key.split(";")[0].split()
        flags, proto, alg = fields[fields.index("DNSKEY") + 1:fields.index("DNSKEY") + 4]
        key = "".join(fields[fields.index("DNSKEY") + 4:])
        conf = ["options {", f'\tdirectory "{d}";',
                f"\tlisten-on port {self.port} {{ {self.addr}; }};",
                "\tlisten-on-v6 { none; };", f'\tpid-file "{d}/tarnd.pid";',
                f'\tsession-keyfile "{d}/session.key";', "\trecursion yes;",
                "\tdnssec-enable yes;", "\tdnssec-validation yes;",
                "\tallow-recursion { 127.0.0.0/8; };", "};",
                'zone "." { type hint; file "root.hints"; };',
                "trusted-keys {", f'\t"." {flags} {proto} {alg} "{key}";', "};"]
        (d / "tarnd.conf").write_text("\n".join(conf) + "\n")
        self.proc = Process([binary, "-g", "-n", "2", "-c", d / "tarnd.conf"], d)
        try:
            self.proc.wait_for("running", timeout=30)
        except BaseException:
            self.proc.stop()
            raise

    def stop(self):
        self.proc.stop()


# ---------------------------------------------------------------- expectations

Query = collections.namedtuple("Query", "name rdtype cd")
Expect = collections.namedtuple("Expect", "rcode ad answer")


def zone_of(name):
    """The zone that holds name's data: the deepest zone above it."""
    name = dns.name.from_text(name) if isinstance(name, str) else name
    best = "."
    for z in ZONES:
        if name.is_subdomain(dns.name.from_text(z)) and len(z) > len(best):
            best = z
    return best


def _lookup(zone, name, rdtype):
    """('answer'|'cname'|'nodata'|'nxdomain', rdataset or None, owner of the data)."""
    node = zone.get_node(name)
    source = name
    if node is None:
        if any(n.is_subdomain(name) for n in zone.nodes):
            return "nodata", None, None
        p = name.parent()
        while zone.get_node(p) is None and not any(n.is_subdomain(p) and n != p
                                                   for n in zone.nodes):
            p = p.parent()
        source = dns.name.Name((b"*",) + p.labels)
        node = zone.get_node(source)
        if node is None:
            return "nxdomain", None, None
    rds = node.get_rdataset(dns.rdataclass.IN, rdtype)
    if rds is not None:
        return "answer", rds, source
    cname = node.get_rdataset(dns.rdataclass.IN, dns.rdatatype.CNAME)
    if cname is not None and rdtype != dns.rdatatype.CNAME:
        return "cname", cname, source
    return "nodata", None, None


def expect(hierarchy, query):
    """What a validating resolver answers: RCODE, AD, and the answer as a set of
    (owner, type, records) without signatures and TTLs."""
    name = dns.name.from_text(query.name)
    rdtype = dns.rdatatype.from_text(query.rdtype)
    answer, secure = set(), True
    for _ in range(8):
        zname = zone_of(name)
        # DS lives in the parent, at the cut.
        if rdtype == dns.rdatatype.DS and name == dns.name.from_text(zname) and zname != ".":
            zname = parent_of(zname)
        status = hierarchy.status[zname]
        if status == "unreachable" or (status == "bogus" and not query.cd):
            return Expect("SERVFAIL", False, frozenset())
        if (name.to_text(), query.rdtype) == TAMPERED[:2] and not query.cd:
            return Expect("SERVFAIL", False, frozenset())
        zone = hierarchy.zones[zname]
        optout = ZONES[zname][1] == "optout"
        secure = secure and status == "secure" and not query.cd
        kind, rds, _ = _lookup(zone, name, rdtype)
        if kind in ("answer", "cname"):
            answer.add((name.to_text(), rds.rdtype, frozenset(rd.to_text() for rd in rds)))
        if kind == "answer":
            return Expect("NOERROR", secure, frozenset(answer))
        if kind == "cname":
            name = rds[0].target
            continue
        if kind == "nxdomain":
            return Expect("NXDOMAIN", secure and not optout, frozenset(answer))
        # NODATA. At an unsigned delegation inside an opt-out span (DS asked
        # of lab.) the covering NSEC3 proves it, and unbound counts that proof as
        # secure; only NXDOMAIN behind opt-out stays unauthenticated.
        return Expect("NOERROR", secure, frozenset(answer))
    raise AssertionError("CNAME loop in the fixture")


# How each kind of zone must come out of a validating resolver: (name, type,
# CD, RCODE, AD, number of RRsets in the answer, signatures not counted).
STATUS_TABLE = [
    ("www.secure.ex.", "A", False, "NOERROR", True, 1),
    ("chain.secure.ex.", "A", False, "NOERROR", True, 3),
    ("x.wild.secure.ex.", "TXT", False, "NOERROR", True, 1),
    ("nosuch.secure.ex.", "A", False, "NXDOMAIN", True, 0),
    ("a.ent.secure.ex.", "A", False, "NOERROR", True, 0),
    ("nosuch.ex.", "A", False, "NXDOMAIN", True, 0),            # NSEC3
    ("www.insecure.ex.", "A", False, "NOERROR", False, 1),      # no DS
    ("out.insecure.ex.", "A", False, "NOERROR", False, 2),      # insecure to secure
    ("www.expired.ex.", "A", False, "SERVFAIL", False, 0),
    ("www.expired.ex.", "A", True, "NOERROR", False, 1),        # CD: unvalidated
    ("bad.wrongsig.ex.", "A", False, "SERVFAIL", False, 0),
    ("www.wrongsig.ex.", "A", False, "NOERROR", True, 1),       # the rest is fine
    ("www.dead.ex.", "A", False, "SERVFAIL", False, 0),
    ("www.refused.ex.", "A", False, "SERVFAIL", False, 0),
    ("www.tcp.ex.", "A", False, "NOERROR", False, 1),           # only over TCP
    ("x.y.wild.tcp.ex.", "TXT", False, "NOERROR", False, 1),
    ("www.auth.ex.", "A", False, "NOERROR", True, 1),           # served by tarnd
    ("www.tarnd.lab.", "A", False, "NOERROR", False, 1),
    ("www.signed.lab.", "A", False, "NOERROR", True, 1),
    ("www.plain.lab.", "A", False, "NOERROR", False, 1),        # in an opt-out span
    ("nosuch.lab.", "A", False, "NXDOMAIN", False, 0),          # opt-out: unproven
    ("plain.lab.", "DS", False, "NOERROR", True, 0),            # opt-out proof of no DS
    ("signed.lab.", "DS", False, "NOERROR", True, 1),
    ("insecure.ex.", "DS", False, "NOERROR", True, 0),
]


def resolve(server, q, timeout=6):
    """Asks server (.addr, .port) q with RD, DO and AD (and CD when q.cd) over
    UDP, again over TCP when truncated; the reply, or the exception on no reply."""
    m = dns.message.make_query(q.name, q.rdtype, want_dnssec=True, payload=1232)
    m.flags |= dns.flags.RD | dns.flags.AD
    if q.cd:
        m.flags |= dns.flags.CD
    try:
        r = dns.query.udp(m, server.addr, port=server.port, timeout=timeout)
        if r.flags & dns.flags.TC:
            r = dns.query.tcp(m, server.addr, port=server.port, timeout=timeout)
        return r
    except (dns.exception.Timeout, OSError) as e:
        return e


def answer_set(message):
    """The answer section as expect() gives it (no RRSIGs, no TTLs)."""
    return frozenset((rrset.name.to_text(), rrset.rdtype, frozenset(rd.to_text() for rd in rrset))
                     for rrset in message.answer if rrset.rdtype != dns.rdatatype.RRSIG)


def tarnd_served(query):
    """Whether the answer to query depends on a zone that tarnd serves."""
    name = dns.name.from_text(query.name)
    return any(ZONES[z][0] == "tarnd" and name.is_subdomain(dns.name.from_text(z))
               for z in ZONES)


def corpus(hierarchy, seed=20261222):
    """The resolver corpus: deterministic for a seed."""
    rng = random.Random(seed)
    label = lambda: "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
    out = []
    for zname in sorted(ZONES):
        zone = hierarchy.zones[zname]
        origin = zone.origin
        cuts = {dns.name.from_text(c) for c in children_of(zname)}
        for name, node in sorted(zone.nodes.items()):
            # Delegation points and glue are the child's business.
            if any(name.is_subdomain(c) for c in cuts):
                continue
            if name.labels[0] == b"*":
                continue
            types = sorted(dns.rdatatype.to_text(r.rdtype) for r in node.rdatasets)
            absent = [t for t in ("A", "AAAA", "TXT", "MX", "SRV", "NS", "CAA")
                      if t not in types]
            for t in types + rng.sample(absent, 2):
                out.append(Query(name.to_text(), t, False))
        out.append(Query(origin.to_text(), "DNSKEY", False))
        for c in sorted(cuts):
            out.append(Query(c.to_text(), "DS", False))
            out.append(Query(c.to_text(), "SOA", False))
        for _ in range(6):
            n = dns.name.Name((label().encode(),) + origin.labels)
            if zone_of(n) == zname:
                for t in rng.sample(["A", "AAAA", "TXT", "MX"], 2):
                    out.append(Query(n.to_text(), t, False))
        if zone.get_node(dns.name.from_text("*.wild", origin)) is not None:
            for depth in (1, 2):
                n = dns.name.from_text(".".join(label() for _ in range(depth)) + ".wild", origin)
                for t in ("A", "TXT", "AAAA"):
                    out.append(Query(n.to_text(), t, False))
    # Checking disabled: the bogus data is handed over unvalidated.
    for n in ("www.expired.ex.", "bad.wrongsig.ex.", "mail.expired.ex."):
        out.append(Query(n, "A", True))
    return out


# ---------------------------------------------------------------- fixtures

@pytest.fixture(scope="module")
def hierarchy(tmp_path_factory):
    """One hierarchy per test module."""
    h = Hierarchy(tmp_path_factory.mktemp("hierarchy"))
    yield h
    h.stop()


@pytest.fixture(scope="module")
def unbound(hierarchy, tmp_path_factory):
    """The reference resolver on the module's hierarchy."""
    u = Unbound(hierarchy, tmp_path_factory.mktemp("unbound"))
    yield u
    u.stop()
