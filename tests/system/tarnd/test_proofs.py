"""DNSSEC records in tarnd's authoritative answers, judged by dnspython: every
RRset of the answer and authority sections is validated against the zone's DNSKEY
set, and the NSEC or NSEC3 records present are checked for what they must prove
(the name absent, the wildcard absent, the type absent, a wildcard expansion
legitimate, an empty non-terminal, DS absent at a delegation, opt-out spans).

Zones are signed by independent tools (ldns-signzone for NSEC and NSEC3) and by
the project's signer for the opt-out chain, with keys made by ldns-keygen.
"""
import base64
import shutil
import subprocess

import dns.dnssec
import dns.flags
import dns.message
import dns.name
import dns.query
import dns.rcode
import dns.rdatatype
import pytest

from conftest import Process, free_port, program

DATA = __import__("pathlib").Path(__file__).resolve().parent / "data_query"
RRSIG, NSEC, NSEC3, DS, NS, SOA = (
    dns.rdatatype.RRSIG, dns.rdatatype.NSEC, dns.rdatatype.NSEC3, dns.rdatatype.DS,
    dns.rdatatype.NS, dns.rdatatype.SOA)
N = dns.name.from_text


def keygen(tmp, zone, ksk):
    argv = ["ldns-keygen", "-a", "ECDSAP256SHA256"] + (["-k"] if ksk else []) + [zone]
    return subprocess.run(argv, cwd=tmp, check=True, capture_output=True,
                          text=True).stdout.strip()


def sign(tmp, zone, how):
    src = (DATA / "signed.in").read_text()
    keys = [keygen(tmp, zone, True), keygen(tmp, zone, False)]
    db = tmp / f"{zone}.db"
    out = f"{zone}.signed"
    if how == "seal":
        # The project's signer wants the keys in the zone.
        apex = "".join((tmp / f"{k}.key").read_text() for k in keys)
        db.write_text(f"$ORIGIN {zone}.\n{src}{apex}")
        argv = [program("tarn-seal"), "-o", f"{zone}.", "-3", "abcd", "-H", "3", "-A",
                "-f", out, db.name] + keys
    else:
        db.write_text(f"$ORIGIN {zone}.\n{src}")
        extra = ["-n", "-s", "abcd", "-t", "5"] if how == "nsec3" else []
        argv = ["ldns-signzone"] + extra + ["-o", f"{zone}.", "-f", out, db.name] + keys
    subprocess.run(argv, cwd=tmp, check=True, capture_output=True)


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    for tool in ("ldns-keygen", "ldns-signzone"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed")
    tmp = tmp_path_factory.mktemp("proofs")
    sign(tmp, "nsec.test", "nsec")
    sign(tmp, "nsec3.test", "nsec3")
    sign(tmp, "optout.test", "seal")
    addr = "127.0.0.1"
    port = free_port(addr)
    (tmp / "tarnd.conf").write_text(
        "options {\n"
        f'\tdirectory "{tmp}";\n'
        f"\tlisten-on port {port} {{ {addr}; }};\n"
        "\tlisten-on-v6 { none; };\n"
        '\tpid-file "tarnd.pid";\n'
        '\tsession-keyfile "session.key";\n'
        "\trecursion no;\n"
        "};\n"
        + "".join(f'zone "{z}" {{ type master; file "{z}.signed"; }};\n'
                  for z in ("nsec.test", "nsec3.test", "optout.test")))
    p = Process([program("tarnd"), "-g", "-n", "2", "-c", tmp / "tarnd.conf"], cwd=tmp)
    try:
        p.wait_for("running")
        yield addr, port, tmp
    finally:
        p.stop()


def ask(server, name, rdtype, dnssec=True, ad=False):
    q = dns.message.make_query(name, rdtype, want_dnssec=dnssec)
    if ad:
        q.flags |= dns.flags.AD
    return dns.query.tcp(q, server[0], port=server[1], timeout=3)


_keys = {}


def zone_keys(server, zone):
    if zone not in _keys:
        r = ask(server, zone, "DNSKEY")
        keys = r.find_rrset(r.answer, N(zone), dns.rdataclass.IN, dns.rdatatype.DNSKEY)
        sig = r.find_rrset(r.answer, N(zone), dns.rdataclass.IN, RRSIG,
                           dns.rdatatype.DNSKEY)
        dns.dnssec.validate(keys, sig, {N(zone): keys})
        _keys[zone] = keys
    return {N(zone): _keys[zone]}


def validate_sections(server, zone, r):
    """Every signed RRset validates; unsigned ones are only the delegation's NS."""
    keys = zone_keys(server, zone)
    for section in (r.answer, r.authority):
        sigs = {(s.name, s.covers): s for s in section if s.rdtype == RRSIG}
        for rrset in section:
            if rrset.rdtype == RRSIG:
                continue
            sig = sigs.get((rrset.name, rrset.rdtype))
            if sig is None:
                assert rrset.rdtype == NS and section is r.authority, rrset
                continue
            dns.dnssec.validate(rrset, sig, keys)


def b32(raw):
    return base64.b32encode(raw).decode().translate(
        str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567",
                      "0123456789ABCDEFGHIJKLMNOPQRSTUV")).lower()


