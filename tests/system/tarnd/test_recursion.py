"""tarnd as a recursive server: it answers names it does not serve by resolving
them through a small hierarchy of servers on loopback, or through a forwarder.

Hierarchy (one port for all, on this module's own addresses 127.<w+10>.249.n):
  .                 .2  knotd   delegates test.
  test.             .3  knotd   delegates example. other. flip. dead. (under test.)
  example.test.     .4  knotd   www A, alias CNAME www.other.test. (another zone)
  other.test.       .4  knotd   www A
  forwarded.        .5  knotd   not delegated: reachable only by forwarding
  flip.test.        .7  scripted; answers until told to go silent
  dead.test.        .9  a socket that never answers
tarnd listens on 127.0.0.1 and sends its queries to that one port ("port").
"""
import os
import shutil
import signal
import socket
import threading
import time

import dns.exception
import dns.flags
import dns.message
import dns.query
import dns.rcode
import dns.rdatatype
import dns.rrset
import pytest

import knotnet
from knotnet import file_of, knot_conf
from conftest import Process, _worker_number, free_port, program

KNOTD = shutil.which("knotd") or "/usr/sbin/knotd"
LISTEN = "127.0.0.1"


def addr(host):
    return f"127.{_worker_number() + 10}.249.{host}"


def pick_port():
    return knotnet.pick_port(addr, [2, 3, 4, 5, 7, 9])


def zone_text(origin, body):
    ns = "ns1." + origin if origin != "." else "a.root."
    return (f"$ORIGIN {origin}\n$TTL 300\n"
            f"@ SOA {ns} hostmaster.{origin if origin != '.' else ''} 1 3600 600 86400 120\n"
            f"@ NS {ns}\n" + body)


def delegation(child, host):
    return f"{child} NS ns1.{child}\nns1.{child} A {addr(host)}\n"


def zones():
    root = f"a.root. A {addr(2)}\n" + delegation("test.", 3)
    tld = (f"ns1 A {addr(3)}\n" + delegation("example.test.", 4) + delegation("other.test.", 4)
           + delegation("flip.test.", 7) + delegation("dead.test.", 9))
    example = f"ns1 A {addr(4)}\nwww A 192.0.2.10\nalias CNAME www.other.test.\n"
    other = f"ns1 A {addr(4)}\nwww A 192.0.2.20\n"
    forwarded = f"ns1 A {addr(5)}\nwww A 192.0.2.50\n"
    return {
        "root": (addr(2), [(".", zone_text(".", root))]),
        "tld": (addr(3), [("test.", zone_text("test.", tld))]),
        "sld": (addr(4), [("example.test.", zone_text("example.test.", example)),
                          ("other.test.", zone_text("other.test.", other))]),
        "fwd": (addr(5), [("forwarded.", zone_text("forwarded.", forwarded))]),
    }


class Flip:
    """The server of flip.test.: www A, NXDOMAIN with the SOA for the rest; once
    silent it reads queries and never answers, so only a cache can answer."""

    def __init__(self, address, port):
        self.silent = False
        self.queries = 0
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, port))
        self.sock.settimeout(0.1)
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while self.running:
            try:
                wire, peer = self.sock.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            self.queries += 1
            if self.silent:
                continue
            q = dns.message.from_wire(wire)
            r = dns.message.make_response(q)
            r.flags |= dns.flags.AA
            question = q.question[0]
            name = question.name.to_text().lower()
            if name == "www.flip.test." and question.rdtype == dns.rdatatype.A:
                r.answer.append(dns.rrset.from_text(question.name, 300, "IN", "A", "192.0.2.70"))
            elif name in ("www.flip.test.", "flip.test.", "ns1.flip.test."):
                pass
            else:
                r.set_rcode(dns.rcode.NXDOMAIN)
            if not r.answer:
                r.authority.append(dns.rrset.from_text(
                    "flip.test.", 300, "IN", "SOA", "ns1.flip.test. h.flip.test. 1 3600 600 86400 120"))
            self.sock.sendto(r.to_wire(), peer)

    def stop(self):
        self.running = False
        self.sock.close()
        self.thread.join(2)


