"""NOTIFY messages to tarnd: from a slave zone's master (accepted, a refresh
asked for), from an address allow-notify admits, from anyone else (refused),
for names the server is not authoritative for, and malformed questions.
"""
import base64
import time

import dns.flags
import dns.message
import dns.name
import dns.opcode
import dns.query
import dns.rcode
import dns.rdataclass
import dns.rdatatype
import dns.rrset
import dns.tsigkeyring
import pytest

from conftest import ROOT, free_port, program

LOOPBACK = "127.0.0.1"
MASTER = "127.0.0.2"       # never answers: only its address matters here
ALLOWED = "127.0.0.4"      # admitted by allow-notify
STRANGER = "127.0.0.3"
KEY = base64.b64encode(b"notify-test-key-0123456789abcdef").decode()


@pytest.fixture
def server(start, tmp_path):
    port = free_port(LOOPBACK)
    example = (ROOT / "examples" / "example.db").read_text()
    (tmp_path / "example.db").write_text(example)
    # A slave that already holds data (as if transferred), at serial 2026122101.
    (tmp_path / "loaded.db").write_text(example.replace("example.", "loaded.test."))
    (tmp_path / "tarnd.conf").write_text(
        f'key "nkey" {{ algorithm hmac-sha256; secret "{KEY}"; }};\n'
        "options {\n"
        f'\tdirectory "{tmp_path}";\n'
        f"\tlisten-on port {port} {{ {LOOPBACK}; }};\n"
        "\tlisten-on-v6 { none; };\n"
        '\tpid-file "tarnd.pid";\n'
        '\tsession-keyfile "session.key";\n'
        "\trecursion no;\n"
        "};\n"
        'zone "example" { type master; file "example.db"; };\n'
        f'zone "slave.test" {{ type slave; masters {{ {MASTER}; }}; file "slave.db"; }};\n'
        f'zone "loaded.test" {{ type slave; masters {{ {MASTER}; }}; file "loaded.db";'
        " masterfile-format text; };\n"
        f'zone "other.test" {{ type slave; masters {{ {MASTER}; }};'
        f" allow-notify {{ {ALLOWED}; key nkey; }}; }};\n")
    p = start([program("tarnd"), "-g", "-n", "2", "-c", str(tmp_path / "tarnd.conf")],
              ready="running", cwd=tmp_path)
    return p, port


def notify(server, zone, source, rdtype="SOA", serial=None, questions=None, signed=False):
    p, port = server
    q = dns.message.make_query(zone, rdtype)
    q.flags = dns.flags.AA  # the opcode lives in the same field: set it after
    q.set_opcode(dns.opcode.NOTIFY)
    if questions is not None:
        q.question = questions
    if serial is not None:
        q.answer.append(dns.rrset.from_text(
            zone, 3600, "IN", "SOA", f"ns.{zone} admin.{zone} {serial} 3600 600 86400 300"))
    if signed:
        q.use_tsig(dns.tsigkeyring.from_text({"nkey.": ("hmac-sha256", KEY)}),
                   keyname="nkey.", algorithm="hmac-sha256")
    return dns.query.udp(q, LOOPBACK, port=port, timeout=3, source=source)


def wait_line(p, text, timeout=5, count=1):
    # The reply can arrive before the log line that goes with it is written.
    deadline = time.monotonic() + timeout
    while p.output().count(text) < count:
        assert time.monotonic() < deadline, f"no {text!r} x{count}:\n" + p.output()
        time.sleep(0.05)


