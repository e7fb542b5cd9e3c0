"""tarnd against an independent authoritative server on the same zone files.

knotd and tarnd serve the same four zones (one unsigned zone with the common
record types, and zones signed with NSEC, NSEC3, and NSEC3 with opt-out by
ldns-signzone, so both serve the same signatures). A seeded corpus of queries
(names that exist and that do not, every type present, ANY, wildcards, CNAME and
DNAME targets, names below delegations, DS at the cuts, with and without DO, some
with CD) goes to both over UDP with an EDNS buffer of 1232, and the replies are
compared: RCODE, the AA and TC flags, the DO echo, the answer and authority
sections as sets of RRsets with their TTLs, and the additional section as a set.

A difference is acceptable only when one of the rules in ACCEPTED explains it;
every other difference fails the test. Each run writes a summary of the
differences, by category with one example query each, to the report file
(TARN_DIFF_REPORT, by default /work/notes/diff-report.md when /work/notes exists).
"""
import collections
import concurrent.futures
import datetime
import multiprocessing
import os
import pathlib
import random
import shutil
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

from conftest import BUILD, Process, free_port, program, run

DATA = pathlib.Path(__file__).resolve().parent / "data_diff"
KNOTD = shutil.which("knotd") or "/usr/sbin/knotd"
SEED = 20261221
PAYLOAD = 1232
# Signatures valid from 2026 until 2046, so the signed files never need a refresh.
INCEPTION = "20260101000000"
EXPIRATION = "20460101000000"

# Zone name -> how it is made: "plain" (served as written) or a signing mode.
ZONES = {
    "plain.example.": "plain",
    "nsec.example.": "nsec",
    "nsec3.example.": "nsec3",
    "optout.example.": "optout",
}
# tarnd's interface scan finds only 127.0.0.1 of 127/8; both servers listen there.
ADDR = "127.0.0.1"

# Types asked for at names where they are absent, besides the types present.
ABSENT_POOL = ["A", "AAAA", "MX", "TXT", "NS", "SOA", "CNAME", "SRV", "PTR", "CAA",
               "DS", "DNSKEY", "NSEC", "NSEC3PARAM", "RRSIG", "HINFO", "NAPTR", "TLSA"]


# ---------------------------------------------------------------- zones

def _sign(directory, origin, mode):
    """Signs directory/<origin>db from the shared template with fresh keys."""
    stem = origin.rstrip(".")
    text = (DATA / "signed.tmpl").read_text().replace("@ORIGIN@", origin)
    unsigned = directory / f"{stem}.unsigned"
    unsigned.write_text(text)
    keys = []
    for ksk in (True, False):
        argv = ["ldns-keygen", "-a", "ECDSAP256SHA256"] + (["-k"] if ksk else []) + [stem]
        r = run(argv, cwd=directory)
        assert r.returncode == 0, r.stderr
        keys.append(r.stdout.strip())
    argv = ["ldns-signzone", "-i", INCEPTION, "-e", EXPIRATION, "-o", origin,
            "-f", str(directory / f"{stem}.db")]
    if mode in ("nsec3", "optout"):
        # NSEC3: no salt, no extra iterations; opt-out: a salt and 3 iterations.
        argv += ["-n", "-a", "1", "-t", "0" if mode == "nsec3" else "3"]
        if mode == "optout":
            argv += ["-s", "a1b2c3d4", "-p"]
    argv += [str(unsigned)] + keys
    r = run(argv, cwd=directory)
    assert r.returncode == 0, r.stderr


