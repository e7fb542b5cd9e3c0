"""Queries answered by tarnd from a master zone over UDP and TCP, judged by
dnspython: positive answers with the zone's NS and glue, NXDOMAIN and NODATA with
the SOA, names outside every zone, opcodes that are not served, EDNS versions,
and a listener that keeps answering after an oversized datagram.
"""
import socket

import dns.flags
import dns.message
import dns.opcode
import dns.query
import dns.rcode
import dns.rdatatype
import pytest

from conftest import ROOT, free_port, program


@pytest.fixture
def server(start, tmp_path):
    # The scan listens on the machine's interface addresses, and of 127/8 only
    # 127.0.0.1 is one.
    loopback = "127.0.0.1"
    port = free_port(loopback)
    (tmp_path / "example.db").write_text((ROOT / "examples" / "example.db").read_text())
    (tmp_path / "tarnd.conf").write_text(
        "options {\n"
        f'\tdirectory "{tmp_path}";\n'
        f"\tlisten-on port {port} {{ {loopback}; }};\n"
        "\tlisten-on-v6 { none; };\n"
        '\tpid-file "tarnd.pid";\n'
        '\tsession-keyfile "session.key";\n'
        "\trecursion no;\n"
        "};\n"
        'zone "example" { type master; file "example.db"; };\n')
    start([program("tarnd"), "-g", "-n", "2", "-c", str(tmp_path / "tarnd.conf")],
          ready="running", cwd=tmp_path)
    return loopback, port


def ask(server, name, rdtype, tcp=False, **kw):
    addr, port = server
    q = dns.message.make_query(name, rdtype, **kw)
    f = dns.query.tcp if tcp else dns.query.udp
    return f(q, addr, port=port, timeout=3)


@pytest.mark.parametrize("tcp", [False, True])
@pytest.mark.parametrize("name,rdtype,rcode,answer,authority", [
    ("www.example.", "A", dns.rcode.NOERROR, dns.rdatatype.A, dns.rdatatype.NS),
    ("nosuch.example.", "A", dns.rcode.NXDOMAIN, None, dns.rdatatype.SOA),
    ("www.example.", "TXT", dns.rcode.NOERROR, None, dns.rdatatype.SOA),
    ("www.elsewhere.", "A", dns.rcode.REFUSED, None, None),
])
def test_authoritative_answers(server, tcp, name, rdtype, rcode, answer, authority):
    r = ask(server, name, rdtype, tcp=tcp)
    assert r.rcode() == rcode
    assert bool(r.flags & dns.flags.AA) == (rcode != dns.rcode.REFUSED)
    assert [rr.rdtype for rr in r.answer] == ([answer] if answer else [])
    assert [rr.rdtype for rr in r.authority] == ([authority] if authority else [])
    if authority == dns.rdatatype.SOA:
        soa = r.authority[0]
        assert soa.ttl <= soa[0].minimum


def test_glue_for_the_zone_ns(server):
    r = ask(server, "www.example.", "A")
    ns = r.authority[0][0].target
    assert any(rr.name == ns and rr.rdtype == dns.rdatatype.A for rr in r.additional)


@pytest.mark.parametrize("opcode,rcode", [
    (dns.opcode.IQUERY, dns.rcode.NOTIMP),
    (dns.opcode.STATUS, dns.rcode.NOTIMP),
])
def test_opcodes_not_served(server, opcode, rcode):
    q = dns.message.make_query("www.example.", "A")
    q.set_opcode(opcode)
    r = dns.query.udp(q, server[0], port=server[1], timeout=3)
    assert r.rcode() == rcode


def test_edns_version_1_is_badvers_and_opt_echoes_do(server):
    q = dns.message.make_query("www.example.", "A")
    q.use_edns(edns=1)
    r = dns.query.udp(q, server[0], port=server[1], timeout=3)
    assert r.rcode() == dns.rcode.BADVERS and not r.answer
    r = ask(server, "www.example.", "A", want_dnssec=True)
    assert r.edns == 0 and (r.ednsflags & dns.flags.DO)
    assert not (r.flags & dns.flags.AD)  # unsigned zone: never authenticated data


def test_oversized_datagram_does_not_stop_the_listener(server):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(b"\0" * 5000, server)
        s.sendto(b"\x12", server)
    assert ask(server, "www.example.", "A").rcode() == dns.rcode.NOERROR
