#!/usr/bin/env python3
"""Hostile traffic for the soak run: a UDP flooder of broken and unwelcome DNS
messages, and a TCP client that holds connections half-open.

  flood.py udp  --port P --seconds S [--pps N] [--seed N] --stats FILE
  flood.py tcp  --port P --seconds S [--conns N] [--seed N] [--kind K] --stats FILE
  flood.py sample --kind K [--seed N]     (prints packets of one UDP kind in hex)

Each writes a JSON object of counters to FILE when it ends (and every few seconds
while it runs, so a killed flooder still leaves its counts behind). Every UDP
category has its own socket, so replies can be counted per category: a reply to
a QR=1 packet would mean the server answers answers.
"""
import argparse
import errno
import json
import os
import random
import selectors
import socket
import struct
import time

ZONE_NAMES = ["example", "ns1.example", "mail.example", "www.example", "ftp.example",
              "info.example", "nothere.example"]
QTYPES = [1, 2, 5, 6, 15, 16, 28, 255, 252, 251, 48, 43, 0, 65535]


def wire_name(name):
    out = b""
    for label in name.split("."):
        if label:
            out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def header(rng, qr=0, opcode=0, qd=1, an=0, ns=0, ar=0, flags=None):
    if flags is None:
        flags = (qr << 15) | (opcode << 11) | (rng.getrandbits(1) << 8)
    return struct.pack("!HHHHHH", rng.getrandbits(16), flags, qd, an, ns, ar)


def question(rng, name=None):
    name = name or rng.choice(ZONE_NAMES)
    return wire_name(name) + struct.pack("!HH", rng.choice(QTYPES), rng.choice([1, 1, 1, 3, 255, 254]))


def valid_query(rng, opt=True):
    msg = header(rng, ar=1 if opt else 0) + question(rng)
    if opt:
        msg += b"\0" + struct.pack("!HHIH", 41, 1232, 0, 0)
    return msg


def rr(rng, name=b"\xc0\x0c", rtype=1, rdata=b"\x7f\0\0\1"):
    return name + struct.pack("!HHIH", rtype, 1, rng.getrandbits(32), len(rdata)) + rdata


# --- the categories -----------------------------------------------------------

def g_truncated_header(rng):
    return valid_query(rng)[: rng.randrange(0, 12)]


def g_bad_labels(rng):
    kind = rng.randrange(5)
    if kind == 0:    # label longer than the message
        body = bytes([rng.randrange(20, 64)]) + b"abc"
    elif kind == 1:  # reserved label types 0x40 / 0x80
        body = bytes([rng.choice([0x40, 0x41, 0x7f, 0x80, 0xbf])]) + os.urandom(rng.randrange(0, 20)) + b"\0"
    elif kind == 2:  # a name past 255 octets
        body = (b"\x3f" + b"a" * 63) * rng.randrange(4, 8) + b"\0"
    elif kind == 3:  # no terminating root label
        body = b"\x03www\x07example"
    else:            # a zero-length label in the middle, then junk
        body = b"\x03www\x00\x07example\x00" + os.urandom(rng.randrange(0, 6))
    return header(rng) + body + struct.pack("!HH", 1, 1)[: rng.randrange(0, 5)]


def g_compression_loops(rng):
    kind = rng.randrange(5)
    if kind == 0:    # a pointer to itself
        q = b"\xc0\x0c" + struct.pack("!HH", 1, 1)
    elif kind == 1:  # two pointers pointing at each other
        q = b"\xc0\x0e\xc0\x0c" + struct.pack("!HH", 1, 1)
    elif kind == 2:  # pointer forward, past the end
        q = b"\xc0" + bytes([rng.randrange(20, 256)]) + struct.pack("!HH", 1, 1)
    elif kind == 3:  # a label then a pointer back to its own start
        q = b"\x03www\xc0\x0c" + struct.pack("!HH", 1, 1)
    else:            # a long chain of pointers ending in a loop
        n = rng.randrange(10, 120)
        chain = b"".join(struct.pack("!H", 0xC000 | (12 + 2 * (i + 1))) for i in range(n))
        q = chain + struct.pack("!H", 0xC00C) + struct.pack("!HH", 1, 1)
    msg = header(rng, an=rng.randrange(0, 2)) + q
    if msg[7] == 1:  # an answer whose owner points into the loop
        msg += rr(rng, name=b"\xc0\x0c")
    return msg