def between(lo, x, hi):
    return lo < x < hi or (hi <= lo and (x > lo or x < hi))


def nsec3_of(rrset, name):
    rd = rrset[0]
    h = dns.dnssec.nsec3_hash(N(name), rd.salt, rd.iterations, rd.algorithm).lower()
    return h, rrset.name.labels[0].decode().lower(), b32(rd.next)


def types_of(rrset):
    return {t for window in rrset[0].windows for t in window_types(window)}


def window_types(window):
    number, bitmap = window
    for i, byte in enumerate(bitmap):
        for bit in range(8):
            if byte & (0x80 >> bit):
                yield number * 256 + i * 8 + bit


def proves(rrsets, check):
    kind, name = check[0], check[1]
    for rrset in rrsets:
        if kind == "nsec-covers" and rrset.rdtype == NSEC:
            if between(rrset.name, N(name), rrset[0].next):
                return True
        elif kind == "nsec-at" and rrset.rdtype == NSEC:
            if rrset.name == N(name) and check[2] not in types_of(rrset):
                return True
        elif kind == "nsec3-matches" and rrset.rdtype == NSEC3:
            h, owner, _ = nsec3_of(rrset, name)
            if h == owner and (len(check) < 3 or check[2] not in types_of(rrset)):
                return True
        elif kind == "nsec3-covers" and rrset.rdtype == NSEC3:
            h, owner, nxt = nsec3_of(rrset, name)
            optout = bool(rrset[0].flags & 1)
            if between(owner, h, nxt) and (len(check) < 3 or check[2] == optout):
                return True
    return False


A_, TXT_ = dns.rdatatype.A, dns.rdatatype.TXT

CASES = [
    # NXDOMAIN: the name and the wildcard at the closest encloser are absent.
    ("nosuch.nsec.test.", "A", "NXDOMAIN",
     [("nsec-covers", "nosuch.nsec.test."), ("nsec-covers", "*.nsec.test.")]),
    ("nosuch.nsec3.test.", "A", "NXDOMAIN",
     [("nsec3-matches", "nsec3.test."), ("nsec3-covers", "nosuch.nsec3.test."),
      ("nsec3-covers", "*.nsec3.test.")]),
    # NXDOMAIN whose closest encloser is an empty non-terminal or a leaf.
    ("x.b.ent.nsec.test.", "A", "NXDOMAIN",
     [("nsec-covers", "x.b.ent.nsec.test."), ("nsec-covers", "*.b.ent.nsec.test.")]),
    ("x.b.ent.nsec3.test.", "A", "NXDOMAIN",
     [("nsec3-matches", "b.ent.nsec3.test."), ("nsec3-covers", "x.b.ent.nsec3.test."),
      ("nsec3-covers", "*.b.ent.nsec3.test.")]),
    ("a.b.www.nsec3.test.", "A", "NXDOMAIN",
     [("nsec3-matches", "www.nsec3.test."), ("nsec3-covers", "b.www.nsec3.test."),
      ("nsec3-covers", "*.www.nsec3.test.")]),
    # NODATA at an existing name.
    ("www.nsec.test.", "TXT", "NOERROR", [("nsec-at", "www.nsec.test.", TXT_)]),
    ("www.nsec3.test.", "TXT", "NOERROR", [("nsec3-matches", "www.nsec3.test.", TXT_)]),
    # Empty non-terminals.
    ("b.ent.nsec.test.", "A", "NOERROR", [("nsec-covers", "b.ent.nsec.test.")]),
    ("b.ent.nsec3.test.", "A", "NOERROR", [("nsec3-matches", "b.ent.nsec3.test.", A_)]),
    # Wildcard expansion: the query name itself does not exist.
    ("foo.wild.nsec.test.", "A", "NOERROR", [("nsec-covers", "foo.wild.nsec.test.")]),
    ("foo.wild.nsec3.test.", "A", "NOERROR", [("nsec3-covers", "foo.wild.nsec3.test.")]),
    # Wildcard NODATA: the name is absent and the wildcard lacks the type.
    ("foo.wild.nsec.test.", "TXT", "NOERROR",
     [("nsec-covers", "foo.wild.nsec.test."), ("nsec-at", "*.wild.nsec.test.", TXT_)]),
    ("foo.wild.nsec3.test.", "TXT", "NOERROR",
     [("nsec3-matches", "wild.nsec3.test."), ("nsec3-covers", "foo.wild.nsec3.test."),
      ("nsec3-matches", "*.wild.nsec3.test.", TXT_)]),
    # Referrals: DS, or the proof that the delegation has none.
    ("www.insec.nsec.test.", "A", "NOERROR", [("nsec-at", "insec.nsec.test.", DS)]),
    ("www.insec.nsec3.test.", "A", "NOERROR",
     [("nsec3-matches", "insec.nsec3.test.", DS)]),
    # Opt-out: the closest provable encloser and the opt-out span over the cut.
    ("www.insec.optout.test.", "A", "NOERROR",
     [("nsec3-matches", "optout.test."), ("nsec3-covers", "insec.optout.test.", True)]),
    ("insec.optout.test.", "DS", "NOERROR",
     [("nsec3-matches", "optout.test."), ("nsec3-covers", "insec.optout.test.", True)]),
]


