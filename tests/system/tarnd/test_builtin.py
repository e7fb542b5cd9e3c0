"""Zones whose records tarnd computes: the CHAOS identity zones of the built-in
configuration (version, host name, server id, authors) under the settings that
shape them, a reload that changes them, and zones configured with the built-in
empty and DNS64 databases.
"""
import os
import signal
import socket
import time

import dns.flags
import dns.message
import dns.query
import dns.rcode
import dns.rdataclass
import dns.rdatatype
import pytest

from conftest import free_port, program

LOOPBACK = "127.0.0.1"


@pytest.fixture
def server(start, tmp_path):
    """server(options="", zones="") -> (process, port), with extra option and zone text."""

    def _server(options="", zones=""):
        port = free_port(LOOPBACK)
        (tmp_path / "tarnd.conf").write_text(
            "options {\n"
            f'\tdirectory "{tmp_path}";\n'
            f"\tlisten-on port {port} {{ {LOOPBACK}; }};\n"
            "\tlisten-on-v6 { none; };\n"
            '\tpid-file "tarnd.pid";\n'
            '\tsession-keyfile "session.key";\n'
            "\trecursion no;\n"
            f"{options}"
            "};\n" + zones)
        p = start([program("tarnd"), "-g", "-n", "2", "-c", str(tmp_path / "tarnd.conf")],
                  ready="running", cwd=tmp_path)
        return p, port

    return _server


def ask(port, name, rdtype, rdclass="CH", tcp=False):
    q = dns.message.make_query(name, rdtype, rdclass)
    q.flags &= ~dns.flags.RD
    f = dns.query.tcp if tcp else dns.query.udp
    return f(q, LOOPBACK, port=port, timeout=3)


def txts(r):
    return [b"".join(rd.strings).decode() for rrset in r.answer for rd in rrset]


@pytest.mark.parametrize("options,name,want", [
    ("", "version.tarn.", ["1.0.0"]),
    ('\tversion "a custom version";\n', "version.tarn.", ["a custom version"]),
    ("\tversion none;\n", "version.tarn.", None),
    ('\thostname "a custom host";\n', "hostname.tarn.", ["a custom host"]),
    ("\thostname none;\n", "hostname.tarn.", None),
    ("", "hostname.tarn.", [socket.gethostname()]),
    ("", "id.server.", None),
    ('\tserver-id "a custom id";\n', "id.server.", ["a custom id"]),
    ("\tserver-id hostname;\n", "id.server.", [socket.gethostname()]),
    ("\tserver-id none;\n", "id.server.", None),
    ("\tversion none;\n", "authors.tarn.", None),
    ('\tversion "x";\n', "authors.tarn.", None),
])
def test_chaos_identity(server, options, name, want):
    p, port = server(options)
    r = ask(port, name, "TXT")
    assert r.rcode() == dns.rcode.NOERROR
    assert r.flags & dns.flags.AA
    if want is None:
        # No data: the zone's SOA says so.
        assert r.answer == []
        assert [rr.rdtype for rr in r.authority] == [dns.rdatatype.SOA]
    else:
        assert txts(r) == want
        assert r.answer[0].ttl == 0
    assert "creating database" not in p.output()


def test_chaos_zones_load_and_answer_their_apex(server):
    p, port = server()
    out = p.output()
    assert "creating database: not found" not in out
    for zone in ("version.tarn", "hostname.tarn", "authors.tarn", "id.server"):
        assert f"zone {zone}/CH/_tarn: loaded serial 0" in out
    # Too many for a plain UDP answer.
    r = ask(port, "authors.tarn.", "TXT", tcp=True)
    assert len(txts(r)) == 19
    r = ask(port, "version.tarn.", "SOA")
    soa = r.answer[0][0]
    assert (str(soa.mname), str(soa.rname), soa.serial) == (
        "version.tarn.", "hostmaster.version.tarn.", 0)
    r = ask(port, "version.tarn.", "NS")
    assert [str(rd.target) for rd in r.answer[0]] == ["version.tarn."]
    # Nothing exists below an apex.
    r = ask(port, "sub.version.tarn.", "TXT")
    assert r.rcode() == dns.rcode.NXDOMAIN
    assert [rr.rdtype for rr in r.authority] == [dns.rdatatype.SOA]


def test_reload_changes_the_version_text(server, tmp_path):
    p, port = server('\tversion "before";\n')
    assert txts(ask(port, "version.tarn.", "TXT")) == ["before"]
    conf = tmp_path / "tarnd.conf"
    conf.write_text(conf.read_text().replace('"before"', '"after"'))
    count = p.output().count("reloading configuration succeeded") + 1
    deadline = time.monotonic() + 30
    while p.output().count("reloading configuration succeeded") < count:
        assert time.monotonic() < deadline, p.output()
        os.kill(p.proc.pid, signal.SIGHUP)
        time.sleep(0.5)
    assert txts(ask(port, "version.tarn.", "TXT")) == ["after"]


def test_empty_database(server):
    p, port = server(zones=(
        'zone "10.in-addr.arpa" { type master; database "_builtin empty @ ."; };\n'
        'zone "168.192.in-addr.arpa" { type master;'
        ' database "_builtin empty ns.example. admin.example."; };\n'))
    cases = [("10.in-addr.arpa.", "10.in-addr.arpa.", "."),
             ("168.192.in-addr.arpa.", "ns.example.", "admin.example.")]
    for zone, mname, rname in cases:
        r = ask(port, zone, "SOA", "IN")
        assert r.rcode() == dns.rcode.NOERROR and r.flags & dns.flags.AA
        soa = r.answer[0]
        assert soa.ttl == 86400
        rd = soa[0]
        assert (str(rd.mname), str(rd.rname), rd.serial, rd.refresh, rd.retry, rd.expire,
                rd.minimum) == (mname, rname, 0, 28800, 7200, 604800, 86400)
        r = ask(port, zone, "NS", "IN")
        assert [str(x.target) for x in r.answer[0]] == [mname]
        assert r.answer[0].ttl == 86400
        r = ask(port, "1.2.3." + zone, "PTR", "IN")
        assert r.rcode() == dns.rcode.NXDOMAIN
        assert [rr.rdtype for rr in r.authority] == [dns.rdatatype.SOA]


def test_dns64_reverse_database(server):
    # 64:ff9b::/96 as a reverse zone: a full name maps to the IPv4 reverse name.
    zone = "b.9.f.f.4.6.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.arpa."
    p, port = server(zones=f'zone "{zone}" {{ type master; database "_dns64 dns64 . ."; }};\n')
    r = ask(port, "1.0.2.0.0.0.0.c." + zone, "PTR", "IN")
    cname = [rr for rr in r.answer if rr.rdtype == dns.rdatatype.CNAME]
    assert len(cname) == 1 and cname[0].ttl == 600
    assert str(cname[0][0].target) == "1.2.0.192.in-addr.arpa."
    # A partial address exists without data; a label that is not a digit does not.
    r = ask(port, "0.c." + zone, "PTR", "IN")
    assert r.rcode() == dns.rcode.NOERROR and r.answer == []
    r = ask(port, "g.0.2.0.0.0.0.c." + zone, "PTR", "IN")
    assert r.rcode() == dns.rcode.NXDOMAIN