def _prepare(directory):
    for tool in ("ldns-keygen", "ldns-signzone"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed")
    for origin, mode in ZONES.items():
        if mode == "plain":
            shutil.copy(DATA / f"{origin.rstrip('.')}.db", directory)
        else:
            _sign(directory, origin, mode)


def _load(directory):
    return {origin: dns.zone.from_file(str(directory / f"{origin.rstrip('.')}.db"),
                                       origin=origin, relativize=False, check_origin=False)
            for origin in ZONES}


# ---------------------------------------------------------------- servers

def _wait_for_zones(addr, port, proc, who):
    for origin in ZONES:
        deadline = time.monotonic() + 20
        while True:
            try:
                q = dns.message.make_query(origin, "SOA")
                r = dns.query.udp(q, addr, port=port, timeout=0.5)
                if r.rcode() == dns.rcode.NOERROR and r.answer:
                    break
            except Exception:
                pass
            if time.monotonic() > deadline:
                raise AssertionError(f"{who} does not serve {origin}:\n" + proc.output())
            time.sleep(0.05)


def _start_knot(directory):
    if not os.path.exists(KNOTD):
        pytest.skip("knotd is not installed")
    kdir = directory / "knot"
    kdir.mkdir()
    port = free_port(ADDR)
    zones = "".join(f"  - domain: {o}\n    file: {directory / (o.rstrip('.') + '.db')}\n"
                    for o in ZONES)
    conf = ((DATA / "knot.conf.tmpl").read_text().replace("@ADDR@", ADDR)
            .replace("@PORT@", str(port)).replace("@DIR@", str(kdir))
            .replace("@ZONES@\n", zones))
    (kdir / "knot.conf").write_text(conf)
    proc = Process([KNOTD, "-c", kdir / "knot.conf"], kdir)
    try:
        proc.wait_for("server started", timeout=30)
        _wait_for_zones(ADDR, port, proc, "knotd")
    except BaseException:
        proc.stop()
        raise
    return proc, port


class Tarnd:
    """tarnd on the zone files; restartable, so that one query that stops it
    does not hide the answers to all the others."""

    def __init__(self, directory):
        self.binary = program("tarnd")
        self.dir = directory / "tarnd"
        self.dir.mkdir()
        self.port = free_port(ADDR)
        self.addr = (ADDR, self.port)
        conf = ["options {", f'\tdirectory "{directory}";',
                f"\tlisten-on port {self.port} {{ {ADDR}; }};", "\tlisten-on-v6 { none; };",
                f'\tpid-file "{self.dir}/tarnd.pid";',
                f'\tsession-keyfile "{self.dir}/session.key";',
                "\trecursion no;", "};"]
        for origin in ZONES:
            conf.append(f'zone "{origin.rstrip(".")}" {{ type master; '
                        f'file "{origin.rstrip(".")}.db"; }};')
        (self.dir / "tarnd.conf").write_text("\n".join(conf) + "\n")
        self.proc = None
        self.starts = 0
        self.start()

    def start(self):
        self.starts += 1
        self.proc = Process([self.binary, "-g", "-n", "2", "-c", self.dir / "tarnd.conf"],
                            self.dir)
        try:
            self.proc.wait_for("running", timeout=30)
            _wait_for_zones(ADDR, self.port, self.proc, "tarnd")
        except BaseException:
            self.proc.stop()
            raise

    def alive(self):
        return self.proc.proc.poll() is None

    def stop(self):
        if self.proc is not None:
            self.proc.stop()


@pytest.fixture(scope="module")
def servers(tmp_path_factory):
    directory = tmp_path_factory.mktemp("diff")
    program("tarnd")
    _prepare(directory)
    knot, kport = _start_knot(directory)
    try:
        tarnd = Tarnd(directory)
    except BaseException:
        knot.stop()
        raise
    yield {"zones": _load(directory), "knotd": (ADDR, kport), "knotd_proc": knot,
           "tarnd": tarnd}
    tarnd.stop()
    knot.stop()


# ---------------------------------------------------------------- corpus

Query = collections.namedtuple("Query", "name rdtype do cd kind zone mixed")


def _n(text):
    return dns.name.from_text(text)


def _zone_facts(zone):
    """Owners by role: delegation points, names below them, wildcards, DNAMEs."""
    origin = zone.origin
    owners = {}
    cuts, dnames, wilds = set(), set(), set()
    for name, node in zone.nodes.items():
        types = {rds.rdtype for rds in node.rdatasets}
        owners[name] = types
        if dns.rdatatype.NS in types and name != origin:
            cuts.add(name)
        if dns.rdatatype.DNAME in types:
            dnames.add(name)
        if name.labels[0] == b"*":
            wilds.add(name.parent())
    below = {n for n in owners if any(n != c and n.is_subdomain(c) for c in cuts)}
    ents = set()
    for name in owners:
        p = name.parent()
        while p != origin and p.is_subdomain(origin):
            if p not in owners:
                ents.add(p)
            p = p.parent()
    return owners, cuts, below, dnames, wilds, ents


def _label(rng):
    return "".join(rng.choice("abcdefghijklmnopqrstuvwxyz0123456789")
                   for _ in range(rng.randint(1, 8)))


def corpus(zones, seed=SEED):
    """The queries: a deterministic list for a given seed and set of zones."""
    rng = random.Random(seed)
    base = []  # (name, type, kind, zone)

    for origin, zone in zones.items():
        owners, cuts, below, dnames, wilds, ents = _zone_facts(zone)

        def kind_of(name):
            if name in cuts:
                return "delegation"
            if name in below:
                return "below-cut"
            if any(name.is_subdomain(d) and name != d for d in dnames):
                return "below-dname"
            return "exists"

        for name in sorted(owners):
            types = owners[name]
            # NSEC3 owners are many and alike: a few of them suffice.
            if types <= {dns.rdatatype.NSEC3, dns.rdatatype.RRSIG} and rng.random() > 0.2:
                continue
            kind = kind_of(name)
            if name.labels[0] == b"*":
                kind = "wildcard-owner"
            present = sorted(dns.rdatatype.to_text(t) for t in types)
            absent = [t for t in ABSENT_POOL if dns.rdatatype.from_text(t) not in types]
            asked = present + rng.sample(absent, 2) + ["ANY"]
            if dns.rdatatype.CNAME in types:
                kind = "cname"
            if dns.rdatatype.DNAME in types:
                kind = "dname"
            for t in asked:
                base.append((name, t, kind, origin))
            if name in cuts:
                base.append((name, "DS", "ds-at-cut", origin))
        # Names that do not exist: beside the owners, below leaves, in gaps.
        for _ in range(20):
            parent = rng.choice(sorted(owners))
            if parent.labels[0] == b"*":
                parent = parent.parent()
            name = dns.name.Name((_label(rng).encode(),) + parent.labels)
            if name in owners or name in ents:
                continue
            if any(name.is_subdomain(c) for c in cuts):
                kind = "below-cut"
            elif any(name.is_subdomain(d) and name != d for d in dnames):
                kind = "below-dname"
            elif any(name.parent() == w or name.is_subdomain(w) and name != w
                     and not any(name.is_subdomain(o) and o != w and o.is_subdomain(w)
                                 for o in owners)
                     for w in wilds):
                kind = "wildcard"
            else:
                kind = "nxdomain"
            for t in rng.sample(["A", "AAAA", "MX", "TXT", "DS", "ANY", "NS", "SOA"], 3):
                base.append((name, t, kind, origin))
        # Wildcard expansions, one and two labels deep, and below the exact name.
        for w in sorted(wilds):
            for labels in ([_label(rng)], [_label(rng), _label(rng)], ["below", "exact"]):
                name = dns.name.Name(tuple(l.encode() for l in labels) + w.labels)
                kind = "wildcard" if labels[-1] != "exact" else "nxdomain"
                for t in ["A", "TXT", "MX", "AAAA", "CNAME", "ANY", "DS"]:
                    base.append((name, t, kind, origin))
        # Names below delegations and below DNAMEs.
        for c in sorted(cuts):
            for lab in ("www", "ns", _label(rng)):
                for t in ["A", "AAAA", "NS", "DS", "ANY", "TXT"]:
                    base.append((dns.name.Name((lab.encode(),) + c.labels), t,
                                 "below-cut", origin))
        for d in sorted(dnames):
            for lab in ("www", _label(rng), "a.b"):
                name = dns.name.from_text(lab, d)
                for t in ["A", "TXT", "CNAME", "DNAME", "ANY"]:
                    base.append((name, t, "below-dname", origin))
        for e in sorted(ents):
            for t in ["A", "TXT", "NS", "ANY", "DS", "NSEC"]:
                base.append((e, t, "empty-non-terminal", origin))
    # Names outside every zone served.
    for text in ("www.elsewhere.net.", "example.", ".", "net.", "other.example."):
        for t in ["A", "NS", "SOA", "ANY"]:
            base.append((_n(text), t, "outside", None))

    queries = []
    for name, t, kind, origin in base:
        # DO changes little outside the signed zones: one of the two there.
        signed = ZONES.get(origin, "plain") != "plain"
        for do in (False, True) if signed else (rng.random() < 0.5,):
            cd = rng.random() < 0.2
            mixed = rng.random() < 0.1
            queries.append(Query(name, t, do, cd, kind, origin, mixed))
    return queries


# ---------------------------------------------------------------- comparison

def _mixed_case(name):
    text = name.to_text()
    return dns.name.from_text("".join(c.upper() if i % 2 else c for i, c in enumerate(text)))


def running(pid):
    """Whether process pid runs (a zombie does not); works from any process."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(") ", 1)[1][0] != "Z"
    except (FileNotFoundError, IndexError):
        return False


def ask(server, q, pid):
    """The reply of server (addr, port) run by process pid (asked again over TCP
    when truncated, with the reply marked so), or the exception that ended the
    try; a server that has exited is not waited for."""
    m = dns.message.make_query(_mixed_case(q.name) if q.mixed else q.name, q.rdtype,
                               use_edns=0, payload=PAYLOAD, want_dnssec=q.do)
    m.flags &= ~dns.flags.RD
    if q.cd:
        m.flags |= dns.flags.CD
    last = None
    for _ in range(2):
        if not running(pid):
            return ServerExited()
        try:
            r = dns.query.udp(m, server[0], port=server[1], timeout=1.5,
                              ignore_unexpected=True)
            if r.flags & dns.flags.TC:
                r = dns.query.tcp(m, server[0], port=server[1], timeout=1.5)
                r.truncated_over_udp = True
            return r
        except (dns.exception.Timeout, dns.exception.FormError, OSError, EOFError) as e:
            last = e
    return last


class ServerExited(Exception):
    pass


def _rrsets(section):
    out = set()
    for rrset in section:
        rdatas = frozenset(rd.to_digestable() for rd in rrset)
        out.add((rrset.name.canonicalize().to_text(), rrset.rdclass, rrset.rdtype,
                 rrset.covers, rrset.ttl, rdatas))
    return frozenset(out)


def summary(r):
    """The compared view of a reply (or the failure to get one)."""
    if not isinstance(r, dns.message.Message):
        return {"error": type(r).__name__}
    s = {
        "_size": len(r.to_wire()),
        "rcode": dns.rcode.to_text(r.rcode()),
        "aa": bool(r.flags & dns.flags.AA),
        "tc": bool(r.flags & dns.flags.TC),
        # The UDP reply was truncated and this one came over TCP.
        "udp-tc": getattr(r, "truncated_over_udp", False),
        "do": bool(r.ednsflags & dns.flags.DO) if r.edns >= 0 else None,
        # The question as sent back, case and all.
        "qname": r.question[0].name.to_text() if r.question else None,
    }
    s["answer"] = _rrsets(r.answer)
    s["authority"] = _rrsets(r.authority)
    s["additional"] = _rrsets(r.additional)
    return s


def differing(a, b):
    # Keys starting with "_" are facts the rules use, not things compared.
    return sorted(k for k in set(a) | set(b) if not k.startswith("_") and a.get(k) != b.get(k))


def _plain_reply(k, t):
    return ("error" not in k and "error" not in t and not k["tc"] and not t["tc"]
            and all(k[f] == t[f] for f in ("rcode", "aa", "do")))


def _extra_names(q, zone):
    """Owners whose records may be additional data beyond what knotd adds: the
    addresses of the zone's name servers (with the NS set in the authority
    section), and for NAPTR the SRV set of an "s" replacement and the addresses
    of "a" replacements and of those SRV targets (RFC 3403 4.2)."""
    canon = lambda n: n.canonicalize().to_text()
    addrs = {canon(rd.target) for rd in zone.get_rdataset(zone.origin, "NS")}
    srvs = set()
    node = zone.get_node(q.name)
    naptr = node.get_rdataset(dns.rdataclass.IN, dns.rdatatype.NAPTR) if node else None
    if naptr is not None and q.rdtype in ("NAPTR", "ANY"):
        for rd in naptr:
            flags = rd.flags.decode().lower()
            if "s" in flags:
                srvs.add(canon(rd.replacement))
                srv = zone.get_rdataset(rd.replacement, "SRV")
                addrs |= {canon(x.target) for x in srv or ()}
            if "a" in flags:
                addrs.add(canon(rd.replacement))
    return addrs, srvs


def _ns_extras(q, k, t, zones):
    """True when tarnd's authority and additional sections are knotd's plus the
    zone's own NS set (and its signatures) and the additional data of
    _extra_names."""
    zone = zones.get(q.zone)
    if zone is None or not k["authority"] <= t["authority"]:
        return False
    if not k["additional"] <= t["additional"]:
        return False
    apex = zone.origin.canonicalize().to_text()
    extra_auth = t["authority"] - k["authority"]
    if not all(e[0] == apex and dns.rdatatype.NS in (e[2], e[3]) for e in extra_auth):
        return False
    addrs, srvs = _extra_names(q, zone)
    addr = (dns.rdatatype.A, dns.rdatatype.AAAA)
    return all((e[0] in addrs and (e[2] in addr or e[3] in addr))
               or (e[0] in srvs and dns.rdatatype.SRV in (e[2], e[3]))
               for e in t["additional"] - k["additional"])


def _authority_ns(q, k, t, zones):
    """knotd leaves the zone's NS set out of the authority section of a positive
    answer, and adds no data for NAPTR records; tarnd puts the NS set there
    (signed under DO) with the servers' addresses, and the SRV and address
    records NAPTR replacements name, as additional data. The NS set in a
    positive answer is optional (RFC 1034 4.3.2, RFC 2181 6.1), NAPTR
    additional data too (RFC 3403 4.2)."""
    if not _plain_reply(k, t) or k["rcode"] != "NOERROR" or not k["answer"]:
        return False
    return k["answer"] == t["answer"] and _ns_extras(q, k, t, zones)


def _zero_ttl_soa(q, k, t, zones):
    """An SOA question that gets NXDOMAIN: tarnd gives the SOA in the authority
    section TTL 0 (its zone setting zero-no-soa-ttl, on by default, keeps
    resolvers from caching that SOA as if it answered the question); knotd
    gives it the negative TTL (RFC 2308 3)."""
    if q.rdtype != "SOA" or not _plain_reply(k, t) or k["rcode"] != "NXDOMAIN":
        return False
    if differing(k, t) != ["authority"]:
        return False
    k_soa = {e for e in k["authority"] if dns.rdatatype.SOA in (e[2], e[3])}
    t_soa = {e for e in t["authority"] if dns.rdatatype.SOA in (e[2], e[3])}
    return (k["authority"] - k_soa == t["authority"] - t_soa and t_soa
            and all(e[4] == 0 for e in t_soa)
            and {e[:4] + e[5:] for e in k_soa} == {e[:4] + e[5:] for e in t_soa})


def _no_room(t, missing):
    """Whether the records missing from tarnd's additional section would have
    pushed its reply past the 1232 octets asked for (an estimate that errs on
    the side of room: owner, fixed fields and record data, no compression)."""
    size = sum(len(name) + 10 + len(rd) for name, _, _, _, _, rds in missing for rd in rds)
    return t["_size"] + size > PAYLOAD


def _any_minimal(q, k, t, zones):
    """knotd answers ANY with one RRset of the name (RFC 8482 4.2), and a question
    for RRSIG with the signatures of one RRset; tarnd with all of them, and with the additional data those sets call for, less what does
    not fit in the reply (additional data is left out, without TC, when there is
    no room: RFC 2181 9)."""
    if q.rdtype not in ("ANY", "RRSIG") or not _plain_reply(k, t) \
            or k["rcode"] != "NOERROR":
        return False
    if not k["answer"] or not k["answer"] < t["answer"]:
        return False
    missing = k["additional"] - t["additional"]
    if missing and not _no_room(t, missing):
        return False
    # Address records for the extra sets are the additional data they call for.
    k2 = dict(k, additional=t["additional"], answer=t["answer"])
    return k["authority"] == t["authority"] or _ns_extras(q, k2, t, zones)


def _nsec_at_cut(q, k, t, zones):
    """Asked for NSEC at a delegation point of a signed zone, knotd refers to the
    child; tarnd answers with the parent's own NSEC there, authoritatively. That
    NSEC is the parent's data, not the child's (RFC 4035 2.3 and 3.1.4), so both
    answers are sound."""
    zone = zones.get(q.zone)
    if q.rdtype != "NSEC" or zone is None or not _plain_reply(dict(k, aa=t["aa"]), t):
        return False
    node = zone.get_node(q.name)
    if node is None or node.get_rdataset(dns.rdataclass.IN, dns.rdatatype.NS) is None \
            or q.name == zone.origin:
        return False
    if k["aa"] or k["answer"] or not t["aa"]:
        return False
    owner = q.name.canonicalize().to_text()
    return bool(t["answer"]) and all(
        e[0] == owner and dns.rdatatype.NSEC in (e[2], e[3]) for e in t["answer"])


def _cname_question_below_dname(q, k, t, zones):
    """A CNAME question below a DNAME: both give the DNAME and the synthesized
    CNAME; knotd stops there (the CNAME is what was asked for), tarnd goes on
    with the target as the server algorithm of RFC 6672 3.2 says for every
    question, and adds the target's negative answer (SOA and, under DO, its
    proofs) and the target's RCODE."""
    if q.rdtype != "CNAME" or q.kind != "below-dname":
        return False
    if not _plain_reply(dict(k, rcode=t["rcode"]), t) or k["rcode"] != "NOERROR":
        return False
    if k["answer"] != t["answer"] or k["additional"] != t["additional"]:
        return False
    negative = (dns.rdatatype.SOA, dns.rdatatype.NSEC, dns.rdatatype.NSEC3)
    extra = t["authority"] - k["authority"]
    return (not k["authority"] and t["rcode"] in ("NOERROR", "NXDOMAIN") and extra
            and all(e[2] in negative or e[3] in negative for e in extra))