def g_huge_counts(rng):
    counts = [rng.choice([1, 255, 4096, 65535]) for _ in range(4)]
    msg = header(rng, qd=counts[0], an=counts[1], ns=counts[2], ar=counts[3]) + question(rng)
    for _ in range(rng.randrange(0, 4)):
        msg += rr(rng)
    return msg


def g_random_bytes(rng):
    return os.urandom(rng.randrange(12, 1500))


def g_oversized(rng):
    size = rng.randrange(5000, 65000)
    kind = rng.randrange(3)
    if kind == 0:
        return os.urandom(size)
    if kind == 1:    # a valid query with a long tail of junk
        q = valid_query(rng)
        return q + os.urandom(size - len(q))
    # many answer records, all well-formed
    n = (size - 40) // 16
    msg = header(rng, an=min(n, 65535), ar=0) + question(rng)
    return msg + rr(rng) * n


def g_garbage_opt(rng):
    base = header(rng, ar=rng.choice([1, 1, 2])) + question(rng)
    kind = rng.randrange(7)
    if kind == 0:    # option length runs past the record
        opt = b"\0" + struct.pack("!HHIH", 41, 4096, 0, 8) + struct.pack("!HH", 10, 200) + b"\0\0\0\0"
    elif kind == 1:  # rdlength past the message
        opt = b"\0" + struct.pack("!HHIH", 41, 4096, 0, 4000) + os.urandom(10)
    elif kind == 2:  # an unknown EDNS version and random flags
        opt = b"\0" + struct.pack("!HHBBHH", 41, rng.getrandbits(16), 0, rng.randrange(1, 256),
                                  rng.getrandbits(16), 0)
    elif kind == 3:  # OPT with an owner that is not the root
        opt = wire_name("x.example") + struct.pack("!HHIH", 41, 512, 0, 0)
    elif kind == 4:  # two OPT records
        one = b"\0" + struct.pack("!HHIH", 41, 1232, 0, 0)
        opt = one + one
        base = base[:10] + struct.pack("!H", 2) + base[12:]
    elif kind == 5:  # random options, including cookies and padding of odd sizes
        opts = b""
        for _ in range(rng.randrange(1, 6)):
            code = rng.choice([3, 8, 10, 11, 12, 15, rng.getrandbits(16)])
            data = os.urandom(rng.randrange(0, 48))
            opts += struct.pack("!HH", code, len(data)) + data
        opt = b"\0" + struct.pack("!HHIH", 41, rng.choice([0, 1, 511, 65535]), 0, len(opts)) + opts
    else:            # a truncated OPT record
        opt = (b"\0" + struct.pack("!HHIH", 41, 1232, 0, 0))[: rng.randrange(1, 11)]
    return base + opt


def g_responses(rng):
    msg = header(rng, qr=1, an=1, flags=0x8400 | rng.choice([0, 1, 2, 3, 5])) + question(rng, "www.example")
    msg += rr(rng)
    if rng.random() < 0.3:
        msg = msg[:4] + struct.pack("!H", 0) + msg[6:8] + msg[8:12] + msg[12 + len(question(rng, "www.example")):]
    return msg


def g_mutated(rng):
    msg = bytearray(valid_query(rng, opt=rng.random() < 0.7))
    for _ in range(rng.randrange(1, 6)):
        i = rng.randrange(len(msg))
        op = rng.randrange(3)
        if op == 0:
            msg[i] ^= 1 << rng.randrange(8)
        elif op == 1:
            msg[i] = rng.choice([0, 0xff, 0xc0, 0x3f, 0x40, rng.getrandbits(8)])
        else:
            del msg[i:]
            if not msg:
                break
    return bytes(msg)