@pytest.fixture(scope="module")
def hierarchy(tmp_path_factory):
    if not os.path.exists(KNOTD):
        pytest.skip("knotd is not installed")
    base = tmp_path_factory.mktemp("hierarchy")
    port = pick_port()
    started, sockets = [], []
    flip = None
    try:
        for label, (address, zonelist) in zones().items():
            d = base / label
            d.mkdir()
            for name, text in zonelist:
                file_of(d, name).write_text(text)
            (d / "knot.conf").write_text(knot_conf(d, address, port, zonelist))
            p = Process([KNOTD, "-c", d / "knot.conf"], d)
            started.append(p)
            p.wait_for("server started", timeout=30)
            for name, _ in zonelist:
                wait_soa(address, port, name, p)
        flip = Flip(addr(7), port)
        dead = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        dead.bind((addr(9), port))
        sockets.append(dead)
        yield {"port": port, "flip": flip, "dead": dead}
    finally:
        if flip is not None:
            flip.stop()
        for s in sockets:
            s.close()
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


def reaches_the_dead_server(hierarchy, server, send):
    """Calls send() and waits until the silent server has been asked: from then
    on a query waits there for good."""
    dead = hierarchy["dead"]
    dead.setblocking(False)
    try:
        while True:
            dead.recvfrom(65535)
    except BlockingIOError:
        pass
    dead.settimeout(5)
    send()
    try:
        dead.recvfrom(65535)
    except socket.timeout:
        raise AssertionError("the silent server was never asked:\n"
                             + server["proc"].output()[-6000:]) from None


def start_tarnd(start, tmp_path, hierarchy, options, zones_text=None):
    port = free_port(LISTEN)
    (tmp_path / "root.hint").write_text(f". 3600000 NS a.root.\na.root. 3600000 A {addr(2)}\n")
    if zones_text is None:
        zones_text = 'zone "." { type hint; file "root.hint"; };\n'
    (tmp_path / "tarnd.conf").write_text(
        "options {\n"
        f'\tdirectory "{tmp_path}";\n'
        f"\tlisten-on port {port} {{ {LISTEN}; }};\n"
        "\tlisten-on-v6 { none; };\n"
        '\tpid-file "tarnd.pid";\n'
        '\tsession-keyfile "session.key";\n'
        f"\tport {hierarchy['port']};\n"
        "\tdnssec-validation no;\n"
        + options + "};\n" + zones_text)
    proc = start([program("tarnd"), "-g", "-n", "2", "-c", str(tmp_path / "tarnd.conf")],
                 ready="running", cwd=tmp_path)
    return {"addr": LISTEN, "port": port, "proc": proc}


RECURSIVE = "\trecursion yes;\n\tallow-recursion { 127.0.0.1; };\n"


@pytest.fixture
def resolver(start, tmp_path, hierarchy):
    hierarchy["flip"].silent = False
    return start_tarnd(start, tmp_path, hierarchy, RECURSIVE)


def ask(server, name, rdtype, timeout=5, source=None, rd=True, tcp=False):
    q = dns.message.make_query(name, rdtype)
    if not rd:
        q.flags &= ~dns.flags.RD
    try:
        f = dns.query.tcp if tcp else dns.query.udp
        return f(q, server["addr"], port=server["port"], timeout=timeout, source=source)
    except dns.exception.Timeout:
        proc = server["proc"]
        state = "running" if proc.proc.poll() is None else f"exited ({proc.proc.returncode})"
        raise AssertionError(f"no answer for {name}/{rdtype}; tarnd {state}:\n"
                             + proc.output()[-6000:]) from None


def addresses_of(rrset):
    return sorted(rd.address for rd in rrset)


def addresses(r):
    return sorted(rd.address for rrset in r.answer if rrset.rdtype == dns.rdatatype.A
                  for rd in rrset)


@pytest.mark.parametrize("name,expect", [
    ("www.example.test.", ["192.0.2.10"]),
    ("www.other.test.", ["192.0.2.20"]),
    ("www.flip.test.", ["192.0.2.70"]),
])
def test_names_are_resolved_through_the_hierarchy(resolver, name, expect):
    r = ask(resolver, name, "A")
    assert r.rcode() == dns.rcode.NOERROR
    assert r.flags & dns.flags.RA
    assert not r.flags & dns.flags.AA
    assert addresses(r) == expect