@pytest.mark.parametrize("zone,source,serial,rcode,lines", [
    ("slave.test.", MASTER, 7, dns.rcode.NOERROR,
     ["received notify for zone 'slave.test.'",
      "zone slave.test/IN: notify from 127.0.0.2#", ": serial 7",
      "zone slave.test/IN: refresh requested"]),
    ("slave.test.", MASTER, None, dns.rcode.NOERROR,
     ["zone slave.test/IN: notify from 127.0.0.2#", ": no serial"]),
    ("slave.test.", STRANGER, 7, dns.rcode.REFUSED,
     ["received notify for zone 'slave.test.'",
      "zone slave.test/IN: refused notify from non-master: 127.0.0.3#"]),
    ("other.test.", ALLOWED, 3, dns.rcode.NOERROR,
     ["zone other.test/IN: notify from 127.0.0.4#", "refresh requested"]),
    ("other.test.", STRANGER, 3, dns.rcode.REFUSED,
     ["zone other.test/IN: refused notify from non-master: 127.0.0.3#"]),
    ("nosuch.test.", MASTER, None, dns.rcode.NOTAUTH,
     ["received notify for zone 'nosuch.test.': not authoritative"]),
    ("below.slave.test.", MASTER, None, dns.rcode.NOTAUTH,
     ["received notify for zone 'below.slave.test.': not authoritative"]),
])
def test_notify_verdicts(server, zone, source, serial, rcode, lines):
    r = notify(server, zone, source, serial=serial)
    assert r.opcode() == dns.opcode.NOTIFY
    assert r.rcode() == rcode
    assert bool(r.flags & dns.flags.AA) == (rcode == dns.rcode.NOERROR)
    assert [str(q.name) for q in r.question] == [zone]
    for line in lines:
        wait_line(server[0], line)


def test_signed_notify_admitted_by_its_key(server):
    # The stranger's address is not admitted, its key is.
    r = notify(server, "other.test.", STRANGER, serial=3, signed=True)
    assert r.rcode() == dns.rcode.NOERROR and r.flags & dns.flags.AA
    assert r.had_tsig
    wait_line(server[0], "received notify for zone 'other.test.': TSIG 'nkey")
    wait_line(server[0], "zone other.test/IN: notify from 127.0.0.3#")
    # Signed, but not for a zone that admits only its master.
    r = notify(server, "slave.test.", STRANGER, serial=3, signed=True)
    assert r.rcode() == dns.rcode.REFUSED


def test_serial_decides_whether_a_refresh_is_due(server):
    p = server[0]
    for serial in (2026122101, 2026122100):
        assert notify(server, "loaded.test.", MASTER, serial=serial).rcode() == dns.rcode.NOERROR
    wait_line(p, "zone loaded.test/IN: notify from 127.0.0.2#", count=2)
    wait_line(p, ": zone is up to date", count=2)
    assert p.output().count("zone loaded.test/IN: notify from 127.0.0.2") == 2
    assert "refresh requested" not in p.output()
    assert notify(server, "loaded.test.", MASTER, serial=2026122102).rcode() == dns.rcode.NOERROR
    wait_line(p, "zone loaded.test/IN: refresh requested")


def test_second_notify_rides_on_the_pending_refresh(server):
    assert notify(server, "slave.test.", MASTER, serial=5).rcode() == dns.rcode.NOERROR
    assert notify(server, "slave.test.", MASTER, serial=6).rcode() == dns.rcode.NOERROR
    wait_line(server[0], "refresh already pending")


@pytest.mark.parametrize("rdtype,questions,line", [
    ("A", None, "notify question section contains no SOA"),
    # Request intake may already refuse a request without a question.
    ("SOA", [], None),
    ("SOA", "two", "notify question section contains multiple RRs"),
])
def test_malformed_notify(server, rdtype, questions, line):
    if questions == "two":
        questions = [dns.rrset.RRset(dns.name.from_text(n), dns.rdataclass.IN,
                                     dns.rdatatype.SOA)
                     for n in ("slave.test.", "other.test.")]
    r = notify(server, "slave.test.", MASTER, rdtype=rdtype, questions=questions)
    assert r.rcode() == dns.rcode.FORMERR
    assert not r.flags & dns.flags.AA
    if line is not None:
        wait_line(server[0], line)
    assert "refresh requested" not in server[0].output()
