"""Peers and runners of the lookup tools' tests.

- `Knot`: knotd (an independent authoritative server) serving zones in a
  temporary directory on one loopback address, on port 53 (host has no port
  option) and on a free port.
- `Scripted`: a dnspython server on loopback whose every reply a test decides
  (silence, truncation, a wrong id, bad signatures, broken framing).
- `Sandbox.run`: runs a tool in a mount namespace whose /etc/resolv.conf and
  /etc/hosts are the test's own, so name resolution never leaves loopback.
- `norm`: masks the fields that change from run to run (ids, times, sizes).
"""
import base64
import functools
import itertools
import os
import pathlib
import re
import shutil
import socket
import struct
import subprocess
import threading
import time

import dns.flags
import dns.message
import dns.query
import dns.rcode
import dns.rrset
import dns.tsig
import dns.tsigkeyring
import pytest

from conftest import Process, ROOT, _worker_number, free_port, program, run

DATA = ROOT / "tests" / "data" / "trawl"
KNOTD = shutil.which("knotd") or "/usr/sbin/knotd"

# The test key (test-only secret) and a key with the same name and another secret.
KEYNAME = "tkey."
SECRET = base64.b64encode(bytes(range(32))).decode()
WRONG_SECRET = base64.b64encode(bytes(range(100, 132))).decode()

_module_hosts = itertools.count(2)


def module_address():
    """A loopback address for a server shared by a test module. The function
    fixtures' addresses never reach the third octet 250."""
    return f"127.{_worker_number() + 10}.250.{next(_module_hosts)}"


@functools.lru_cache(maxsize=None)
def version():
    out = subprocess.run([program("trawl"), "-v"], capture_output=True, text=True)
    return out.stderr.strip().split(" ", 1)[1]


_VOLATILE = [
    (re.compile(r"id: \d+"), "id: ID"),
    (re.compile(r"expected ID \d+, got \d+"), "expected ID X, got Y"),
    (re.compile(r";; Query time: \d+ msec"), ";; Query time: T msec"),
    (re.compile(r";; WHEN: .*"), ";; WHEN: W"),
    (re.compile(r";; MSG SIZE  rcvd: \d+"), ";; MSG SIZE  rcvd: S"),
    (re.compile(r" in \d+ ms"), " in T ms"),
    (re.compile(r"Received \d+ bytes"), "Received S bytes"),
]


def norm(text):
    for pattern, repl in _VOLATILE:
        text = pattern.sub(repl, text)
    return text


@functools.lru_cache(maxsize=None)
def _can_unshare():
    try:
        return subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode == 0
    except FileNotFoundError:
        return False


def _need_port53():
    # host always asks port 53, so its servers listen there (knotd on both ports).
    if os.geteuid() != 0:
        pytest.skip("servers on port 53 need root")


class Sandbox:
    """The resolver files a tool sees while it runs."""

    SCRIPT = ('mount --bind "$1" /etc/resolv.conf && mount --bind "$2" /etc/hosts'
              ' && shift 2 && exec "$@"')

    def __init__(self, directory, resolv="nameserver 127.0.0.1\n", hosts=()):
        if not _can_unshare():
            pytest.skip("needs a mount namespace (unshare -m) to keep lookups on loopback")
        self.dir = pathlib.Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.resolv = self.dir / "resolv.conf"
        self.hosts = self.dir / "hosts"
        self.set_resolv(resolv)
        self.set_hosts(hosts)

    def set_resolv(self, text):
        self.resolv.write_text(text)

    def set_hosts(self, entries):
        lines = ["127.0.0.1 localhost"]
        for addr, names in entries:
            # With and without the final dot: tools pass either form.
            lines.append(" ".join([addr] + [n for name in names for n in (name, name + ".")]))
        self.hosts.write_text("\n".join(lines) + "\n")

    def run(self, argv, input=None, timeout=60, env=None, cwd=None):
        return run(["unshare", "-m", "sh", "-c", self.SCRIPT, "sh", self.resolv, self.hosts]
                   + [str(a) for a in argv], input=input, timeout=timeout, env=env, cwd=cwd)


def knot_config(directory, addr, port, zones, key=True):
    """zones: list of (name, file, allow_transfer)."""
    lines = [
        "server:",
        f"    listen: [{addr}@53, {addr}@{port}]",
        f"    rundir: {directory}",
        "log:",
        "  - target: stderr",
        "    any: info",
        "database:",
        f"    storage: {directory}",
    ]
    if key:
        lines += ["key:", f"  - id: {KEYNAME}", "    algorithm: hmac-sha256",
                  f"    secret: {SECRET}"]
    lines += ["acl:", "  - id: xfr", "    action: transfer", "    address: 127.0.0.0/8"]
    if key:
        lines += ["  - id: xfrkey", "    action: transfer", f"    key: {KEYNAME}"]
    lines += ["template:", "  - id: default", f"    storage: {directory}",
              "    zonefile-load: difference", "    journal-content: changes",
              "    zonefile-sync: -1", "zone:"]
    for name, file, transfer in zones:
        lines += [f"  - domain: {name}", f"    file: {file}"]
        if transfer:
            lines.append("    acl: [xfr, xfrkey]" if key else "    acl: [xfr]")
    return "\n".join(lines) + "\n"