# The acceptable differences: (name, predicate(query, knotd view, tarnd view,
# zones)); the predicate's doc string is the rule. Each is a difference where
# both behaviours are correct DNS; everything else counts.
ACCEPTED = [
    ("minimal ANY", _any_minimal),
    ("NSEC at a delegation point", _nsec_at_cut),
    ("SOA TTL 0 for an SOA question with NXDOMAIN", _zero_ttl_soa),
    ("CNAME question below a DNAME", _cname_question_below_dname),
    ("authority NS and additional data in positive answers", _authority_ns),
]


def explain(q, k, t, zones):
    for name, pred in ACCEPTED:
        if pred(q, k, t, zones):
            return name
    return None


# ---------------------------------------------------------------- report

def _query_text(q):
    flags = ["+dnssec" if q.do else "+nodnssec"] + (["+cd"] if q.cd else [])
    return f"{q.name} {q.rdtype} {' '.join(flags)}"


def _fmt_set(s):
    if not isinstance(s, frozenset):
        return repr(s)
    if not s:
        return "      (empty)"
    lines = []
    for name, rdclass, rdtype, covers, ttl, rdatas in sorted(s, key=str):
        t = dns.rdatatype.to_text(rdtype)
        if covers:
            t += f"({dns.rdatatype.to_text(covers)})"
        lines.append(f"      {name} {ttl} {t} x{len(rdatas)}")
    return "\n".join(lines)


