"""host as a user runs it: sentences, verbose sections, zone listings, SOA
comparison and exit statuses, against knotd serving the fixture zone on port 53
of a loopback address (host has no port option) and a silent scripted server.
"""
import pytest

from conftest import program
from trawlpeers import DATA, Knot, Sandbox, Scripted, module_address, norm


@pytest.fixture(scope="module")
def knot(tmp_path_factory):
    k = Knot(tmp_path_factory.mktemp("knot"), module_address(),
             [("example.", DATA / "example.zone", True),
              ("2.0.192.in-addr.arpa.", DATA / "2.0.192.in-addr.arpa.zone", False)])
    yield k
    k.stop()


@pytest.fixture
def box(tmp_path, knot):
    return Sandbox(tmp_path / "etc", hosts=[(knot.addr, ["ns1.example", "ns2.example"])])


def host(box, *args, **kw):
    return box.run([program("host"), *args], **kw)


def using(addr, name=None):
    return (f"Using domain server:\nName: {name or addr}\nAddress: {addr}#53\nAliases: \n\n")


SOA = "ns1.example. hostmaster.example. 2024010101 7200 3600 1209600 300"

# (arguments before the server, lines after the "Using domain server" block, exit)
SENTENCE_CASES = {
    "address_then_ipv6_and_mail": (
        ["www.example"],
        "www.example. has address 192.0.2.10\nwww.example. has IPv6 address 2001:db8::10\n", 0),
    "cname_chain_followed": (
        ["alias.example"],
        "alias.example. is an alias for www.example.\nwww.example. has address 192.0.2.10\n"
        "www.example. has IPv6 address 2001:db8::10\n", 0),
    "mail_of_the_zone": (["example"], "example. mail is handled by 10 mail.example.\n", 0),
    "type_given": (["-t", "mx", "example"], "example. mail is handled by 10 mail.example.\n", 0),
    "type_given_no_record": (["-t", "txt", "www.example"], "www.example. has no TXT record\n", 0),
    "type_without_phrase": (["-t", "soa", "example"], f"example. has SOA record {SOA}\n", 0),
    "address_is_reversed": (["192.0.2.10"],
                            "10.2.0.192.in-addr.arpa. domain name pointer www.example.\n", 0),
    "ipv6_address_is_reversed": (
        ["2001:db8::10"],
        "Host " + ".".join("0100000000000000000000008bd01002") + ".ip6.arpa. not found: "
        "5(REFUSED)\n", 1),
    "ip6_int": (
        ["-i", "2001:db8::10"],
        "Host " + ".".join("0100000000000000000000008bd01002") + ".ip6.int. not found: "
        "5(REFUSED)\n", 1),
    "nxdomain_uses_the_name_typed": (["nope.example"], "Host nope.example not found: 3(NXDOMAIN)\n",
                                     1),
    "listing_addresses": (
        ["-l", "example"],
        "example. name server ns1.example.\nexample. name server ns2.example.\n"
        "mail.example. has address 192.0.2.25\nns1.example. has address 192.0.2.1\n"
        "ns2.example. has address 192.0.2.2\nwww.example. has address 192.0.2.10\n"
        "www.example. has IPv6 address 2001:db8::10\n", 0),
    "listing_one_type": (["-l", "-t", "mx", "example"],
                         "example. mail is handled by 10 mail.example.\n", 0),
    "listing_refused": (["-l", "2.0.192.in-addr.arpa"],
                        "Host 2.0.192.in-addr.arpa. not found: 9(NOTAUTH)\n; Transfer failed.\n",
                        1),
    "tcp": (["-T", "-t", "a", "mail.example"], "mail.example. has address 192.0.2.25\n", 0),
}


@pytest.mark.parametrize("case", sorted(SENTENCE_CASES))
def test_sentences(knot, box, case):
    args, expected, status = SENTENCE_CASES[case]
    r = host(box, *args, knot.addr)
    assert r.stdout == using(knot.addr) + expected, r.stderr
    assert r.returncode == status


