"""The library's resolver, run by tarn-test-resolve against a small hierarchy of
independent servers on loopback (knotd for the root, the TLD and the second
level, plus scripted servers that stay silent or truncate every UDP answer).

Hierarchy (one port for all; the addresses are this module's own):
  .               root    .2   delegates test.
  test.           tld     .3   delegates example. slow. mixed. tc. alias. (under test.)
  example.test. and the rest   sld  .4  (knotd)
  net. other.     refuser .5   knotd: good.net. (the address of the good server of
                               slow.test. and mixed.test.); REFUSED for the rest
  tc.test.        .7     scripted: TC over UDP, the answer over TCP
  (silent)        .9     scripted: reads queries, never answers

slow.test. and mixed.test. each have one server with glue (the silent one, the
refusing one) and one whose address must be looked up first (good.net.),
so the bad server is always asked first and the resolver must move on.
"""
import os
import pathlib
import re
import shutil
import socket
import struct
import sys
import threading
import time

import dns.flags
import dns.message
import dns.query
import dns.rcode
import dns.rrset
import pytest

import knotnet
from knotnet import file_of, knot_conf
from conftest import Process, _worker_number, program, run

KNOTD = shutil.which("knotd") or "/usr/sbin/knotd"


def addr(host):
    return f"127.{_worker_number() + 10}.252.{host}"


def pick_port():
    return knotnet.pick_port(addr, [2, 3, 4, 5, 7, 9])


SOA = "@ 3600 IN SOA ns hostmaster 1 3600 600 86400 {minimum}"


def zone_text(origin, body, minimum=300):
    return f"$ORIGIN {origin}\n$TTL 3600\n" + SOA.format(minimum=minimum) + "\n" + body


def zones():
    root = f"""@ NS a.root.
a.root. A {addr(2)}
test. NS ns1.test.
ns1.test. A {addr(3)}
net. NS ns.net.
ns.net. A {addr(5)}
"""
    tld = f"""@ NS ns1
ns1 A {addr(3)}
example NS ns.example
ns.example A {addr(4)}
slow NS ns-dead.slow
slow NS good.net.
ns-dead.slow A {addr(9)}
mixed NS ns-ref.mixed
mixed NS good.net.
ns-ref.mixed A {addr(5)}
tc NS ns.tc
ns.tc A {addr(7)}
alias NS ns.example
"""
    example = f"""@ NS ns
ns A {addr(4)}
www A 192.0.2.10
deep.sub A 192.0.2.11
"""
    slow = "@ NS ns-dead\n@ NS good.net.\nns-dead A " + addr(9) + "\nwww A 192.0.2.20\n"
    mixed = "@ NS ns-ref\n@ NS good.net.\nns-ref A " + addr(5) + "\nwww A 192.0.2.30\n"
    alias = "@ NS ns.example.test.\nwww CNAME www.example.test.\n"
    other = "@ NS ns\nns A " + addr(5) + "\n"
    net = "@ NS ns\nns A " + addr(5) + "\ngood A " + addr(4) + "\n"
    return {
        "root": (addr(2), [(".", zone_text(".", root))]),
        "tld": (addr(3), [("test.", zone_text("test.", tld))]),
        "sld": (addr(4), [("example.test.", zone_text("example.test.", example, minimum=120)),
                          ("slow.test.", zone_text("slow.test.", slow)),
                          ("mixed.test.", zone_text("mixed.test.", mixed)),
                          ("alias.test.", zone_text("alias.test.", alias))]),
        "refuser": (addr(5), [("other.", zone_text("other.", other)),
                              ("net.", zone_text("net.", net))]),
    }


class Scripted:
    """UDP (and TCP) on one address: answer(query, tcp) gives a reply or None."""

    def __init__(self, address, port, answer):
        self.running = True
        self.answer = answer
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind((address, port))
        self.udp.settimeout(0.1)
        self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind((address, port))
        self.tcp.listen(8)
        self.tcp.settimeout(0.1)
        self.udp_queries = 0
        self.tcp_queries = 0
        self.threads = [threading.Thread(target=self._udp, daemon=True),
                        threading.Thread(target=self._tcp, daemon=True)]
        for t in self.threads:
            t.start()

    def _udp(self):
        while self.running:
            try:
                wire, peer = self.udp.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            self.udp_queries += 1
            out = self.answer(dns.message.from_wire(wire), False)
            if out is not None:
                self.udp.sendto(out, peer)

    def _tcp(self):
        while self.running:
            try:
                conn, _ = self.tcp.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with conn:
                conn.settimeout(2)
                try:
                    while True:
                        head = conn.recv(2)
                        if len(head) < 2:
                            break
                        (n,) = struct.unpack("!H", head)
                        wire = b""
                        while len(wire) < n:
                            chunk = conn.recv(n - len(wire))
                            if not chunk:
                                break
                            wire += chunk
                        self.tcp_queries += 1
                        out = self.answer(dns.message.from_wire(wire), True)
                        if out is None:
                            break
                        conn.sendall(struct.pack("!H", len(out)) + out)
                except OSError:
                    pass

    def stop(self):
        self.running = False
        self.udp.close()
        self.tcp.close()
        for t in self.threads:
            t.join(2)