def _types(entries):
    out = set()
    for name, rdclass, rdtype, covers, ttl, rdatas in entries:
        t = dns.rdatatype.to_text(rdtype)
        out.add(f"RRSIG({dns.rdatatype.to_text(covers)})" if covers else t)
    return ",".join(sorted(out))


def signature(k, t, fields):
    """What differs, by record type: the key a category of differences groups by."""
    if "error" in fields:
        return f"tarnd: {t.get('error', 'answered')}; knotd: {k.get('error', 'answered')}"
    parts = []
    for f in fields:
        a, b = k.get(f), t.get(f)
        if isinstance(a, frozenset) and isinstance(b, frozenset):
            only_k, only_t = a - b, b - a
            # Sets in both with other TTLs or records.
            key = lambda e: (e[0], e[2], e[3])
            changed = {key(e) for e in only_k} & {key(e) for e in only_t}
            ch = {e for e in only_k if key(e) in changed}
            only_k = {e for e in only_k if key(e) not in changed}
            only_t = {e for e in only_t if key(e) not in changed}
            bits = []
            if only_k:
                bits.append("knotd only " + _types(only_k))
            if only_t:
                bits.append("tarnd only " + _types(only_t))
            if ch:
                bits.append("both, unlike " + _types(ch))
            parts.append(f"{f}: " + "; ".join(bits))
        else:
            parts.append(f"{f}: knotd {a} tarnd {b}")
    return " | ".join(parts)


