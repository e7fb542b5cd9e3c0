"""Authoritative answers of tarnd judged by dnspython: positive answers with the
zone's NS and the addresses the records point to, CNAME chains (within a zone, into
another zone, and past the restart limit), DNAME substitution and its YXDOMAIN
case, wildcards, empty non-terminals, referrals with glue, ANY, NXDOMAIN and NODATA
with the SOA, meta types, and the query-log line.
"""
import re
import shutil
import time

import dns.exception

import dns.flags
import dns.message
import dns.name
import dns.query
import dns.rcode
import dns.rdatatype
import pytest

from conftest import Process, free_port, program

DATA = __import__("pathlib").Path(__file__).resolve().parent / "data_query"
A, AAAA, NS, SOA, CNAME, DNAME, MX, SRV, TXT = (
    dns.rdatatype.A, dns.rdatatype.AAAA, dns.rdatatype.NS, dns.rdatatype.SOA,
    dns.rdatatype.CNAME, dns.rdatatype.DNAME, dns.rdatatype.MX, dns.rdatatype.SRV,
    dns.rdatatype.TXT)


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("answers")
    addr = "127.0.0.1"
    port = free_port(addr)
    for f in ("answers.db", "other.db", "closed.db", "noton.db", "child.db"):
        shutil.copy(DATA / f, tmp / f)
    (tmp / "tarnd.conf").write_text(
        "options {\n"
        f'\tdirectory "{tmp}";\n'
        f"\tlisten-on port {port} {{ {addr}; }};\n"
        "\tlisten-on-v6 { none; };\n"
        '\tpid-file "tarnd.pid";\n'
        '\tsession-keyfile "session.key";\n'
        "\trecursion no;\n"
        "\tquerylog yes;\n"
        "};\n"
        'zone "example" { type master; file "answers.db"; };\n'
        'zone "other" { type master; file "other.db"; };\n'
        'zone "closed" { type master; file "closed.db"; allow-query { none; }; };\n'
        'zone "noton" { type master; file "noton.db"; allow-query-on { none; }; };\n'
        'zone "child.nowhere" { type master; file "child.db"; };\n')
    p = Process([program("tarnd"), "-g", "-n", "2", "-c", tmp / "tarnd.conf"], cwd=tmp)
    try:
        p.wait_for("running")
        yield addr, port, p
    finally:
        p.stop()


def ask(server, name, rdtype, tcp=False, **kw):
    addr, port, _ = server
    q = dns.message.make_query(name, rdtype, **kw)
    return (dns.query.tcp if tcp else dns.query.udp)(q, addr, port=port, timeout=3)


def rrsets(section):
    return [(rr.name.to_text(), rr.rdtype) for rr in section]