def truncating(query, tcp):
    r = dns.message.make_response(query)
    r.flags |= dns.flags.AA
    if not tcp:
        r.flags |= dns.flags.TC
        return r.to_wire()
    q = query.question[0]
    if q.rdtype == 1 and q.name.to_text().lower() == "www.tc.test.":
        r.answer.append(dns.rrset.from_text(q.name, 300, "IN", "A", "192.0.2.40"))
    else:
        r.set_rcode(dns.rcode.NXDOMAIN)
    return r.to_wire()


@pytest.fixture(scope="module")
def hierarchy(tmp_path_factory):
    if not os.path.exists(KNOTD):
        pytest.skip("knotd is not installed")
    base = tmp_path_factory.mktemp("hierarchy")
    port = pick_port()
    started = []
    scripted = []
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
        scripted.append(Scripted(addr(7), port, truncating))
        scripted.append(Scripted(addr(9), port, lambda q, tcp: None))
        hints = base / "hints"
        hints.write_text(f". 3600000 NS a.root.\na.root. 3600000 A {addr(2)}\n")
        yield {"port": port, "hints": hints, "tc": scripted[0], "silent": scripted[1]}
    finally:
        for s in scripted:
            s.stop()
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


STEP = re.compile(r"^(\S+) (\S+) result=(.*) queries=(\d+)(?: trust=(\d+))?( cached)?$")


def resolve(h, *names, extra=()):
    return run_tool(["-p", str(h["port"]), "-H", str(h["hints"]), *extra, *names])


def run_tool(args):
    r = run([program("tarn-test-resolve"), *args], timeout=90)
    order = []
    counters = {}
    current = None
    for line in r.stdout.splitlines():
        if line.startswith("counters:"):
            counters = dict(kv.split("=") for kv in line.split()[1:])
            continue
        m = STEP.match(line)
        if m:
            current = {"name": m.group(1), "type": m.group(2), "result": m.group(3),
                       "queries": int(m.group(4)), "trust": int(m.group(5) or 0),
                       "cached": m.group(6) is not None, "records": []}
            order.append(current)
            continue
        if current is not None and line.strip():
            current["records"].append(line)
    assert order, f"no output (exit {r.returncode}):\n{r.stdout}\n{r.stderr[-3000:]}"
    return r, order, {k: int(v) for k, v in counters.items()}


def test_iterates_from_the_hints_to_the_answer(hierarchy):
    r, steps, counters = resolve(hierarchy, "www.example.test", "deep.sub.example.test")
    assert r.returncode == 0, r.stdout + r.stderr
    assert [s["result"] for s in steps] == ["success", "success"]
    assert "192.0.2.10" in " ".join(steps[0]["records"])
    assert "192.0.2.11" in " ".join(steps[1]["records"])
    # The second name starts at the cached cut for example.test: one query.
    assert steps[1]["queries"] == 1, r.stdout
    assert counters["responsev4"] >= 3


def test_negative_answer_is_cached_with_the_soa_minimum(hierarchy):
    r, steps, _ = resolve(hierarchy, "nx.example.test", "nx.example.test", "www.example.test/TXT")
    assert [s["result"] for s in steps] == ["ncache nxdomain", "ncache nxdomain",
                                            "ncache nxrrset"], r.stdout
    assert steps[0]["queries"] >= 1
    assert steps[1]["cached"] and steps[1]["queries"] == 0
    # The proof is the zone's SOA with the TTL of its minimum field (120).
    soa = [line for line in steps[0]["records"] if "SOA" in line]
    assert soa and soa[0].split()[3] == "120", steps[0]["records"]


