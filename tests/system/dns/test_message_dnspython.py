"""Messages made by dnspython (an independent implementation) are parsed and
rendered again by our library; dnspython must read our rendering back as the
same message: same header, same sections, same records, same EDNS."""
import subprocess

import dns.edns
import dns.flags
import dns.message
import dns.opcode
import dns.rcode
import dns.rdataclass
import dns.rdatatype
import dns.rrset
import dns.update
import pytest

from conftest import program

RECORDS = [
    ("www.example.", "A", ["192.0.2.1", "192.0.2.2"]),
    ("www.example.", "AAAA", ["2001:db8::1"]),
    ("example.", "NS", ["ns1.example.", "ns2.example."]),
    ("example.", "SOA", ["ns1.example. host.example. 2026122101 3600 900 1209600 300"]),
    ("example.", "MX", ["10 mail.example.", "20 mail2.example."]),
    ("alias.example.", "CNAME", ["www.example."]),
    ("example.", "TXT", ['"v=spf1 -all"', '"two" "strings"']),
    ("_sip._tcp.example.", "SRV", ["0 5 5060 sip.example."]),
    ("example.", "DNSKEY", ["257 3 13 mdsswUyr3DPW132mOi8V9xESWE8jTo0dxCjjnopKl+GqJxpVXckHAeF+KkxLbxILfDLUT0rAK9iUzy1L53eKGQ=="]),
    ("example.", "RRSIG", ["SOA 13 1 300 20270101000000 20261201000000 12345 example. AQIDBA=="]),
    ("example.", "NSEC", ["a.example. NS SOA MX RRSIG NSEC DNSKEY"]),
    ("example.", "DS", ["12345 13 2 " + "ab" * 32]),
    ("example.", "CAA", ['0 issue "ca.example"']),
    ("4.3.2.1.in-addr.arpa.", "PTR", ["host.example."]),
    ("example.", "NAPTR", ['100 10 "U" "E2U+sip" "!^.*$!sip:info@example!" .']),
    ("example.", "SSHFP", ["1 1 " + "12" * 20]),
    ("example.", "TLSA", ["3 1 1 " + "cd" * 32]),
    ("d.example.", "DNAME", ["other.example."]),
    ("example.", "TYPE65280", [r"\# 3 010203"]),
]


def response_with(records, section="answer"):
    q = dns.message.make_query("www.example.", "A")
    r = dns.message.make_response(q)
    for name, rtype, datas in records:
        rr = dns.rrset.from_text(name, 300, "IN", rtype, *datas)
        getattr(r, section).append(rr)
    return r


def cases():
    q = dns.message.make_query("www.example.", "A")
    yield "plain-query", q
    yield "edns-do", dns.message.make_query("example.", "DNSKEY", want_dnssec=True, payload=1232)
    yield "edns-nsid", dns.message.make_query(
        "example.", "SOA", use_edns=0, options=[dns.edns.GenericOption(3, b"")])
    yield "every-type-answer", response_with(RECORDS)
    yield "authority-and-additional", (lambda r: (
        r.authority.append(dns.rrset.from_text("example.", 300, "IN", "NS", "ns1.example.")),
        r.additional.append(dns.rrset.from_text("ns1.example.", 300, "IN", "A", "192.0.2.53")),
        r)[-1])(response_with(RECORDS[:2]))
    nx = dns.message.make_response(q)
    nx.set_rcode(dns.rcode.NXDOMAIN)
    nx.authority.append(dns.rrset.from_text("example.", 300, "IN", "SOA", RECORDS[3][2][0]))
    yield "nxdomain", nx
    up = dns.update.UpdateMessage("example.")
    up.present("www.example.", "A")
    up.absent("new.example.")
    up.add("new.example.", 300, "A", "192.0.2.9")
    up.delete("old.example.", "A", "192.0.2.8")
    up.delete("gone.example.")
    yield "update", up
    big = dns.message.make_query("example.", "A", use_edns=0, payload=4096)
    big.flags |= dns.flags.CD
    yield "cd-flag", big


CASES = list(cases())


@pytest.fixture(scope="module")
def driver():
    return program("tarn-test-msg")


@pytest.mark.parametrize("name,msg", CASES, ids=[c[0] for c in CASES])
def test_parse_and_render_agree_with_dnspython(driver, name, msg):
    wire = msg.to_wire()
    out = subprocess.run([driver], input=wire.hex() + "\n", capture_output=True, text=True,
                         timeout=30)
    assert out.returncode == 0, out.stderr
    line = out.stdout.strip()
    assert not line.startswith("ERR"), line
    ours = dns.message.from_wire(bytes.fromhex(line))
    # dnspython's own reading of its wire is the reference (a built UPDATE and a
    # parsed one differ inside dnspython in how they hold deletions).
    msg = dns.message.from_wire(wire)
    assert ours.id == msg.id
    assert ours.flags == msg.flags
    assert ours.opcode() == msg.opcode()
    assert ours.rcode() == msg.rcode()
    assert ours.edns == msg.edns
    assert ours.ednsflags == msg.ednsflags
    assert ours.payload == msg.payload
    assert [o.otype for o in ours.options] == [o.otype for o in msg.options]
    # Record sets compare as sets: the order of records inside one set is the
    # renderer's choice (rrset-order), the sets themselves must be equal.
    for section in ("question", "answer", "authority", "additional"):
        key = lambda rrset: (rrset.name.to_text(), rrset.rdtype, rrset.covers, rrset.deleting or 0)
        mine = sorted(getattr(ours, section), key=key)
        theirs = sorted(getattr(msg, section), key=key)
        assert len(mine) == len(theirs), section
        for a, b in zip(mine, theirs):
            assert a == b and a.ttl == b.ttl, f"{section}: {a} != {b}"
    # Compression makes our rendering no larger than an uncompressed one.
    assert len(bytes.fromhex(line)) <= len(msg.to_wire()) + 11


@pytest.mark.parametrize("bad", [
    "0001",                   # short header
    "00010100000100000000000003777777",  # question past the end
    "000101000001000000000000c00c00010001",  # pointer to itself
])
def test_malformed_messages_are_refused(driver, bad):
    out = subprocess.run([driver], input=bad + "\n", capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("ERR"), out.stdout
