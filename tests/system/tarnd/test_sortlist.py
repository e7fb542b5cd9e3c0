"""Sort lists from the configuration: the rule for the client's address orders the
addresses of each answer set, preferred groups first and in the rule's order."""
import dns.flags
import dns.message
import dns.query
import pytest

from conftest import free_port, program

LOOPBACK = "127.0.0.1"

ZONE = """$TTL 300
@ SOA ns hostmaster 1 3600 600 86400 300
@ NS ns
ns A 10.0.9.1
many A 10.0.1.1
many A 10.0.2.1
many A 10.0.3.1
many A 10.0.4.1
"""


@pytest.mark.parametrize("sortlist,want_first", [
    # A rule for the client with two preferred groups, in that order.
    ("{ 127.0.0.1; { 10.0.3.0/24; 10.0.1.0/24; }; };", ["10.0.3.1", "10.0.1.1"]),
    # A one-element rule: it matches the client and orders the addresses itself.
    ("{ { 127.0.0.1; 10.0.4.0/24; }; };", ["10.0.4.1"]),
    # A rule for another client is passed over; the next one applies.
    ("{ 192.0.2.1; { 10.0.4.0/24; }; }; { 127.0.0.1; { 10.0.2.0/24; }; };", ["10.0.2.1"]),
])
def test_sortlist_orders_addresses(start, tmp_path, sortlist, want_first):
    port = free_port(LOOPBACK)
    (tmp_path / "sort.db").write_text(ZONE)
    (tmp_path / "tarnd.conf").write_text(
        "options {\n"
        f'\tdirectory "{tmp_path}";\n'
        f"\tlisten-on port {port} {{ {LOOPBACK}; }};\n"
        "\tlisten-on-v6 { none; };\n"
        '\tpid-file "tarnd.pid";\n'
        '\tsession-keyfile "session.key";\n'
        "\trecursion no;\n"
        f"\tsortlist {{ {sortlist} }};\n"
        "};\n"
        'zone "sort.test" { type master; file "sort.db"; };\n')
    start([program("tarnd"), "-g", "-n", "1", "-c", str(tmp_path / "tarnd.conf")],
          ready="running", cwd=tmp_path)
    q = dns.message.make_query("many.sort.test.", "A")
    q.flags &= ~dns.flags.RD
    # Several asks: without a rule the order may rotate, with one it must not.
    for _ in range(4):
        r = dns.query.udp(q, LOOPBACK, port=port, timeout=3)
        got = [rd.address for rd in r.answer[0]]
        assert sorted(got) == ["10.0.1.1", "10.0.2.1", "10.0.3.1", "10.0.4.1"]
        assert got[:len(want_first)] == want_first