def test_cname_into_another_zone_is_followed(resolver):
    r = ask(resolver, "alias.example.test.", "A")
    assert r.rcode() == dns.rcode.NOERROR
    types = [(rrset.name.to_text(), rrset.rdtype) for rrset in r.answer]
    assert types == [("alias.example.test.", dns.rdatatype.CNAME),
                     ("www.other.test.", dns.rdatatype.A)]
    assert addresses(r) == ["192.0.2.20"]


def test_answers_come_from_the_cache_once_learned(resolver, hierarchy):
    flip = hierarchy["flip"]
    first = {name: ask(resolver, name, "A") for name in ("www.flip.test.", "nx.flip.test.")}
    assert first["www.flip.test."].rcode() == dns.rcode.NOERROR
    assert first["nx.flip.test."].rcode() == dns.rcode.NXDOMAIN
    flip.silent = True
    seen = flip.queries
    r = ask(resolver, "www.flip.test.", "A")
    assert r.rcode() == dns.rcode.NOERROR and r.flags & dns.flags.RA
    assert addresses(r) == ["192.0.2.70"]
    assert 0 < r.answer[0].ttl <= 300
    r = ask(resolver, "nx.flip.test.", "A")
    assert r.rcode() == dns.rcode.NXDOMAIN
    assert not r.answer
    assert [rrset.rdtype for rrset in r.authority] == [dns.rdatatype.SOA]
    assert flip.queries == seen  # nothing was asked upstream again


def test_allow_recursion_refuses_other_clients(resolver):
    # The list holds only 127.0.0.1; this client's source is another address.
    r = ask(resolver, "www.example.test.", "A", source=addr(100))
    assert r.rcode() == dns.rcode.REFUSED
    assert not r.flags & dns.flags.RA
    assert not r.answer
    r = ask(resolver, "www.example.test.", "A")
    assert addresses(r) == ["192.0.2.10"]


def test_without_rd_only_the_cache_answers(resolver):
    # Not yet known: a referral to the root from the hints, not a recursion.
    r = ask(resolver, "www.other.test.", "A", rd=False)
    assert r.rcode() == dns.rcode.NOERROR and not r.answer
    assert [rrset.rdtype for rrset in r.authority] == [dns.rdatatype.NS]
    assert r.authority[0].name.to_text() == "."
    assert ask(resolver, "www.other.test.", "A").rcode() == dns.rcode.NOERROR
    r = ask(resolver, "www.other.test.", "A", rd=False)
    assert addresses(r) == ["192.0.2.20"]
    # A name below the learned cut: a referral from the cache, glue included.
    r = ask(resolver, "unknown.other.test.", "A", rd=False)
    assert r.rcode() == dns.rcode.NOERROR and not r.answer
    assert [(rrset.name.to_text(), rrset.rdtype) for rrset in r.authority] == \
        [("other.test.", dns.rdatatype.NS)]
    assert [(rrset.name.to_text(), addresses_of(rrset)) for rrset in r.additional
            if rrset.rdtype == dns.rdatatype.A] == [("ns1.other.test.", [addr(4)])]


@pytest.mark.parametrize("options,rcode,authority", [
    # Without recursion the cache is closed unless a list opens it...
    ("", dns.rcode.REFUSED, []),
    # ...and then a name nobody here knows gets a referral to the root hints.
    ("\tallow-query-cache { 127.0.0.1; };\n", dns.rcode.NOERROR, [(".", dns.rdatatype.NS)]),
])
def test_recursion_no(start, tmp_path, hierarchy, options, rcode, authority):
    server = start_tarnd(start, tmp_path, hierarchy, "\trecursion no;\n" + options)
    r = ask(server, "www.example.test.", "A")
    assert r.rcode() == rcode
    assert not r.flags & dns.flags.RA
    assert not r.answer
    assert [(rrset.name.to_text(), rrset.rdtype) for rrset in r.authority] == authority