def g_odd_opcodes(rng):
    # NOTIFY, UPDATE, IQUERY and unassigned opcodes; AXFR/IXFR asked over UDP.
    opcode = rng.choice([1, 2, 3, 4, 5, 6, 15])
    msg = header(rng, opcode=opcode, an=rng.randrange(0, 2)) + question(rng, "example")
    if msg[7]:
        msg += rr(rng, rtype=rng.choice([1, 6, 255, 251]), rdata=os.urandom(rng.randrange(0, 30)))
    return msg


UDP_KINDS = {
    "truncated-header": g_truncated_header,
    "bad-labels": g_bad_labels,
    "compression-loops": g_compression_loops,
    "huge-counts": g_huge_counts,
    "random-bytes": g_random_bytes,
    "oversized": g_oversized,
    "garbage-opt": g_garbage_opt,
    "qr-set": g_responses,
    "mutated": g_mutated,
    "odd-opcodes": g_odd_opcodes,
}


def write_stats(path, stats):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(stats, f)
    os.replace(tmp, path)


def run_udp(args):
    rng = random.Random(args.seed)
    addr = ("127.0.0.1", args.port)
    kinds = list(UDP_KINDS)
    socks = {}
    for k in kinds:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
        s.setblocking(False)
        s.connect(addr)
        socks[k] = s
    # Packets come from a pool that is partly renewed as it goes: fresh
    # packets keep the variety, the reused ones keep the rate up.
    pool = {k: [UDP_KINDS[k](rng) for _ in range(256)] for k in kinds}
    stats = {"sent": {k: 0 for k in kinds}, "replies": {k: 0 for k in kinds},
             "send-errors": 0, "bytes": 0}
    end = time.monotonic() + args.seconds
    next_report = time.monotonic() + 5
    interval = 1.0 / args.pps if args.pps > 0 else 0.0
    next_send = time.monotonic()
    n = 0
    while True:
        k = kinds[n % len(kinds)]
        n += 1
        p = pool[k]
        if rng.random() < 0.125:
            p[rng.randrange(len(p))] = UDP_KINDS[k](rng)
        pkt = p[rng.randrange(len(p))]
        try:
            socks[k].send(pkt)
            stats["sent"][k] += 1
            stats["bytes"] += len(pkt)
        except OSError as e:
            if e.errno not in (errno.EAGAIN, errno.ENOBUFS, errno.ECONNREFUSED, errno.EMSGSIZE):
                raise
            stats["send-errors"] += 1
        if n % 64 == 0:
            for kk, s in socks.items():
                while True:
                    try:
                        s.recv(65535)
                        stats["replies"][kk] += 1
                    except (BlockingIOError, ConnectionRefusedError):
                        break
            now = time.monotonic()
            if now >= end:
                break
            if now >= next_report:
                write_stats(args.stats, stats)
                next_report = now + 5
        if interval:
            next_send += interval
            delay = next_send - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            elif delay < -1:
                next_send = time.monotonic()
    write_stats(args.stats, stats)


# --- half-open TCP ------------------------------------------------------------

TCP_KINDS = ["silent", "length-only", "partial-length", "partial-message", "query-no-read",
             "huge-length", "zero-length", "connect-close", "reset"]