def test_silent_server_times_out_and_the_other_answers(hierarchy):
    before = hierarchy["silent"].udp_queries
    r, steps, counters = resolve(hierarchy, "www.slow.test")
    assert steps[-1]["result"] == "success", r.stdout
    assert "192.0.2.20" in " ".join(steps[-1]["records"])
    assert hierarchy["silent"].udp_queries > before
    assert counters.get("querytimeout", 0) >= 1, counters


def test_refusing_server_is_skipped(hierarchy):
    r, steps, counters = resolve(hierarchy, "www.mixed.test")
    assert steps[-1]["result"] == "success", r.stdout
    assert "192.0.2.30" in " ".join(steps[-1]["records"])
    assert counters.get("othererror", 0) >= 1, counters


def test_truncated_answer_is_asked_again_over_tcp(hierarchy):
    tcp_before = hierarchy["tc"].tcp_queries
    r, steps, counters = resolve(hierarchy, "www.tc.test")
    assert steps[-1]["result"] == "success", r.stdout
    assert "192.0.2.40" in " ".join(steps[-1]["records"])
    assert hierarchy["tc"].tcp_queries > tcp_before
    assert counters.get("truncated", 0) >= 1, counters


def test_cname_into_another_zone_is_handed_back_and_followed(hierarchy):
    r, steps, _ = resolve(hierarchy, "www.alias.test")
    assert steps[0]["result"] == "cname", r.stdout
    assert "www.example.test." in " ".join(steps[0]["records"])
    assert steps[-1]["name"] == "www.example.test."
    assert steps[-1]["result"] == "success"


def test_bogus_server_is_never_asked(hierarchy):
    # With the root server marked bogus nothing can be resolved.
    r, steps, counters = resolve(hierarchy, "www.example.test", extra=["-B", addr(2)])
    assert r.returncode == 1
    assert steps[0]["result"] != "success"
    assert counters.get("queryv4", 0) == 0, counters


def test_forward_only_to_a_silent_forwarder_fails(hierarchy):
    r, steps, counters = resolve(hierarchy, "www.example.test",
                                 extra=["-t", "5", "-o", "-f", f"{addr(9)}#{hierarchy['port']}"])
    assert r.returncode == 1
    assert counters.get("querytimeout", 0) >= 1


# --- Validation, on the signed hierarchy of the recursion tests --------------------------

SECURE = 8  # rdataset trust of validated data


@pytest.fixture(scope="module")
def signed(tmp_path_factory):
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "recursion"))
    try:
        import hierarchy as signed_hierarchy
    except ImportError:
        pytest.skip("the signed hierarchy of the recursion tests is not there")
    h = signed_hierarchy.Hierarchy(tmp_path_factory.mktemp("signed"), with_tarnd=False)
    d = tmp_path_factory.mktemp("anchors")
    (d / "hints").write_text(h.root_hints())
    (d / "root.key").write_text(h.trust_anchor())
    yield h, signed_hierarchy, d
    h.stop()


def outcome(steps):
    """(rcode, AD) as a server would answer from the steps of one name."""
    last = steps[-1]
    rcode = {"success": "NOERROR", "ncache nxdomain": "NXDOMAIN",
             "ncache nxrrset": "NOERROR", "cname": "NOERROR"}.get(last["result"], "SERVFAIL")
    return rcode, rcode != "SERVFAIL" and all(s["trust"] == SECURE for s in steps)


def test_answers_are_validated_from_the_trust_anchor(signed):
    h, mod, d = signed
    # Positive answers and failures; zones served by tarnd are not started here.
    rows = [row for row in mod.STATUS_TABLE
            if mod.ZONES.get(row[0].split(".", 1)[1], ("",))[0] != "tarnd"
            and (row[5] > 0 or row[3] == "SERVFAIL")]
    names = [f"{name}/{rdtype}" + ("/cd" if cd else "") for name, rdtype, cd, *_ in rows]
    r, steps, _ = run_tool(["-H", str(d / "hints"), "-A", str(d / "root.key"), "-t", "8",
                            *names])
    # The steps of each name: its own line, then one per CNAME followed.
    groups = []
    for s in steps:
        if len(groups) < len(rows) and s["name"] == rows[len(groups)][0]:
            groups.append([s])
        else:
            groups[-1].append(s)
    got = {n: outcome(g) for n, g in zip(names, groups)}
    want = {n: (row[3], row[4]) for n, row in zip(names, rows)}
    assert got == want, r.stdout
