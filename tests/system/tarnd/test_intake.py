"""The way of a request into tarnd and of its reply out, judged by dnspython and
kdig: the rcode a request gets for its opcode and class, question-section rules,
EDNS (BADVERS, advertised size, DO, NSID), UDP size limits with truncation and the
retry over TCP, views chosen by source, destination and TSIG key, signed replies to
signed requests, refused keys, and listeners that keep answering after oversized,
malformed and half-open traffic.

One server serves the whole file; it listens on 127.0.0.1 and on the IPv6
wildcard address, so requests to ::1 reach it through the wildcard listener.
"""
import base64
import socket
import struct
import time

import dns.edns
import dns.flags
import dns.message
import dns.name
import dns.opcode
import dns.query
import dns.rcode
import dns.rdataclass
import dns.rdatatype
import dns.tsig
import dns.tsigkeyring
import pytest

from conftest import Process, free_port, program, run

K1 = base64.b64encode(b"intake-test-key-one-0123456789ab").decode()
K2 = base64.b64encode(b"intake-test-key-two-0123456789ab").decode()
SERVER_ID = "intake-ns-1"

# 40 TXT records of 60 bytes: about 2.9 KB of answer, more than 512 and 1232.
BIG_TXT = "".join(f'big\tIN TXT "{i:02d}{"x" * 57}"\n' for i in range(40))
# 850 of them: about 62 KB, a reply near the TCP limit.
HUGE_N = 850
HUGE_STRINGS = {f"{i:03d}{'y' * 57}" for i in range(HUGE_N)}
HUGE_TXT = "".join(f'huge\tIN TXT "{t}"\n' for t in sorted(HUGE_STRINGS))


def zone_text(address):
    return ("$ORIGIN example.\n$TTL 3600\n"
            "@\tIN SOA ns1.example. hostmaster.example. 1 3600 900 1209600 300\n"
            "\tIN NS ns1.example.\n"
            "ns1\tIN A 127.0.0.1\n"
            f"www\tIN A {address}\n" + BIG_TXT + HUGE_TXT)


def v6_available(port):
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
            s.bind(("::1", port))
        return True
    except OSError:
        return False


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("intake")
    port = free_port("127.0.0.1")
    v6 = v6_available(port)
    views = {"keyed": "192.0.2.1", "second": "192.0.2.2", "six": "192.0.2.6",
             "main": "192.0.2.9"}
    for view, address in views.items():
        (tmp / f"{view}.db").write_text(zone_text(address))
    conf = (
        f'key "k1" {{ algorithm hmac-sha256; secret "{K1}"; }};\n'
        f'key "k2" {{ algorithm hmac-sha256; secret "{K2}"; }};\n'
        "options {\n"
        f'\tdirectory "{tmp}";\n'
        f"\tlisten-on port {port} {{ 127.0.0.1; }};\n"
        + (f"\tlisten-on-v6 port {port} {{ any; }};\n" if v6 else "\tlisten-on-v6 { none; };\n")
        + '\tpid-file "tarnd.pid";\n'
        '\tsession-keyfile "session.key";\n'
        "\trecursion no;\n"
        f'\tserver-id "{SERVER_ID}";\n'
        "\ttcp-clients 8;\n"
        "\tmax-udp-size 1232;\n"
        "};\n"
        'view "keyed" { match-clients { key k1; }; '
        'zone "example" { type master; file "keyed.db"; }; };\n'
        'view "second" { match-clients { 127.0.0.2; }; '
        'zone "example" { type master; file "second.db"; }; };\n'
        'view "six" { match-destinations { ::1; }; '
        'zone "example" { type master; file "six.db"; }; };\n'
        'view "main" { match-clients { any; }; '
        'zone "example" { type master; file "main.db"; }; };\n')
    (tmp / "tarnd.conf").write_text(conf)
    p = Process([program("tarnd"), "-g", "-n", "2", "-c", tmp / "tarnd.conf"], cwd=tmp)
    try:
        p.wait_for("running")
        yield {"addr": "127.0.0.1", "port": port, "v6": v6, "proc": p}
    finally:
        p.stop()


def udp(server, q, addr=None, **kw):
    return dns.query.udp(q, addr or server["addr"], port=server["port"], timeout=3, **kw)