def test_recursive_clients_limit(start, tmp_path, hierarchy):
    server = start_tarnd(start, tmp_path, hierarchy, RECURSIVE + "\trecursive-clients 1;\n")
    # The first query waits for a server that never answers and holds the one
    # unit of the quota; the second (over TCP, on a client of its own) finds
    # none left. It fails, and the oldest waiting query is given up as well.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(5)
        first = dns.message.make_query("www.dead.test.", "A")
        reaches_the_dead_server(
            hierarchy, server, lambda: s.sendto(first.to_wire(), (server["addr"], server["port"])))
        r = ask(server, "www.example.test.", "A", tcp=True)
        assert r.rcode() == dns.rcode.SERVFAIL, server["proc"].output()[-5000:]
        wire, _ = s.recvfrom(65535)
        r1 = dns.message.from_wire(wire)
        assert r1.id == first.id
        assert r1.rcode() == dns.rcode.SERVFAIL
    server["proc"].wait_for("no more recursive clients (1/0/1): quota reached", timeout=5)
    # With the quota given back, recursion works again.
    assert addresses(ask(server, "www.example.test.", "A")) == ["192.0.2.10"]


def test_forward_only_uses_the_forwarder(start, tmp_path, hierarchy):
    server = start_tarnd(start, tmp_path, hierarchy,
                         RECURSIVE + "\tforward only;\n"
                         f"\tforwarders {{ {addr(5)} port {hierarchy['port']}; }};\n")
    r = ask(server, "www.forwarded.", "A")
    assert r.rcode() == dns.rcode.NOERROR and r.flags & dns.flags.RA
    assert addresses(r) == ["192.0.2.50"]
    # The forwarder knows nothing of test., and the hierarchy is never asked.
    r = ask(server, "www.example.test.", "A")
    assert r.rcode() == dns.rcode.SERVFAIL


def test_shutdown_while_a_query_waits(start, tmp_path, hierarchy):
    server = start_tarnd(start, tmp_path, hierarchy, RECURSIVE)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.5)
        wire = dns.message.make_query("www.dead.test.", "A").to_wire()
        reaches_the_dead_server(
            hierarchy, server, lambda: s.sendto(wire, (server["addr"], server["port"])))
        # The waiting query holds the client and its view; the server still
        # stops cleanly, without a reply to it.
        assert server["proc"].stop() == 0, server["proc"].output()[-6000:]
        with pytest.raises(socket.timeout):
            s.recvfrom(65535)


def test_waiting_queries_do_not_hold_up_the_others(start, tmp_path, hierarchy):
    # Queries that wait on a silent server keep their clients; the sockets they
    # came in on must go on being read by replacements meanwhile.
    server = start_tarnd(start, tmp_path, hierarchy, RECURSIVE)
    waiting = []
    try:
        for i in range(8):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.sendto(dns.message.make_query(f"w{i}.dead.test.", "A").to_wire(),
                     (server["addr"], server["port"]))
            waiting.append(s)
        time.sleep(0.3)
        r = ask(server, "www.example.test.", "A", timeout=2)
        assert addresses(r) == ["192.0.2.10"]
    finally:
        for s in waiting:
            s.close()


def test_reload_while_a_query_with_zone_counters_waits(start, tmp_path, hierarchy):
    # The query's first answer comes from a zone with its own request counters,
    # then it waits on the silent server. A reload meanwhile gives the zone a new
    # counter set and lets the old one go; the query must still count into the
    # set it took when it ends (the Debug build's sanitizer catches a freed one).
    (tmp_path / "local.zone").write_text(
        zone_text("local.", "ns1 A 127.0.0.1\nwww CNAME www.dead.test.\n"))
    zones = ('zone "." { type hint; file "root.hint"; };\n'
             'zone "local" { type master; file "local.zone"; zone-statistics full; };\n')
    server = start_tarnd(start, tmp_path, hierarchy, RECURSIVE, zones)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(60)
        wire = dns.message.make_query("www.local.", "A").to_wire()
        reaches_the_dead_server(
            hierarchy, server, lambda: s.sendto(wire, (server["addr"], server["port"])))
        server["proc"].proc.send_signal(signal.SIGHUP)
        server["proc"].wait_for("reloading configuration succeeded")
        r = dns.message.from_wire(s.recvfrom(65535)[0])
    assert r.rcode() == dns.rcode.SERVFAIL
    r = ask(server, "www.local.", "CNAME", rd=False)
    assert r.rcode() == dns.rcode.NOERROR and r.answer