# Readings of common categories for whoever fixes tarnd: (all substrings of the
# category, what it most likely means).
HINTS = [
    (("tarnd stopped",), "tarnd stops on this query: an assertion, see the line"),
    (("authority: knotd only NSEC3",),
     "negative answers, wildcard answers or referrals to unsigned children lack "
     "the NSEC3 proof (RFC 5155 7.2)"),
    (("authority: knotd only NSEC,",),
     "negative answers, wildcard answers or referrals to unsigned children lack "
     "the NSEC proof (RFC 4035 3.1.3, 3.1.4)"),
    (("authority: knotd only DS",), "referrals to signed children lack the DS set "
     "and its signature (RFC 4035 3.1.4)"),
    (("answer: knotd only", "CNAME"), "no CNAME synthesized from the DNAME, or the "
     "chain not followed after it (RFC 6672 3.3)"),
    (("answer: tarnd only NSEC",), "NSEC records expanded from a wildcard owner; an "
     "NSEC is never synthesized (RFC 4035 3.1.3.3 / RFC 4592 4.5)"),
]


def _hint(cat):
    return next((h for keys, h in HINTS if all(k in cat for k in keys)), None)


def write_report(path, total, diffs, accepted, crashes):
    cats = {}
    for q, k, t, fields in diffs:
        cats.setdefault(signature(k, t, fields), []).append((q, k, t, fields))
    ordered = sorted(cats.items(), key=lambda x: -len(x[1]))
    lines = [
        "# tarnd vs knotd: differential report",
        "",
        f"Run at {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M UTC}, "
        f"tarnd from {BUILD}, seed {SEED}.",
        f"Queries: {total}. Unexplained differences: {len(diffs)} in {len(cats)} "
        f"categories. Accepted (explained) differences: {sum(accepted.values())}"
        + (" (" + ", ".join(f"{n}: {c}" for n, c in accepted.items()) + ")"
           if accepted else "") + ".",
        "",
        "Zones: plain.example (unsigned), nsec.example (NSEC), nsec3.example (NSEC3),",
        "optout.example (NSEC3 opt-out); sources in tests/system/tarnd/data_diff/.",
        "Run: TARN_BUILD=build/h-judge /usr/bin/python3 -m pytest -q "
        "tests/system/tarnd/test_differential.py",
        "",
    ]
    if crashes:
        lines += ["**tarnd stopped during the run** (it was restarted; the queries "
                  "that stopped it, asked alone):", ""]
        for q, why in crashes:
            lines.append(f"- `{_query_text(q) if q else '(parallel run)'}`: {why}")
        lines.append("")
    lines += [
        "A category is what differs, by record type and section; each lists the",
        "situations (how the corpus made the query), zones and DO settings it was seen in.",
        "",
    ]
    if cats:
        lines += ["| # | differs in | count |", "|---|---|---|"]
        for i, (cat, items) in enumerate(ordered, 1):
            lines.append(f"| {i} | {cat} | {len(items)} |")
        lines.append("")
        for i, (cat, items) in enumerate(ordered, 1):
            q, k, t, fields = items[0]
            where = collections.Counter(
                (x[0].kind, ZONES.get(x[0].zone, "outside"), "DO" if x[0].do else "no DO")
                for x in items)
            lines += [f"## {i}. {cat} ({len(items)})", ""]
            if _hint(cat):
                lines += ["Likely: " + _hint(cat), ""]
            lines += [
                      "Seen in: " + ", ".join(f"{a}/{b}/{c} {n}"
                                              for (a, b, c), n in where.most_common()),
                      "", f"Example: `{_query_text(q)}`", "", "```"]
            for f in fields:
                lines.append(f"{f}:")
                if f in ("answer", "authority", "additional"):
                    lines.append("   knotd:")
                    lines.append(_fmt_set(k.get(f)))
                    lines.append("   tarnd:")
                    lines.append(_fmt_set(t.get(f)))
                else:
                    lines.append(f"   knotd: {k.get(f)!r}   tarnd: {t.get(f)!r}")
            lines += ["```", ""]
            others = sorted({_query_text(x[0]) for x in items[1:]})[:4]
            if others:
                lines += ["Also: " + "; ".join(f"`{o}`" for o in others), ""]
    else:
        lines += ["No unexplained differences.", ""]
    lines += ["## Accepted differences (rules)", ""]
    for name, pred in ACCEPTED:
        lines.append(f"- {name}: " + " ".join(pred.__doc__.split()))
    pathlib.Path(path).write_text("\n".join(lines) + "\n")