def run_tcp(args):
    rng = random.Random(args.seed)
    addr = ("127.0.0.1", args.port)
    kinds = [args.kind] if args.kind else TCP_KINDS
    sel = selectors.DefaultSelector()
    conns = {}  # socket -> dict(kind, state, deadline)
    stats = {"attempts": {k: 0 for k in TCP_KINDS}, "connected": 0, "connect-timeouts": 0,
             "connect-errors": 0, "closed-by-server": 0, "closed-by-us": 0, "max-open": 0,
             "replies-bytes": 0}
    end = time.monotonic() + args.seconds
    next_report = time.monotonic() + 5

    def close(s, by_server):
        info = conns.pop(s)
        try:
            sel.unregister(s)
        except (KeyError, ValueError):
            pass
        if info["kind"] == "reset" and not by_server:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
        stats["closed-by-server" if by_server else "closed-by-us"] += 1

    def opened(s, info):
        stats["connected"] += 1
        kind = info["kind"]
        q = valid_query(rng)
        payload = {
            "silent": b"",
            "length-only": struct.pack("!H", len(q)),
            "partial-length": b"\0",
            "partial-message": struct.pack("!H", len(q)) + q[: rng.randrange(0, len(q))],
            "query-no-read": (struct.pack("!H", len(q)) + q) * rng.randrange(1, 50),
            "huge-length": b"\xff\xff" + os.urandom(rng.randrange(0, 2000)),
            "zero-length": b"\0\0" * rng.randrange(1, 4),
            "connect-close": b"",
            "reset": b"",
        }[kind]
        if payload:
            try:
                s.send(payload)
            except OSError:
                pass
        if kind == "connect-close":
            info["deadline"] = 0
        else:
            # Some are held past the server's idle limit, most not.
            info["deadline"] = time.monotonic() + rng.choice([1, 5, 10, 20, 45, 90])
        info["state"] = "open"
        sel.modify(s, selectors.EVENT_READ)

    while True:
        now = time.monotonic()
        if now >= end:
            break
        # Keep the pool at its target size; a few at a time so the rate of new
        # connections stays steady.
        for _ in range(min(16, args.conns - len(conns))):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            kind = rng.choice(kinds)
            stats["attempts"][kind] += 1
            err = s.connect_ex(addr)
            if err not in (0, errno.EINPROGRESS):
                stats["connect-errors"] += 1
                s.close()
                continue
            info = {"kind": kind, "state": "connecting", "deadline": now + 5}
            conns[s] = info
            sel.register(s, selectors.EVENT_WRITE)
        stats["max-open"] = max(stats["max-open"], len(conns))
        for key, ev in sel.select(timeout=0.05):
            s = key.fileobj
            info = conns.get(s)
            if info is None:
                continue
            if info["state"] == "connecting":
                err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if err:
                    stats["connect-errors"] += 1
                    conns.pop(s)
                    sel.unregister(s)
                    s.close()
                else:
                    opened(s, info)
            elif ev & selectors.EVENT_READ:
                if info["kind"] == "query-no-read":
                    continue  # the point is not to read
                try:
                    data = s.recv(65535)
                except OSError:
                    data = b""
                if data:
                    stats["replies-bytes"] += len(data)
                else:
                    close(s, True)
        now = time.monotonic()
        for s, info in list(conns.items()):
            if now >= info["deadline"]:
                if info["state"] == "connecting":
                    stats["connect-timeouts"] += 1
                    conns.pop(s)
                    sel.unregister(s)
                    s.close()
                else:
                    close(s, False)
        if now >= next_report:
            write_stats(args.stats, stats)
            next_report = now + 5
    for s in list(conns):
        close(s, False)
    write_stats(args.stats, stats)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["udp", "tcp", "sample"])
    ap.add_argument("--port", type=int, default=5300)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--pps", type=float, default=0)
    ap.add_argument("--conns", type=int, default=300)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--stats", default="/dev/null")
    ap.add_argument("--kind")
    args = ap.parse_args()
    if args.mode == "udp":
        run_udp(args)
    elif args.mode == "tcp":
        run_tcp(args)
    else:  # print a few packets of one kind in hex, to build a reproducer
        if args.kind not in UDP_KINDS:
            ap.error("sample needs --kind, one of: " + ", ".join(UDP_KINDS))
        rng = random.Random(args.seed)
        for _ in range(5):
            print(UDP_KINDS[args.kind](rng).hex())


if __name__ == "__main__":
    main()