@pytest.mark.parametrize("qname,qtype,rcode,aa,answer,authority", [
    # Positive answers carry the zone's NS set.
    ("www.example.", "A", "NOERROR", True, [("www.example.", A)], [("example.", NS)]),
    ("example.", "NS", "NOERROR", True, [("example.", NS)], []),
    ("www.example.", "ANY", "NOERROR", True,
     [("www.example.", A), ("www.example.", AAAA)], [("example.", NS)]),
    # Aliases: within the zone, and into another zone served here.
    ("ftp.example.", "A", "NOERROR", True,
     [("ftp.example.", CNAME), ("www.example.", A)], [("example.", NS)]),
    ("out.example.", "A", "NOERROR", True,
     [("out.example.", CNAME), ("www.other.", A)], [("other.", NS)]),
    # DNAME: the DNAME, the synthesized CNAME and the answer at the new name.
    ("www.dn.example.", "A", "NOERROR", True,
     [("dn.example.", DNAME), ("www.dn.example.", CNAME), ("www.target.example.", A)],
     [("example.", NS)]),
    ("nothere.dn.example.", "A", "NXDOMAIN", True,
     [("dn.example.", DNAME), ("nothere.dn.example.", CNAME)], [("example.", SOA)]),
    # Wildcards answer under the query name.
    ("foo.wild.example.", "A", "NOERROR", True, [("foo.wild.example.", A)],
     [("example.", NS)]),
    ("foo.wild.example.", "MX", "NOERROR", True, [], [("example.", SOA)]),
    # Empty non-terminal, missing type, missing name.
    ("b.ent.example.", "A", "NOERROR", True, [], [("example.", SOA)]),
    ("www.example.", "TXT", "NOERROR", True, [], [("example.", SOA)]),
    ("nosuch.example.", "A", "NXDOMAIN", True, [], [("example.", SOA)]),
    # Below a delegation: a referral, not authoritative.
    ("www.sub.example.", "A", "NOERROR", False, [], [("sub.example.", NS)]),
    ("sub.example.", "NS", "NOERROR", False, [], [("sub.example.", NS)]),
    # Outside every zone.
    ("www.elsewhere.", "A", "REFUSED", False, [], []),
    # DS lives at the parent; without the parent the child zone answers.
    ("child.nowhere.", "DS", "NOERROR", True, [], [("child.nowhere.", SOA)]),
    # An unsigned name has no signatures: NODATA.
    ("www.example.", "RRSIG", "NOERROR", True, [], [("example.", SOA)]),
    ("ftp.example.", "RRSIG", "NOERROR", True, [], [("example.", SOA)]),
])
def test_answer_table(server, qname, qtype, rcode, aa, answer, authority):
    r = ask(server, qname, qtype)
    assert r.rcode() == dns.rcode.from_text(rcode)
    assert bool(r.flags & dns.flags.AA) == aa
    assert not r.flags & dns.flags.AD
    assert rrsets(r.answer) == answer
    assert rrsets(r.authority) == authority
    for rr in r.authority:
        if rr.rdtype == SOA:
            assert rr.ttl == min(rr[0].minimum, 300)


@pytest.mark.parametrize("qname", ["www.closed.", "www.noton."])
def test_zone_access_lists_refuse(server, qname):
    r = ask(server, qname, "A")
    assert r.rcode() == dns.rcode.REFUSED


@pytest.mark.parametrize("qname,target", [
    ("to-closed.example.", "www.closed."),
    # The view's allow-query verdict is remembered, but the target zone's own
    # allow-query-on list is still judged.
    ("to-noton.example.", "www.noton."),
])
def test_alias_into_refused_zone_keeps_partial_answer(server, qname, target):
    r = ask(server, qname, "A")
    assert r.rcode() == dns.rcode.NOERROR
    assert [(rr.name.to_text(), rr.rdtype) for rr in r.answer] == [(qname, CNAME)]
    assert r.answer[0][0].target == dns.name.from_text(target)


def test_wildcard_answer_owner_and_data(server):
    r = ask(server, "deep.er.wild.example.", "TXT")
    assert r.answer[0].name == dns.name.from_text("deep.er.wild.example.")
    assert [t.strings for t in r.answer[0]] == [(b"wild",)]


def test_additional_section(server):
    # MX targets get both address families; the NS gets its address too.
    r = ask(server, "example.", "MX")
    extra = rrsets(r.additional)
    assert ("mail.example.", A) in extra and ("mail.example.", AAAA) in extra
    assert ("ns1.example.", A) in extra
    # A service record brings its target's address.
    r = ask(server, "_sip._udp.example.", "SRV")
    assert ("sip.example.", A) in rrsets(r.additional)
    # A referral carries its glue.
    r = ask(server, "www.sub.example.", "A")
    assert rrsets(r.additional) == [("ns.sub.example.", A)]
    # Nothing is repeated: the NS's address is not added twice.
    assert len(extra) == len(set(extra))


@pytest.mark.parametrize("qname", ["ns-a.two.example.", "ns-b.two.example."])
def test_referral_puts_asked_glue_first(server, qname):
    r = ask(server, qname, "A")
    assert rrsets(r.authority) == [("two.example.", NS)]
    assert r.additional[0].name == dns.name.from_text(qname)
    assert len(r.additional) == 2