def _report_path():
    env = os.environ.get("TARN_DIFF_REPORT")
    if env:
        return env
    if os.path.isdir("/work/notes"):
        return "/work/notes/diff-report.md"
    return None


# ---------------------------------------------------------------- tests

def test_corpus_is_deterministic_and_covers_the_situations(servers):
    zones = servers["zones"]
    first, second = corpus(zones), corpus(zones)
    assert first == second
    assert len(first) >= 2000
    kinds = collections.Counter(q.kind for q in first)
    for kind in ("exists", "nxdomain", "wildcard", "below-cut", "ds-at-cut", "cname",
                 "dname", "below-dname", "empty-non-terminal", "outside", "delegation"):
        assert kinds[kind] > 0, kind
    assert any(q.rdtype == "ANY" for q in first)
    assert any(q.cd for q in first) and any(q.do for q in first)
    assert any(q.mixed for q in first)
    present = {dns.rdatatype.to_text(rds.rdtype)
               for z in zones.values() for _, node in z.nodes.items() for rds in node}
    asked = {q.rdtype for q in first}
    assert present <= asked


def _crash_line(output):
    for line in output.splitlines():
        if "failed" in line and ("REQUIRE" in line or "INSIST" in line or "ENSURE" in line):
            return line.split(" ", 2)[-1]
    if "ERROR: AddressSanitizer" in output or "runtime error" in output:
        return next(l for l in output.splitlines()
                    if "AddressSanitizer" in l or "runtime error" in l)
    return "exited: " + output.splitlines()[-1] if output else "exited"