def test_verbose(knot, box):
    r = host(box, "-v", "-t", "a", "www.example", knot.addr)
    assert norm(r.stdout) == (
        'Trying "www.example."\n' + using(knot.addr)
        + ";; ->>HEADER<<- opcode: QUERY, status: NOERROR, id: ID\n"
        ";; flags: qr aa rd; QUERY: 1, ANSWER: 1, AUTHORITY: 0, ADDITIONAL: 0\n\n"
        ";; QUESTION SECTION:\n;www.example.\t\t\tIN\tA\n\n"
        ";; ANSWER SECTION:\nwww.example.\t\t3600\tIN\tA\t192.0.2.10\n\n"
        f"Received S bytes from {knot.addr}#53 in T ms\n")
    assert r.returncode == 0


def test_any_is_verbose(knot, box):
    r = host(box, "-a", "mail.example", knot.addr)
    assert ";; QUESTION SECTION:\n;mail.example.\t\t\tIN\tANY\n" in r.stdout
    assert ";; ANSWER SECTION:\nmail.example.\t\t3600\tIN\tA\t192.0.2.25\n" in r.stdout
    assert r.returncode == 0


def test_listing_everything(knot, box):
    r = host(box, "-l", "-a", "example", knot.addr)
    zone = [line for line in r.stdout.splitlines() if "\tIN\t" in line and not line.startswith(";")]
    assert zone[0] == zone[-1] == f"example.\t\t3600\tIN\tSOA\t{SOA}"
    assert "alias.example.\t\t3600\tIN\tCNAME\twww.example." in zone
    assert len(zone) == 13
    assert r.returncode == 0


def test_compare_soa_records(knot, box):
    # Every name server of the zone is asked (in random order, both on knot).
    r = host(box, "-C", "example", knot.addr)
    first = r.stdout.splitlines()[1]
    assert first in ("Name: ns1.example.", "Name: ns2.example.")
    assert r.stdout == using(knot.addr, first[len("Name: "):]) + (
        f"Nameserver {knot.addr}:\n\texample. has SOA record {SOA}\n" * 2)
    assert r.returncode == 0


def test_search_list_and_ndots(knot, box):
    box.set_resolv(f"search example\nnameserver {knot.addr}\n")
    r = host(box, "-t", "a", "www")
    assert r.stdout == "www.example. has address 192.0.2.10\n"
    assert r.returncode == 0
    # With ndots 0 the name is tried as it is (knot has no root zone) and not
    # searched.
    r = host(box, "-N", "0", "-t", "a", "www")
    assert r.stdout == "Host www. not found: 5(REFUSED)\n"
    assert r.returncode == 1


@pytest.mark.parametrize("args,queries", [
    (["-W", "0", "-R", "0"], 2),  # -R 0 still gives two tries, -W 0 waits a second
    (["-W", "1", "-R", "2"], 3),
])
def test_silent_server(box, args, queries):
    s = Scripted(module_address(), lambda q, wire, tcp: None, port=53)
    try:
        r = host(box, *args, "www.example", s.addr)
        assert r.stdout == ";; connection timed out; no servers could be reached\n"
        assert r.returncode == 1
        assert len(s.queries) == queries
    finally:
        s.close()


@pytest.mark.parametrize("args,stderr,status", [
    (["-t", "nosuch", "www.example"], "host: invalid type: nosuch\n\n", 2),
    (["-c", "nosuch", "www.example"], "host: invalid class: nosuch\n\n", 2),
    (["-j", "www.example"], "host: illegal option -- j\nUsage: host [-aCdlriTwv]", 1),
    ([], "Usage: host [-aCdlriTwv] [-c class] [-N ndots] [-t type] [-W time]\n", 1),
])
def test_command_line_errors(box, args, stderr, status):
    r = host(box, *args)
    assert r.stderr.replace(program("host"), "host").startswith(stderr)
    assert r.returncode == status


def test_third_argument_is_ignored(knot, box):
    r = host(box, "-t", "a", "www.example", knot.addr, "ignored.invalid")
    assert r.stdout == using(knot.addr) + "www.example. has address 192.0.2.10\n"
    assert r.returncode == 0