def tcp(server, q, **kw):
    return dns.query.tcp(q, server["addr"], port=server["port"], timeout=3, **kw)


def raw_udp(server, data, timeout=2.0, source=("127.0.0.1", 0)):
    """Sends bytes, returns the reply bytes or None when none came."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(source)
        s.settimeout(timeout)
        s.sendto(data, (server["addr"], server["port"]))
        try:
            return s.recv(65535)
        except socket.timeout:
            return None


def header(qid, flags, qd=0, an=0, ns=0, ar=0):
    return struct.pack("!HHHHHH", qid, flags, qd, an, ns, ar)


def question(name, rdtype, rdclass):
    return dns.name.from_text(name).to_wire() + struct.pack("!HH", rdtype, rdclass)


def www(r):
    return [rr.to_text() for rrset in r.answer for rr in rrset]


def framed(q):
    wire = q.to_wire() if not isinstance(q, bytes) else q
    return struct.pack("!H", len(wire)) + wire


def read_exactly(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        assert chunk, "connection closed"
        data += chunk
    return data


def read_reply(s):
    (n,) = struct.unpack("!H", read_exactly(s, 2))
    return dns.message.from_wire(read_exactly(s, n))


def huge_complete(r):
    return (not r.flags & dns.flags.TC and len(r.answer) == 1 and
            {b"".join(rr.strings).decode() for rr in r.answer[0]} == HUGE_STRINGS)


# --- rcodes at intake -----------------------------------------------------------------

@pytest.mark.parametrize("opcode,rdclass,rcode", [
    (dns.opcode.QUERY, dns.rdataclass.IN, dns.rcode.NOERROR),
    (dns.opcode.QUERY, dns.rdataclass.HS, dns.rcode.REFUSED),    # no view of the class
    (dns.opcode.IQUERY, dns.rdataclass.IN, dns.rcode.NOTIMP),
    (dns.opcode.IQUERY, dns.rdataclass.HS, dns.rcode.NOTIMP),    # NOTIMP wins over no view
    (dns.opcode.STATUS, dns.rdataclass.IN, dns.rcode.NOTIMP),
    (3, dns.rdataclass.IN, dns.rcode.NOTIMP),
    (9, dns.rdataclass.IN, dns.rcode.NOTIMP),
])
def test_rcode_by_opcode_and_class(server, opcode, rdclass, rcode):
    q = dns.message.make_query("www.example.", "A", rdclass=rdclass)
    wire = bytearray(q.to_wire())
    wire[2] = (wire[2] & 0x87) | (opcode << 3)   # opcodes dnspython has no name for
    reply = raw_udp(server, bytes(wire))
    assert reply is not None
    qid, flags = struct.unpack("!HH", reply[:4])
    assert qid == q.id and flags & dns.flags.QR and (flags >> 11) & 0xF == opcode
    assert flags & 0xF == rcode
    assert not flags & dns.flags.RA         # recursion is off


@pytest.mark.parametrize("opcode,qd,rcode", [
    (0, 0, dns.rcode.FORMERR),      # QUERY without a question: class unknown
    (1, 0, dns.rcode.NOTIMP),       # IQUERY without a question
    (0, 2, dns.rcode.FORMERR),      # two questions
])
def test_question_section_rules(server, opcode, qd, rcode):
    body = b"".join(question(f"q{i}.example.", 1, 1) for i in range(qd))
    data = header(0x4242, opcode << 11, qd=qd) + body
    reply = raw_udp(server, data)
    assert reply is not None
    r = dns.message.from_wire(reply)
    assert r.id == 0x4242 and r.rcode() == rcode


def test_responses_and_garbage_get_no_reply(server):
    # A message with QR set is a response and is never answered; a message too
    # short for a header cannot be answered.
    assert raw_udp(server, header(7, 0x8000, qd=1) + question("www.example.", 1, 1), 0.5) is None
    assert raw_udp(server, b"\x01\x02\x03", 0.5) is None
    # A header with a broken question gets FORMERR with the id kept.
    reply = raw_udp(server, header(0x1234, 0, qd=1) + b"\x05ab")
    assert reply is not None and dns.message.from_wire(reply).rcode() == dns.rcode.FORMERR


def test_repeated_formerr_to_one_peer_is_dropped(server):
    # Two servers answering each other's FORMERRs would never stop: the same id
    # from the same address and port within a second gets no second FORMERR.
    broken = header(0x2468, 0, qd=1) + b"\x05ab"
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        s.settimeout(0.5)
        replies = []
        for data in (broken, broken, header(0x2469, 0, qd=1) + b"\x05ab"):
            s.sendto(data, (server["addr"], server["port"]))
            try:
                replies.append(dns.message.from_wire(s.recv(4096)).id)
            except socket.timeout:
                replies.append(None)
    assert replies == [0x2468, None, 0x2469]


# --- EDNS -----------------------------------------------------------------------------

def test_badvers_carries_an_opt(server):
    q = dns.message.make_query("www.example.", "A")
    q.use_edns(1)
    r = udp(server, q)
    assert r.rcode() == dns.rcode.BADVERS
    assert r.edns == 0 and not r.answer


@pytest.mark.parametrize("want_dnssec,nsid", [(False, False), (True, False), (False, True),
                                              (True, True)])
def test_opt_contents(server, want_dnssec, nsid):
    options = [dns.edns.GenericOption(dns.edns.NSID, b"")] if nsid else []
    q = dns.message.make_query("www.example.", "A", use_edns=0, payload=1400,
                               want_dnssec=want_dnssec, options=options)
    r = udp(server, q)
    assert r.rcode() == dns.rcode.NOERROR
    assert r.edns == 0 and r.payload == 4096
    assert bool(r.ednsflags & dns.flags.DO) == want_dnssec
    got = [o for o in r.options if o.otype == dns.edns.NSID]
    if nsid:
        assert len(got) == 1 and got[0].to_wire() == SERVER_ID.encode()
    else:
        assert got == []


def test_no_opt_without_edns(server):
    r = udp(server, dns.message.make_query("www.example.", "A", use_edns=False))
    assert r.edns == -1 and r.rcode() == dns.rcode.NOERROR


@pytest.mark.parametrize("payload,limit,tc", [
    (None, 512, True),        # no EDNS: 512 bytes
    (0, 512, True),           # a size below 512 counts as 512
    (1000, 1000, True),
    (4096, 1232, True),       # capped by max-udp-size
    (65535, 1232, True),
])
def test_udp_size_limits_and_truncation(server, payload, limit, tc):
    if payload is None:
        q = dns.message.make_query("big.example.", "TXT", use_edns=False)
    else:
        q = dns.message.make_query("big.example.", "TXT", use_edns=0, payload=payload)
    wire = raw_udp(server, q.to_wire())
    assert wire is not None and len(wire) <= limit
    r = dns.message.from_wire(wire)
    assert bool(r.flags & dns.flags.TC) == tc
    # The question is kept; a cut answer holds no partial RRset.
    assert r.question[0].name == dns.name.from_text("big.example.")
    assert all(len(rrset) == 40 for rrset in r.answer)


def test_truncated_answer_is_retried_over_tcp(server):
    q = dns.message.make_query("big.example.", "TXT")
    r, used_tcp = dns.query.udp_with_fallback(q, server["addr"], port=server["port"], timeout=3)
    assert used_tcp and not r.flags & dns.flags.TC
    assert len(r.answer) == 1 and len(r.answer[0]) == 40
    out = run(["kdig", f"@{server['addr']}", "-p", str(server["port"]), "big.example.", "TXT",
               "+noedns"])
    assert out.returncode == 0, out.stderr
    assert "(TCP)" in out.stdout and "ANSWER: 40" in out.stdout


def test_tcp_messages_of_any_size_both_ways_pipelined(server):
    # A request near the 65535-octet limit arrives in pieces with pauses; then a
    # small query, one with a reply near the limit and another small one are
    # written at once. Each reply comes whole, in order, on the one connection.
    pad = 65400
    opt = b"\x00" + struct.pack("!HHIH", 41, 4096, 0, 4 + pad) + struct.pack("!HH", 65001, pad)
    bigid = 4242
    wire = framed(header(bigid, 0x0100, qd=1, ar=1) + question("www.example.", 1, 1) + opt +
                  b"p" * pad)
    assert 65400 < len(wire) - 2 <= 65535
    with socket.create_connection((server["addr"], server["port"]), timeout=5) as s:
        for a, b in ((0, 1), (1, 300), (300, 5000), (5000, 40000), (40000, len(wire))):
            s.sendall(wire[a:b])
            time.sleep(0.05)
        r = read_reply(s)
        assert r.id == bigid and www(r) == ["192.0.2.9"]
        queries = [dns.message.make_query("www.example.", "A"),
                   dns.message.make_query("huge.example.", "TXT"),
                   dns.message.make_query("www.example.", "A")]
        s.sendall(b"".join(framed(q) for q in queries))
        replies = [read_reply(s) for _ in queries]
        assert [r.id for r in replies] == [q.id for q in queries]
        assert www(replies[0]) == www(replies[2]) == ["192.0.2.9"]
        assert huge_complete(replies[1])


def test_tcp_replies_to_a_peer_that_reads_late_arrive_whole(server):
    # 40 replies of about 62 KB each to a peer with a small receive buffer that
    # reads only after all were asked for: most of them wait in tarnd while the
    # next are made, and each must still arrive as it was made.
    queries = [dns.message.make_query("huge.example.", "TXT") for _ in range(40)]
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(10)
        s.connect((server["addr"], server["port"]))
        s.sendall(b"".join(framed(q) for q in queries))
        time.sleep(0.5)
        for q in queries:
            r = read_reply(s)
            assert r.id == q.id and huge_complete(r)


# --- views and signatures -------------------------------------------------------------

def test_views_by_source_and_destination(server):
    assert www(udp(server, dns.message.make_query("www.example.", "A"))) == ["192.0.2.9"]
    r = udp(server, dns.message.make_query("www.example.", "A"), source="127.0.0.2")
    assert www(r) == ["192.0.2.2"]
    if not server["v6"]:
        pytest.skip("no IPv6 loopback")
    for f in (dns.query.udp, dns.query.tcp):
        r = f(dns.message.make_query("www.example.", "A"), "::1", port=server["port"], timeout=3)
        assert www(r) == ["192.0.2.6"]


def test_each_request_of_a_burst_gets_its_own_view(server):
    # Requests for different views written back to back reach one listener
    # together and are taken in one after the other: each must still be
    # answered from the view of its own source or key.
    keyring = dns.tsigkeyring.from_text({"k1.": ("hmac-sha256", K1)})
    senders = {"main": "127.0.0.1", "second": "127.0.0.2", "keyed": "127.0.0.1"}
    want = {"main": ["192.0.2.9"], "second": ["192.0.2.2"], "keyed": ["192.0.2.1"]}
    socks = {}
    try:
        for view, source in senders.items():
            socks[view] = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            socks[view].bind((source, 0))
            socks[view].settimeout(3)
        sent = {view: {} for view in senders}
        order = ["main", "second", "keyed", "main", "main", "second", "keyed", "keyed"] * 6
        for view in order:
            q = dns.message.make_query("www.example.", "A")
            if view == "keyed":
                q.use_tsig(keyring, keyname="k1.", algorithm="hmac-sha256")
            sent[view][q.id] = q
            socks[view].sendto(q.to_wire(), (server["addr"], server["port"]))
        for view, queries in sent.items():
            for _ in queries:
                wire = socks[view].recv(4096)
                r = dns.message.from_wire(wire, keyring=keyring if view == "keyed" else None,
                                          request_mac=queries[struct.unpack("!H", wire[:2])[0]].mac
                                          if view == "keyed" else b"")
                assert r.id in queries and www(r) == want[view], view
    finally:
        for s in socks.values():
            s.close()


@pytest.mark.parametrize("transport", ["udp", "tcp"])
def test_signed_request_gets_signed_reply_from_the_keyed_view(server, transport):
    keyring = dns.tsigkeyring.from_text({"k1.": ("hmac-sha256", K1)})
    q = dns.message.make_query("www.example.", "A")
    q.use_tsig(keyring, keyname="k1.", algorithm="hmac-sha256")
    r = (udp if transport == "udp" else tcp)(server, q)
    assert r.had_tsig and r.tsig_error == dns.rcode.NOERROR
    assert www(r) == ["192.0.2.1"]


def test_key_known_but_not_matched_falls_to_a_later_view(server):
    keyring = dns.tsigkeyring.from_text({"k2.": ("hmac-sha256", K2)})
    q = dns.message.make_query("www.example.", "A")
    q.use_tsig(keyring, keyname="k2.", algorithm="hmac-sha256")
    r = udp(server, q)
    assert r.had_tsig and www(r) == ["192.0.2.9"]


@pytest.mark.parametrize("keyname,secret,error", [
    ("nosuch.", K1, dns.tsig.PeerBadKey),
    ("k1.", K2, dns.tsig.PeerBadSignature),
])
def test_bad_keys_are_refused(server, keyname, secret, error):
    keyring = dns.tsigkeyring.from_text({keyname: ("hmac-sha256", secret)})
    q = dns.message.make_query("www.example.", "A")
    q.use_tsig(keyring, keyname=keyname, algorithm="hmac-sha256")
    with pytest.raises(error):
        udp(server, q)
    # The same read by hand: NOTAUTH, and a TSIG record (the last one, with no
    # other data) holding the error.
    wire = raw_udp(server, q.to_wire())
    assert wire is not None
    assert wire[3] & 0xF == dns.rcode.NOTAUTH
    assert struct.unpack("!HH", wire[4:8])[0] == 1 and struct.unpack("!H", wire[10:12])[0] == 1
    tsig_error, other_len = struct.unpack("!HH", wire[-4:])
    assert other_len == 0
    assert tsig_error == (dns.rcode.BADKEY if error is dns.tsig.PeerBadKey
                          else dns.rcode.BADSIG)


def test_kdig_signed_query(server):
    out = run(["kdig", f"@{server['addr']}", "-p", str(server["port"]),
               "-y", f"hmac-sha256:k1:{K1}", "www.example.", "A"])
    assert out.returncode == 0, out.stderr
    assert "192.0.2.1" in out.stdout and "NOERROR" in out.stdout
    assert "TSIG PSEUDOSECTION" in out.stdout


# --- listeners that keep answering ----------------------------------------------------

def test_oversized_datagram_then_a_normal_query(server):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(header(1, 0, qd=1) + b"\x00" * 5000, (server["addr"], server["port"]))
    r = udp(server, dns.message.make_query("www.example.", "A"))
    assert www(r) == ["192.0.2.9"]


@pytest.mark.parametrize("port,answered", [(7, False), (19, False), (464, True)])
def test_suspicious_source_ports(server, port, answered):
    q = dns.message.make_query("www.example.", "A")
    try:
        reply = raw_udp(server, q.to_wire(), timeout=0.5, source=("127.0.0.1", port))
    except OSError:
        pytest.skip(f"cannot bind source port {port}")
    assert (reply is not None) == answered


def test_malformed_burst_and_half_open_tcp(server):
    addr = (server["addr"], server["port"])
    junk = [b"", b"\x00", header(5, 0, qd=1), header(6, 0, qd=9) + b"\xff" * 30,
            header(7, 0x7800, qd=1) + question("www.example.", 1, 1),
            header(8, 0, qd=1) + b"\xc0\x0c" + b"\x00\x01\x00\x01",   # pointer loop
            header(9, 0, ar=1) + b"\x00\x00\x29\x10\x00\x00\x00\x00\x00\x00\x05\x00\x03\x00",
            bytes(range(256)) * 4]
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for _ in range(25):
            for j in junk:
                s.sendto(j, addr)
    half_open = []
    try:
        for _ in range(4):
            c = socket.create_connection(addr, timeout=3)
            c.sendall(b"\x00")           # half a length prefix, then nothing
            half_open.append(c)
        c = socket.create_connection(addr, timeout=3)
        c.sendall(b"\x00\x03abc")       # a message too short to parse
        half_open.append(c)
        time.sleep(0.2)
        for _ in range(3):
            assert www(udp(server, dns.message.make_query("www.example.", "A"))) == ["192.0.2.9"]
            assert www(tcp(server, dns.message.make_query("www.example.", "A"))) == ["192.0.2.9"]
    finally:
        for c in half_open:
            c.close()
    assert server["proc"].proc.poll() is None