MAX_RESTARTS = 12
# The servers the forked askers use: name -> ((addr, port), pid).
_PEERS = {}
# Set once this process wrote the report (later tests may add to it).
_REPORT_WRITTEN = []


def _both(q):
    (kaddr, kpid), (taddr, tpid) = _PEERS["knotd"], _PEERS["tarnd"]
    return q, summary(ask(kaddr, q, kpid)), summary(ask(taddr, q, tpid))



def test_knotd_and_tarnd_answer_alike(servers):
    queries = corpus(servers["zones"])
    knot, tarnd = servers["knotd_proc"], servers["tarnd"]

    # dnspython's work is the bottleneck: a few forked processes share it.
    _PEERS.update(knotd=(servers["knotd"], knot.proc.pid),
                  tarnd=(tarnd.addr, tarnd.proc.proc.pid))
    context = multiprocessing.get_context("fork")
    with concurrent.futures.ProcessPoolExecutor(max_workers=4, mp_context=context) as pool:
        results = list(pool.map(_both, queries, chunksize=32))
    # Queries whose answers were lost to a stopped tarnd are asked again one by
    # one on a restarted server, so the query that stops it is known. Queries of
    # the same type and DO as one that stopped it are not asked again once the
    # restarts are used up.
    crashes = []
    lost = [i for i, (_, _, t) in enumerate(results) if "error" in t]
    if lost and not tarnd.alive():
        crashes.append((None, _crash_line(tarnd.proc.output())))
        crashed_shapes = set()
        for i in lost:
            q, k, _ = results[i]
            if not tarnd.alive():
                if tarnd.starts > MAX_RESTARTS:
                    break
                tarnd.stop()
                tarnd.start()
            if (q.rdtype, q.do) in crashed_shapes and tarnd.starts > MAX_RESTARTS // 2:
                results[i] = (q, k, {"error": "not asked (same shape as a query that "
                                              "stopped tarnd)"})
                continue
            t = summary(ask(tarnd.addr, q, tarnd.proc.proc.pid))
            if not tarnd.alive():
                t = {"error": "tarnd stopped: " + _crash_line(tarnd.proc.output())}
                crashes.append((q, t["error"]))
                crashed_shapes.add((q.rdtype, q.do))
            results[i] = (q, k, t)
        if not tarnd.alive():
            tarnd.stop()
            tarnd.start()
    diffs = []
    accepted = collections.Counter()
    for q, k, t in results:
        fields = differing(k, t)
        if not fields:
            continue
        why = explain(q, k, t, servers["zones"])
        if why:
            accepted[why] += 1
        else:
            diffs.append((q, k, t, fields))
    path = _report_path()
    if path:
        write_report(path, len(queries), diffs, accepted, crashes)
        _REPORT_WRITTEN.append(path)
    assert knot.proc.poll() is None, "knotd stopped:\n" + knot.output()
    # The truncation path was taken (the big TXT set does not fit 1232 octets).
    assert any(k.get("udp-tc") for _, k, _ in results)
    assert not crashes, "tarnd stopped on: " + "; ".join(
        f"{_query_text(q) if q else '(during the parallel run)'}: {why}" for q, why in crashes)
    shown = "\n".join(f"{_query_text(q)}: {', '.join(f)}" for q, _, _, f in diffs[:20])
    assert not diffs, (f"{len(diffs)} of {len(queries)} replies differ"
                       + (f" (see {path})" if path else "") + ":\n" + shown)