class Knot:
    def __init__(self, directory, addr, zones, key=True):
        """zones: list of (name, zone file text or path, allow_transfer)."""
        if not os.path.exists(KNOTD):
            pytest.skip("knotd is not installed")
        _need_port53()
        self.dir = pathlib.Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.addr = addr
        self.port = free_port(addr)
        entries = []
        for name, source, transfer in zones:
            file = self.dir / ((name.rstrip(".") or "root") + ".zone")
            text = source.read_text() if isinstance(source, pathlib.Path) else source
            file.write_text(text)
            entries.append((name, file, transfer))
        self.conf = self.dir / "knot.conf"
        self.conf.write_text(knot_config(self.dir, addr, self.port, entries, key))
        self.proc = Process([KNOTD, "-c", self.conf], self.dir)
        try:
            self.proc.wait_for("server started", timeout=30)
            for name, _, _ in zones:
                self._wait_for_soa(name)
        except BaseException:
            self.proc.stop()
            raise

    def _wait_for_soa(self, zone):
        deadline = time.monotonic() + 20
        while True:
            try:
                q = dns.message.make_query(zone, "SOA")
                r = dns.query.udp(q, self.addr, port=self.port, timeout=0.5)
                if r.rcode() == dns.rcode.NOERROR and r.answer:
                    return
            except Exception:
                pass
            if time.monotonic() > deadline:
                raise AssertionError("knotd does not answer for " + zone + ":\n"
                                     + self.proc.output())
            time.sleep(0.05)

    def reload(self, zone, text):
        (self.dir / ((zone.rstrip(".") or "root") + ".zone")).write_text(text)
        # The control socket comes up a moment after the server answers.
        deadline = time.monotonic() + 10
        while True:
            r = subprocess.run(["knotc", "-c", self.conf, "zone-reload", zone],
                               capture_output=True, text=True)
            if r.returncode == 0:
                return
            assert time.monotonic() < deadline, r.stderr + self.proc.output()
            time.sleep(0.05)

    def stop(self):
        self.proc.stop()


class Scripted:
    """A scripted server on UDP and TCP. answer(query, wire, tcp) returns the reply
    wire (bytes), a list of TCP messages, raw framed TCP bytes (a bytearray), or
    None for silence. Every query's wire form is kept in `queries`."""

    def __init__(self, addr, answer, port=None, tcp=True):
        if port == 53:
            _need_port53()
        self.addr = addr
        self.port = port or free_port(addr)
        self.answer = answer
        self.queries = []
        self.connections = 0
        self.running = True
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind((addr, self.port))
        self.udp.settimeout(0.1)
        self.threads = [threading.Thread(target=self._serve_udp, daemon=True)]
        self.tcp = None
        if tcp:
            self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.tcp.bind((addr, self.port))
            self.tcp.listen(8)
            self.tcp.settimeout(0.1)
            self.threads.append(threading.Thread(target=self._serve_tcp, daemon=True))
        for t in self.threads:
            t.start()

    def _reply(self, wire, tcp):
        self.queries.append((wire, tcp))
        try:
            query = dns.message.from_wire(wire, keyring=KEYRING, ignore_trailing=True)
        except Exception:
            query = None
        return self.answer(query, wire, tcp)

    def _serve_udp(self):
        while self.running:
            try:
                wire, peer = self.udp.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            out = self._reply(wire, False)
            if out is None:
                continue
            for data in (out if isinstance(out, list) else [out]):
                self.udp.sendto(bytes(data), peer)

    def _serve_tcp(self):
        while self.running:
            try:
                conn, _ = self.tcp.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self._serve_conn, args=(conn,), daemon=True).start()

    def _serve_conn(self, conn):
        conn.settimeout(5)
        try:
            while self.running:
                head = self._read(conn, 2)
                if head is None:
                    return
                wire = self._read(conn, struct.unpack("!H", head)[0])
                if wire is None:
                    return
                out = self._reply(wire, True)
                if out is None:
                    continue
                if isinstance(out, bytearray):
                    conn.sendall(bytes(out))
                    continue
                for data in (out if isinstance(out, list) else [out]):
                    conn.sendall(struct.pack("!H", len(data)) + data)
        except OSError:
            return
        finally:
            conn.close()

    @staticmethod
    def _read(conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def close(self):
        self.running = False
        for t in self.threads:
            t.join(2)
        self.udp.close()
        if self.tcp is not None:
            self.tcp.close()


KEYRING = dns.tsigkeyring.from_text({KEYNAME: ("hmac-sha256", SECRET)})
WRONG_KEYRING = dns.tsigkeyring.from_text({KEYNAME: ("hmac-sha256", WRONG_SECRET)})


def reply_to(query, rrs=(), rcode=dns.rcode.NOERROR, flags_on=0, authoritative=True):
    """A reply to a dnspython query with answer records given as text."""
    r = dns.message.make_response(query)
    r.set_rcode(rcode)
    if authoritative:
        r.flags |= dns.flags.AA
    r.flags |= flags_on
    for text in rrs:
        r.answer.append(dns.rrset.from_text(*text.split(None, 4)))
    return r