@pytest.mark.parametrize("qname,qtype,rcode,checks", CASES)
def test_proofs(server, qname, qtype, rcode, checks):
    zone = ".".join(qname.split(".")[-3:])
    r = ask(server, qname, qtype, ad=True)
    assert r.rcode() == dns.rcode.from_text(rcode)
    # Data served from zones here is never claimed as validated.
    assert not r.flags & dns.flags.AD
    validate_sections(server, zone, r)
    for check in checks:
        assert proves(r.authority, check), (check, r.to_text())
    if rcode == "NXDOMAIN" or not r.answer and not any(rr.rdtype == NS for rr in r.authority):
        assert any(rr.rdtype == SOA for rr in r.authority)


def test_wildcard_answer_signature_and_no_encloser_record(server):
    r = ask(server, "foo.wild.nsec3.test.", "A")
    sig = r.find_rrset(r.answer, N("foo.wild.nsec3.test."), dns.rdataclass.IN, RRSIG,
                       dns.rdatatype.A)
    assert sig[0].labels == 3  # signed as *.wild.nsec3.test.
    # Only the next closer name's cover: the encloser's own record is not added.
    assert not proves(r.authority, ("nsec3-matches", "wild.nsec3.test."))


def test_secure_delegation_carries_ds(server):
    r = ask(server, "www.sec.nsec.test.", "A")
    assert not r.flags & dns.flags.AA
    assert [(rr.name, rr.rdtype) for rr in r.authority if rr.rdtype != RRSIG] == [
        (N("sec.nsec.test."), NS), (N("sec.nsec.test."), DS)]
    validate_sections(server, "nsec.test.", r)
    assert any(rr.rdtype == dns.rdatatype.A for rr in r.additional)


@pytest.mark.parametrize("qname,qtype", [
    ("www.nsec.test.", "A"), ("nosuch.nsec3.test.", "A"), ("foo.wild.nsec.test.", "TXT"),
    ("www.insec.optout.test.", "A"), ("www.nsec3.test.", "ANY"),
])
def test_no_dnssec_records_without_do(server, qname, qtype):
    r = ask(server, qname, qtype, dnssec=False)
    for rrset in r.answer + r.authority + r.additional:
        assert rrset.rdtype not in (RRSIG, NSEC, NSEC3), rrset


def test_any_at_signed_name_includes_signatures(server):
    r = ask(server, "www.nsec.test.", "ANY")
    types = {rr.rdtype for rr in r.answer}
    assert {dns.rdatatype.A, dns.rdatatype.AAAA, RRSIG, NSEC} <= types
    validate_sections(server, "nsec.test.", r)


def test_view_without_dnssec(server, start, tmp_path):
    # DO is ignored (no signatures, no DO echo), but the query log shows it.
    shutil.copy(server[2] / "nsec.test.signed", tmp_path / "nsec.test.signed")
    addr = "127.0.0.1"
    port = free_port(addr)
    (tmp_path / "tarnd.conf").write_text(
        "options {\n"
        f'\tdirectory "{tmp_path}";\n'
        f"\tlisten-on port {port} {{ {addr}; }};\n"
        "\tlisten-on-v6 { none; };\n"
        '\tpid-file "tarnd.pid";\n'
        '\tsession-keyfile "session.key";\n'
        "\trecursion no;\n"
        "\tdnssec-enable no;\n"
        "\tquerylog yes;\n"
        "};\n"
        'zone "nsec.test" { type master; file "nsec.test.signed"; };\n')
    p = start([program("tarnd"), "-g", "-n", "2", "-c", tmp_path / "tarnd.conf"])
    for qname in ("www.nsec.test.", "nosuch.nsec.test."):
        r = ask((addr, port), qname, "A")
        assert not r.ednsflags & dns.flags.DO
        for rrset in r.answer + r.authority + r.additional:
            assert rrset.rdtype not in (RRSIG, NSEC, NSEC3), rrset
    assert "IN A +ETD (" in p.wait_for("query: www.nsec.test", timeout=5)