def _without(section, rdtype):
    return frozenset(e for e in section if rdtype not in (e[2], e[3]))


@pytest.mark.parametrize("name,rdtype,do,fault", [
    ("www.nsec.example.", "A", True, "answer loses its signature"),
    ("www.plain.example.", "ANY", False, "ANY answer loses a set knotd gave"),
    ("nosuch.nsec.example.", "A", True, "negative answer loses its NSEC proof"),
    ("nosuch.nsec3.example.", "TXT", True, "negative answer loses its NSEC3 proof"),
    ("www.secure.nsec.example.", "A", True, "referral loses the DS set"),
    ("nosuch.plain.example.", "SOA", False, "SOA of a negative answer with another TTL"),
    ("abc.dn.plain.example.", "CNAME", False, "synthesized CNAME missing"),
    ("www.plain.example.", "A", False, "AA flag cleared"),
])
def test_accepted_rules_do_not_hide_faults(servers, name, rdtype, do, fault):
    """The rules that accept differences must not accept a damaged copy of
    knotd's own reply (here knotd stands in for both servers)."""
    q = Query(dns.name.from_text(name), rdtype, do, False,
              "below-dname" if ".dn." in name else "exists", zone_of_name(name), False)
    k = summary(ask(servers["knotd"], q, servers["knotd_proc"].proc.pid))
    assert "error" not in k
    t = dict(k)
    if fault == "answer loses its signature":
        t["answer"] = _without(k["answer"], dns.rdatatype.RRSIG)
    elif fault == "ANY answer loses a set knotd gave":
        t["answer"] = frozenset()
    elif fault.startswith("negative answer loses its NSEC3"):
        t["authority"] = _without(k["authority"], dns.rdatatype.NSEC3)
    elif fault.startswith("negative answer loses its NSEC"):
        t["authority"] = _without(k["authority"], dns.rdatatype.NSEC)
    elif fault == "referral loses the DS set":
        t["authority"] = _without(k["authority"], dns.rdatatype.DS)
    elif fault.startswith("SOA of a negative answer"):
        t["authority"] = frozenset(e[:4] + (e[4] + 1,) + e[5:] for e in k["authority"])
    elif fault == "synthesized CNAME missing":
        t["answer"] = _without(k["answer"], dns.rdatatype.CNAME)
    elif fault == "AA flag cleared":
        t["aa"] = False
    assert differing(k, t), "the fault changed nothing: the row tests nothing"
    assert explain(q, k, t, servers["zones"]) is None


def test_accepted_rule_takes_the_zone_ns_in_a_positive_answer(servers):
    q = Query(dns.name.from_text("mail.plain.example."), "A", False, False, "exists",
              "plain.example.", False)
    k = summary(ask(servers["knotd"], q, servers["knotd_proc"].proc.pid))
    ns = ask(servers["knotd"], q._replace(name=dns.name.from_text("plain.example."),
                                          rdtype="NS"), servers["knotd_proc"].proc.pid)
    t = dict(k, authority=k["authority"] | _rrsets(ns.answer),
             additional=k["additional"] | _rrsets(ns.additional))
    assert differing(k, t) and explain(q, k, t, servers["zones"]) == \
        "authority NS and additional data in positive answers"


def zone_of_name(text):
    name = dns.name.from_text(text)
    return next((z for z in ZONES if name.is_subdomain(dns.name.from_text(z))), None)


def test_tarnd_stops_on_sigterm_after_the_run(servers):
    """Kept last: tarnd, having answered queries, ends by itself on SIGTERM (the
    harness kills it only when it does not)."""
    tarnd = servers["tarnd"]
    assert tarnd.alive()
    # Whatever ran before on this worker, tarnd has answered something.
    for q in corpus(servers["zones"])[::50]:
        ask(tarnd.addr, q, tarnd.proc.proc.pid)
    code = tarnd.proc.stop()
    path = _report_path()
    if path and _REPORT_WRITTEN:
        with open(path, "a") as f:
            f.write("\n## Shutdown\n\n" + ("tarnd ended on SIGTERM after the run.\n" if code == 0
                    else f"tarnd did not end on SIGTERM after the run (exit {code}; killed "
                         "after 15 s). Its last lines:\n\n```\n"
                         + "\n".join(tarnd.proc.output().splitlines()[-8:]) + "\n```\n"))
    assert code == 0, "tarnd did not end on SIGTERM:\n" + tarnd.proc.output()[-2000:]
