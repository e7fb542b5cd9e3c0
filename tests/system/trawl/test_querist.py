"""querist from its command line and driven over a pipe, against knotd serving
the fixture zone (port 53 of a loopback address) and scripted servers.
"""
import dns.flags
import dns.rdatatype
import dns.rrset
import pytest

from conftest import program
from trawlpeers import DATA, Knot, Sandbox, Scripted, module_address, reply_to


@pytest.fixture(scope="module")
def knot(tmp_path_factory):
    k = Knot(tmp_path_factory.mktemp("knot"), module_address(),
             [("example.", DATA / "example.zone", True),
              ("2.0.192.in-addr.arpa.", DATA / "2.0.192.in-addr.arpa.zone", False)])
    yield k
    k.stop()


@pytest.fixture
def box(tmp_path):
    return Sandbox(tmp_path / "etc")


def querist(box, *args, **kw):
    return box.run([program("querist"), *args], **kw)


def server(addr):
    return f"Server:\t\t{addr}\nAddress:\t{addr}#53\n\n"


SOA_BLOCK = ("example.\n\torigin = ns1.example.\n\tmail addr = hostmaster.example.\n"
             "\tserial = 2024010101\n\trefresh = 7200\n\tretry = 3600\n\texpire = 1209600\n"
             "\tminimum = 300\n")

# (options before the name, the name, what follows the server block, exit status)
COMMAND_LINE_CASES = {
    "address": ([], "www.example", "Name:\twww.example.\nAddress: 192.0.2.10\n", 0),
    "mail": (["-type=mx"], "example", "example.\tmail exchanger = 10 mail.example.\n", 0),
    "soa": (["-q=soa"], "example", SOA_BLOCK, 0),
    "txt": (["-querytype=txt"], "example", 'example.\ttext = "v=spf1 -all"\n', 0),
    "aaaa": (["-ty=aaaa"], "www.example", "www.example.\thas AAAA address 2001:db8::10\n", 0),
    "type_without_phrase": (["-qu=dhcid"], "dhcid.example",
                            "dhcid.example.\trdata_49 = "
                            "AAIBY2/AuCccgoJbsaxcQc9TUapptP69lOjxfNuVAA2kjEA=\n", 0),
    "reverse": ([], "192.0.2.10", "10.2.0.192.in-addr.arpa.\tname = www.example.\n", 0),
    "nxdomain": ([], "nope.example", "** server can't find nope.example.: NXDOMAIN\n", 1),
    "no_answer": (["-type=mx"], "www.example", "*** Can't find www.example: No answer\n", 0),
    "tcp": (["-vc"], "mail.example", "Name:\tmail.example.\nAddress: 192.0.2.25\n", 0),
}


@pytest.mark.parametrize("case", sorted(COMMAND_LINE_CASES))
def test_command_line_mode(knot, box, case):
    options, name, expected, status = COMMAND_LINE_CASES[case]
    r = querist(box, *options, name, knot.addr)
    assert r.stdout == server(knot.addr) + expected + "\n", r.stderr
    assert r.returncode == status


def test_debug_shows_the_message(knot, box):
    r = querist(box, "-debug", "-type=mx", "example", knot.addr)
    assert r.stdout == server(knot.addr) + (
        "------------\n    QUESTIONS:\n\texample., type = MX, class = IN\n"
        "    ANSWERS:\n    ->  example.\n\tmail exchanger = 10 mail.example.\n\tttl = 3600\n"
        "    AUTHORITY RECORDS:\n    ADDITIONAL RECORDS:\n    ->  mail.example.\n"
        "\tinternet address = 192.0.2.25\n\tttl = 3600\n------------\n"
        "example.\tmail exchanger = 10 mail.example.\n\n")
    assert r.returncode == 0