def test_cname_chain_stops_at_restart_limit(server):
    # c0 -> c1 -> ... -> c18 -> www: 17 CNAMEs are followed, then the reply goes
    # out with what it has.
    r = ask(server, "c0.example.", "A")
    assert r.rcode() == dns.rcode.NOERROR
    assert [rr.rdtype for rr in r.answer] == [CNAME] * 17
    assert r.answer[-1].name == dns.name.from_text("c16.example.")
    # A shorter chain is followed to its end.
    r = ask(server, "c10.example.", "A")
    assert [rr.rdtype for rr in r.answer] == [CNAME] * 9 + [A]


def test_dname_result_too_long_is_yxdomain(server):
    label = "a" * 63
    r = ask(server, f"{label}.{label}.long.example.", "A")
    assert r.rcode() == dns.rcode.YXDOMAIN
    assert rrsets(r.answer) == [("long.example.", DNAME)]


@pytest.mark.parametrize("qtype,rcode", [
    ("TSIG", dns.rcode.FORMERR),
    ("MAILA", dns.rcode.NOTIMP),
    ("MAILB", dns.rcode.NOTIMP),
])
def test_meta_types(server, qtype, rcode):
    assert ask(server, "www.example.", qtype).rcode() == rcode


def test_same_answers_over_tcp(server):
    u = ask(server, "ftp.example.", "A")
    t = ask(server, "ftp.example.", "A", tcp=True)
    assert rrsets(u.answer) == rrsets(t.answer)
    assert rrsets(u.additional) == rrsets(t.additional)


def test_minimal_edns_size_omits_authority(server):
    r = ask(server, "www.example.", "A", use_edns=0, payload=512)
    assert rrsets(r.answer) == [("www.example.", A)]
    assert r.authority == [] and r.additional == []


def test_query_log_line(server):
    proc = server[2]
    ask(server, "logged.example.", "A", use_edns=0, want_dnssec=True)
    line = proc.wait_for("query: logged.example", timeout=5)
    assert re.search(r"query: logged\.example\.? IN A \+ED \(127\.0\.0\.1\)$", line), line
    q = dns.message.make_query("logged.other.", "TXT")
    q.flags &= ~dns.flags.RD
    q.flags |= dns.flags.CD
    dns.query.tcp(q, server[0], port=server[1], timeout=3)
    line = proc.wait_for("query: logged.other", timeout=5)
    assert re.search(r"query: logged\.other\.? IN TXT -TC \(127\.0\.0\.1\)$", line), line


def test_queries_category_channel(start, tmp_path):
    # A logging statement with the queries category turns query logging on.
    addr = "127.0.0.1"
    port = free_port(addr)
    shutil.copy(DATA / "answers.db", tmp_path / "answers.db")
    (tmp_path / "tarnd.conf").write_text(
        "options {\n"
        f'\tdirectory "{tmp_path}";\n'
        f"\tlisten-on port {port} {{ {addr}; }};\n"
        "\tlisten-on-v6 { none; };\n"
        '\tpid-file "tarnd.pid";\n'
        '\tsession-keyfile "session.key";\n'
        "\trecursion no;\n"
        "};\n"
        'logging { channel ql { file "queries.log"; print-category yes; };\n'
        "\tcategory queries { ql; }; };\n"
        'zone "example" { type master; file "answers.db"; };\n')
    start([program("tarnd"), "-f", "-n", "2", "-c", tmp_path / "tarnd.conf"], ready=None)
    log = tmp_path / "queries.log"
    deadline = time.monotonic() + 10
    while True:
        q = dns.message.make_query("www.example.", "MX")
        try:
            dns.query.udp(q, addr, port=port, timeout=0.5)
            break
        except dns.exception.Timeout:
            assert time.monotonic() < deadline, "no answer from tarnd"
    while not log.exists() or "query:" not in log.read_text():
        assert time.monotonic() < deadline, "no query-log line"
        time.sleep(0.05)
    line = log.read_text().splitlines()[-1]
    assert re.fullmatch(r"queries: client 127\.0\.0\.1#\d+.*: "
                        r"query: www\.example\.? IN MX \+ \(127\.0\.0\.1\)", line), line
