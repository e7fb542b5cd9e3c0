"""The tcp-clients limit holds under churn: connections that come and go while
others wait never leave tarnd serving more than the quota plus the one connection
it serves past it."""
import os
import socket
import time

import dns.message
import dns.query

from conftest import free_port, program

LOOPBACK = "127.0.0.1"
QUOTA = 4


def sockets(pid):
    n = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            n += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except OSError:
            pass
    return n


def settle(pid, want_max, seconds=3):
    # Accepts and closes happen on the server's own time: wait for it to settle.
    deadline = time.monotonic() + seconds
    n = sockets(pid)
    while n > want_max and time.monotonic() < deadline:
        time.sleep(0.05)
        n = sockets(pid)
    return n


def test_tcp_clients_is_a_limit_under_churn(start, tmp_path):
    port = free_port(LOOPBACK)
    (tmp_path / "tarnd.conf").write_text(
        "options {\n"
        f'\tdirectory "{tmp_path}";\n'
        f"\tlisten-on port {port} {{ {LOOPBACK}; }};\n"
        "\tlisten-on-v6 { none; };\n"
        '\tpid-file "tarnd.pid";\n'
        '\tsession-keyfile "session.key";\n'
        "\trecursion no;\n"
        f"\ttcp-clients {QUOTA};\n"
        "};\n")
    p = start([program("tarnd"), "-g", "-n", "1", "-c", str(tmp_path / "tarnd.conf")],
              ready="running", cwd=tmp_path)
    pid = p.proc.pid
    base = sockets(pid)

    def connect():
        s = socket.create_connection((LOOPBACK, port), timeout=3)
        time.sleep(0.05)
        return s

    holders = [connect() for _ in range(QUOTA)]  # silent: they hold the quota
    waiting = [connect() for _ in range(3 * QUOTA)]
    assert settle(pid, base + QUOTA + 1) <= base + QUOTA + 1
    for s in holders:  # each end frees a place; no end may add one beyond it
        s.close()
        time.sleep(0.2)
        assert settle(pid, base + QUOTA + 1) <= base + QUOTA + 1
    # Still answering over TCP once a place is free.
    for s in waiting:
        s.close()
    time.sleep(0.3)
    q = dns.message.make_query("version.tarn.", "TXT", "CH")
    r = dns.query.tcp(q, LOOPBACK, port=port, timeout=3)
    assert r.answer