@pytest.fixture
def recursive():
    """A server answering as a resolver would: not authoritative, with the
    zone's servers in the authority and additional sections."""
    def answer(q, wire, tcp):
        qtype = q.question[0].rdtype
        data = {dns.rdatatype.A: ["www.example. 60 IN A 192.0.2.10"],
                dns.rdatatype.MX: ["example. 60 IN MX 10 mail.example."]}[qtype]
        r = reply_to(q, data, authoritative=False, flags_on=dns.flags.RA)
        r.authority.append(dns.rrset.from_text("example.", 60, "IN", "NS", "ns1.example."))
        r.additional.append(dns.rrset.from_text("ns1.example.", 60, "IN", "A", "192.0.2.1"))
        return r.to_wire()

    s = Scripted(module_address(), answer, port=53)
    yield s
    s.close()


def test_non_authoritative_answers(box, recursive):
    r = querist(box, "-type=mx", "example", recursive.addr)
    assert r.stdout == server(recursive.addr) + (
        "Non-authoritative answer:\nexample.\tmail exchanger = 10 mail.example.\n\n"
        "Authoritative answers can be found from:\nexample.\tnameserver = ns1.example.\n"
        "ns1.example.\tinternet address = 192.0.2.1\n\n")
    # For an address the authoritative servers are not shown.
    r = querist(box, "www.example", recursive.addr)
    assert r.stdout == server(recursive.addr) + (
        "Non-authoritative answer:\nName:\twww.example.\nAddress: 192.0.2.10\n\n")


def test_interactive_commands(knot, box):
    commands = [
        "set all",
        "www.example",
        "set querytype=mx",
        "example",
        "set al",            # shortened "all": invalid
        "set vcx",           # "vc" must be exact
        "set searchlist",    # longer words beginning "sea" are "search"
        "set querytype=nosuch",
        "set class=nosuch",
        "set port=99999",
        "server nosuch.invalid",  # a typo keeps the old server
        "example",
        "help",
        "ls example",
        "exit",
        "www.example",  # never read
    ]
    r = querist(box, "-", knot.addr, input="\n".join(commands) + "\n")
    mx = server(knot.addr) + "example.\tmail exchanger = 10 mail.example.\n"
    assert r.stdout == (
        f"Default server: {knot.addr}\nAddress: {knot.addr}#53\n\n"
        "Set options:\n  novc\t\t\tnodebug\t\tnod2\n  search\t\trecurse\n"
        "  timeout = 0\t\tretry = 3\tport = 53\tndots = 1\n"
        "  querytype = A       \tclass = IN\n  srchlist = \n"
        + server(knot.addr) + "Name:\twww.example.\nAddress: 192.0.2.10\n"
        + mx
        + "*** Invalid option: al\n*** Invalid option: vcx\n"
        "unknown query type: nosuch\nunknown query class: nosuch\n"
        "invalid port '99999': out of range\n"
        "couldn't get address for 'nosuch.invalid': not found\n"
        f"Default server: {knot.addr}\nAddress: {knot.addr}#53\n"
        + mx
        + "The 'help' command is not yet implemented.\nThe 'ls' command is not implemented.\n"
        "\n")
    assert r.stderr == ""  # no prompt when standard input is no terminal
    assert r.returncode == 0


def test_end_of_input_ends_the_session(knot, box):
    r = querist(box, "-", knot.addr, input="nope.example\n")
    assert r.stdout == server(knot.addr) + "** server can't find nope.example.: NXDOMAIN\n\n"
    assert r.returncode == 1
    # No reply at all is no success either.
    r = querist(box, "-", knot.addr, input="set port=53\n")
    assert r.returncode == 1


def test_silent_server(box):
    s = Scripted(module_address(), lambda q, wire, tcp: None, port=53)
    try:
        r = querist(box, "-timeout=1", "-retry=1", "www.example", s.addr)
        assert r.stdout == ";; connection timed out; no servers could be reached\n\n"
        assert r.returncode == 1
    finally:
        s.close()
