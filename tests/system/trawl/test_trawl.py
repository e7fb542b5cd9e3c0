"""trawl as a user runs it, against knotd (an independent server) serving the
fixture zone, and against scripted dnspython servers for the faults.

Output is compared byte for byte after masking the fields that change from run
to run (ids, times, sizes); the greeting's version comes from `trawl -v`.
"""
import base64
import os
import pathlib
import socket
import struct
import subprocess
import time

import dns.flags
import dns.message
import dns.rcode
import dns.rdatatype
import dns.tsig
import pytest

from conftest import program
from trawlpeers import (DATA, KEYNAME, KEYRING, SECRET, WRONG_KEYRING, WRONG_SECRET, Knot,
                        Sandbox, Scripted, module_address, norm, reply_to, version)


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


def trawl(box, *args, **kw):
    return box.run([program("trawl"), *args], **kw)


def at(knot):
    return [f"@{knot.addr}", "-p", str(knot.port)]


def greeting(words, servers=1, short=False, first=True):
    text = ("\n" if first else "") + f"; <<>> Trawl {version()} <<>> {words}\n"
    if first:
        if servers:
            text += f"; ({servers} server{'' if servers == 1 else 's'} found)\n"
        text += ";; global options:%s +cmd\n" % (" +short" if short else "")
    return text


def stats(addr, port, xfr=None):
    size = xfr if xfr is not None else ";; MSG SIZE  rcvd: S\n"
    return (";; Query time: T msec\n"
            f";; SERVER: {addr}#{port}({addr})\n"
            ";; WHEN: W\n" + size + "\n")


HEADER = (";; Got answer:\n"
          ";; ->>HEADER<<- opcode: QUERY, status: {status}, id: ID\n"
          ";; flags: {flags}; QUERY: 1, ANSWER: {an}, AUTHORITY: {au}, ADDITIONAL: {ad}\n")
NORA = ";; WARNING: recursion requested but not available\n"
OPT = ";; OPT PSEUDOSECTION:\n; EDNS: version: 0, flags:; udp: 1232\n"
WWW_A = "www.example.\t\t3600\tIN\tA\t192.0.2.10\n"

# (arguments after the server, expected output with {addr} and {port}, exit status)
OUTPUT_CASES = {
    "default": (
        ["www.example"],
        "GREETING" + HEADER.format(status="NOERROR", flags="qr aa rd", an=1, au=0, ad=1) + NORA
        + "\n" + OPT + ";; QUESTION SECTION:\n;www.example.\t\t\tIN\tA\n\n"
        ";; ANSWER SECTION:\n" + WWW_A + "\n" + "STATS", 0),
    "short": (["www.example", "+short"], "192.0.2.10\n", 0),
    "short_two_records": (["example", "ns", "+short"], "ns1.example.\nns2.example.\n", 0),
    "short_identify": (["+short", "+identify", "www.example"],
                       "192.0.2.10 from server {addr} in T ms.\n", 0),
    "noall_answer_keeps_greeting": (
        ["example", "mx", "+noall", "+answer"],
        "GREETING" + "example.\t\t3600\tIN\tMX\t10 mail.example.\n", 0),
    "nocmd": (["+nocmd", "+noall", "+answer", "www.example"], WWW_A, 0),
    "stats_only": (["+nocmd", "+noall", "+stats", "www.example"], "STATS", 0),
    "identify_without_stats": (
        ["+nocmd", "+noall", "+answer", "+identify", "www.example"],
        WWW_A + ";; Received S bytes from {addr}#{port}({addr}) in T ms\n\n", 0),
    "multiline_columns": (["+nocmd", "+noall", "+answer", "+multiline", "www.example"],
                          "www.example.\t\t3600 IN A 192.0.2.10\n", 0),
    "no_ttl_no_class": (["+nocmd", "+noall", "+answer", "+nottlid", "+nocl", "www.example"],
                        "www.example.\t\tA\t192.0.2.10\n", 0),
    "no_ttl": (["+nocmd", "+noall", "+answer", "+nottlid", "www.example"],
               "www.example.\t\tIN\tA\t192.0.2.10\n", 0),
    "split_rounds_to_four": (
        ["+nocmd", "+noall", "+answer", "+split=5", "dhcid.example", "dhcid"],
        "dhcid.example.\t\t3600\tIN\tDHCID\tAAIBY2/A uCccgoJb saxcQc9T UapptP69 lOjxfNuV "
        "AA2kjEA=\n", 0),
    "nxdomain": (
        ["+nocmd", "nope.example"],
        HEADER.format(status="NXDOMAIN", flags="qr aa rd", an=0, au=1, ad=1) + NORA + "\n" + OPT
        + ";; QUESTION SECTION:\n;nope.example.\t\t\tIN\tA\n\n"
        ";; AUTHORITY SECTION:\nexample.\t\t300\tIN\tSOA\tns1.example. hostmaster.example. "
        "2024010101 7200 3600 1209600 300\n\n" + "STATS", 0),
    "noedns_norecurse": (
        ["+nocmd", "+nostats", "+noedns", "+norecurse", "www.example"],
        HEADER.format(status="NOERROR", flags="qr aa", an=1, au=0, ad=0) + "\n"
        + ";; QUESTION SECTION:\n;www.example.\t\t\tIN\tA\n\n;; ANSWER SECTION:\n" + WWW_A + "\n",
        0),
    "qr_shows_the_query": (
        ["+nocmd", "+nostats", "+noquestion", "+noadditional", "+qr", "www.example"],
        ";; Sending:\n;; ->>HEADER<<- opcode: QUERY, status: NOERROR, id: ID\n"
        ";; flags: rd ad; QUERY: 1, ANSWER: 0, AUTHORITY: 0, ADDITIONAL: 1\n\n"
        ";; OPT PSEUDOSECTION:\n; EDNS: version: 0, flags:; udp: 4096\n"
        + HEADER.format(status="NOERROR", flags="qr aa rd", an=1, au=0, ad=1) + NORA + "\n" + OPT
        + ";; ANSWER SECTION:\n" + WWW_A + "\n", 0),
    "reverse": (["+nocmd", "+noall", "+answer", "-x", "192.0.2.10"],
                "10.2.0.192.in-addr.arpa. 3600\tIN\tPTR\twww.example.\n", 0),
    "tcp": (["+nocmd", "+noall", "+answer", "+stats", "+tcp", "www.example"], WWW_A + "STATS", 0),
    "options_after_a_name_are_its_own": (
        ["+nocmd", "+noall", "+answer", "www.example", "mail.example", "+noanswer"], WWW_A, 0),
    "type_after_t_is_a_name": (["+nocmd", "+short", "-t", "a", "mx"], "", 0),
    "percent_ends_the_line": (["+short", "www.example", "%", "mail.example"], "192.0.2.10\n", 0),
}


@pytest.mark.parametrize("case", sorted(OUTPUT_CASES))
def test_output(knot, box, case):
    args, expected, status = OUTPUT_CASES[case]
    words = " ".join(at(knot) + args)
    expected = (expected.replace("GREETING", greeting(words))
                .replace("STATS", stats(knot.addr, knot.port)))
    expected = expected.format(addr=knot.addr, port=knot.port)
    r = trawl(box, *at(knot), *args)
    assert norm(r.stdout) == expected, r.stderr
    assert r.returncode == status


def test_no_name_asks_for_the_root_servers(box):
    # A scripted server that answers the root NS question, to see what was asked.
    def answer(q, wire, tcp):
        return reply_to(q, [". 518400 IN NS a.root.test."]).to_wire()

    s = Scripted(module_address(), answer)
    try:
        r = trawl(box, f"@{s.addr}", "-p", s.port, "+short")
        assert r.stdout == "a.root.test.\n"
        q = dns.message.from_wire(s.queries[0][0])
        assert q.question[0].to_text() == ". IN NS"
    finally:
        s.close()


def test_greetings_of_a_batch(knot, box, tmp_path):
    # Only the first greeting of a run begins with an empty line and carries the
    # server count and global options; blank and comment lines are no lookups.
    batch = tmp_path / "batch"
    quiet = "+nocomments +noquestion +noadditional +nostats"
    batch.write_text(f"# the names\n\nwww.example {quiet}\n; more\n"
                     f"mail.example {quiet}\n\n")
    r = trawl(box, *at(knot), "-f", batch)
    words = " ".join(at(knot) + ["-f", str(batch)])
    assert norm(r.stdout) == (
        greeting(words).replace(words, "www.example " + quiet)
        + WWW_A
        + greeting("mail.example " + quiet, first=False)
        + "mail.example.\t\t3600\tIN\tA\t192.0.2.25\n")
    assert r.returncode == 0


def test_batch_from_stdin_and_trawlrc(knot, box, tmp_path):
    # ~/.trawlrc supplies defaults; +vc there has no effect (the server below
    # would only answer over UDP); each batch line runs after the one before.
    home = tmp_path / "home"
    home.mkdir()
    (home / ".trawlrc").write_text("+short +vc\n+nocmd\n")
    env = dict(os.environ, HOME=str(home))
    r = trawl(box, *at(knot), "-f", "-", input="www.example\nmail.example\nexample mx\n", env=env)
    assert r.stdout == "192.0.2.10\n192.0.2.25\n10 mail.example.\n"
    assert r.returncode == 0


def test_batch_complaints_keep_their_place(knot, box, tmp_path):
    # A line's answer may wait in the output buffer while the next line is read;
    # a complaint about that next line still comes after it in a shared stream,
    # and a fatal one after every answer before it.
    batch = tmp_path / "batch"
    batch.write_text("www.example\nwww.example -t BOGUS\nmail.example\n"
                     "example mx +bogus\nexample ns\n")
    r = box.run(["sh", "-c", 'exec "$0" "$@" 2>&1', program("trawl"), *at(knot), "+short",
                 "-f", batch])
    assert r.stdout.startswith("192.0.2.10\n;; Warning, ignoring invalid type BOGUS\n"
                               "192.0.2.10\n192.0.2.25\nInvalid option: +bogus\nUsage:")
    assert "ns1.example." not in r.stdout
    assert r.returncode == 1


def test_trawlrc_word_limit(knot, box, tmp_path):
    # Only the first 61 words of a start-up line count: the 62nd would switch
    # the answer off.
    home = tmp_path / "home"
    home.mkdir()
    (home / ".trawlrc").write_text(" ".join(["+short"] * 61 + ["+noanswer"]) + "\n")
    r = trawl(box, *at(knot), "www.example", env=dict(os.environ, HOME=str(home)))
    assert r.stdout == "192.0.2.10\n"


# --- Zone transfers --------------------------------------------------------------------

ZONE_RECORDS = [
    "example.\t\t3600\tIN\tSOA\tns1.example. hostmaster.example. 2024010101 7200 3600 1209600 300",
    "example.\t\t3600\tIN\tNS\tns1.example.",
    "example.\t\t3600\tIN\tNS\tns2.example.",
    "example.\t\t3600\tIN\tMX\t10 mail.example.",
    "example.\t\t3600\tIN\tTXT\t\"v=spf1 -all\"",
    "alias.example.\t\t3600\tIN\tCNAME\twww.example.",
    "dhcid.example.\t\t3600\tIN\tDHCID\tAAIBY2/AuCccgoJbsaxcQc9TUapptP69 lOjxfNuVAA2kjEA=",
    "mail.example.\t\t3600\tIN\tA\t192.0.2.25",
    "ns1.example.\t\t3600\tIN\tA\t192.0.2.1",
    "ns2.example.\t\t3600\tIN\tA\t192.0.2.2",
    "www.example.\t\t3600\tIN\tA\t192.0.2.10",
    "www.example.\t\t3600\tIN\tAAAA\t2001:db8::10",
]


def xfr_stats(knot, records, messages=1):
    return stats(knot.addr, knot.port,
                 xfr=f";; XFR size: {records} records (messages {messages}, bytes B)\n")


def norm_xfr(text):
    import re
    return re.sub(r"bytes \d+\)", "bytes B)", norm(text))


@pytest.mark.parametrize("args,records,shown", [
    (["example", "axfr"], 13, ZONE_RECORDS + [ZONE_RECORDS[0]]),
    (["example", "axfr", "+onesoa"], 13, ZONE_RECORDS),
    (["example", "ixfr=2024010101"], 1, ZONE_RECORDS[:1]),
    (["-t", "ixfr=2024010101", "example"], 1, ZONE_RECORDS[:1]),
])
def test_transfer(knot, box, args, records, shown):
    r = trawl(box, *at(knot), *args)
    words = " ".join(at(knot) + args)
    assert norm_xfr(r.stdout) == (greeting(words) + "".join(line + "\n" for line in shown)
                                  + xfr_stats(knot, records))
    assert r.returncode == 0


def test_incremental_transfer(tmp_path_factory, box):
    # A zone that changed once: the IXFR from the old serial is the difference.
    zone = (DATA / "example.zone").read_text()
    k = Knot(tmp_path_factory.mktemp("ixfr"), module_address(), [("example.", zone, True)],
             key=False)
    try:
        k.reload("example.", zone.replace("2024010101", "2024010102")
                 .replace("192.0.2.25", "192.0.2.26"))
        deadline = time.monotonic() + 10
        while True:
            q = dns.message.make_query("example.", "SOA")
            if dns.query.udp(q, k.addr, port=k.port, timeout=1).answer[0][0].serial == 2024010102:
                break
            assert time.monotonic() < deadline
            time.sleep(0.05)
        r = trawl(box, f"@{k.addr}", "-p", k.port, "+nocmd", "+nostats", "example",
                  "ixfr=2024010101")
        new = ZONE_RECORDS[0].replace("2024010101", "2024010102")
        assert r.stdout == "".join(line + "\n" for line in [
            new, ZONE_RECORDS[0], "mail.example.\t\t3600\tIN\tA\t192.0.2.25",
            new, "mail.example.\t\t3600\tIN\tA\t192.0.2.26", new])
        assert r.returncode == 0
    finally:
        k.stop()


def test_refused_transfer_is_a_failure(knot, box):
    r = trawl(box, *at(knot), "+nocmd", "2.0.192.in-addr.arpa", "axfr")
    assert r.stdout == "; Transfer failed.\n"
    assert r.returncode == 1


# --- TSIG ------------------------------------------------------------------------------

def keyfile_statement(tmp_path, secret=SECRET, algorithm="hmac-sha256"):
    f = tmp_path / "tsig.key"
    f.write_text(f'key "{KEYNAME}" {{\n\talgorithm {algorithm};\n\tsecret "{secret}";\n}};\n')
    return f


def keyfile_pair(tmp_path):
    """K<name>+163+<tag>.key/.private for the test key."""
    secret = base64.b64decode(SECRET)
    rdata = struct.pack("!HBB", 512, 3, 163) + secret
    acc = 0
    for i, b in enumerate(rdata):
        acc += b if i & 1 else b << 8
    tag = (acc + (acc >> 16)) & 0xFFFF
    base = str(tmp_path / f"K{KEYNAME}+163+{tag:05d}")
    pathlib.Path(base + ".key").write_text(f"{KEYNAME} IN KEY 512 3 163 {SECRET}\n")
    pathlib.Path(base + ".private").write_text(
        f"Private-key-format: v1.3\nAlgorithm: 163 (HMAC_SHA256)\nKey: {SECRET}\nBits: 0\n")
    return base + ".private"


@pytest.mark.parametrize("how", ["y", "y3", "k_statement", "k_pair"])
def test_tsig_good_key(knot, box, tmp_path, how):
    if how == "y":
        key = ["-y", f"hmac-sha256:{KEYNAME}:{SECRET}"]
    elif how == "y3":
        key = [f"-yhmac-sha256:{KEYNAME}:{SECRET}"]
    elif how == "k_statement":
        key = ["-k", keyfile_statement(tmp_path)]
    else:
        key = ["-k", keyfile_pair(tmp_path)]
    r = trawl(box, *at(knot), *key, "www.example", "+noall", "+answer", "+additional", "+stats")
    assert r.returncode == 0, r.stdout + r.stderr
    assert WWW_A in r.stdout
    assert "TSIG\thmac-sha256. " in r.stdout
    assert "Couldn't verify" not in r.stdout and "WARNING" not in r.stdout
    # The secret never reaches the output.
    assert SECRET not in r.stdout + r.stderr
    if how.startswith("y"):
        assert f"hmac-sha256:{KEYNAME}:<secret>" in r.stdout


@pytest.mark.parametrize("args,message", [
    (["www.example"], ";; Couldn't verify signature: tsig indicates error\n"),
    (["example", "axfr"], "; Transfer failed.\n"),
])
def test_tsig_wrong_key_is_reported_and_fails(knot, box, args, message):
    r = trawl(box, *at(knot), "-y", f"hmac-sha256:{KEYNAME}:{WRONG_SECRET}", "+short", *args)
    assert message in r.stdout
    assert r.returncode == 1


@pytest.mark.parametrize("kind", ["unsigned", "other_key"])
def test_tsig_reply_that_does_not_verify(box, kind):
    def answer(q, wire, tcp):
        r = reply_to(q, ["www.example. 60 IN A 192.0.2.99"])
        r.keyring = None  # the reply to a signed query would be signed
        r.tsig = None
        if kind == "other_key":
            r.use_tsig(WRONG_KEYRING, keyname=KEYNAME, algorithm="hmac-sha256")
        return r.to_wire()

    s = Scripted(module_address(), answer)
    try:
        r = trawl(box, f"@{s.addr}", "-p", s.port, "-y", f"hmac-sha256:{KEYNAME}:{SECRET}",
                  "www.example", "+short")
        assert r.stdout.startswith(";; Couldn't verify signature: ")
        assert r.stdout.endswith("192.0.2.99\n")
        assert r.returncode == 1
    finally:
        s.close()


@pytest.mark.parametrize("key,stderr", [
    (["-y", f"hmac-nosuch:{KEYNAME}:{SECRET}"], ";; Warning, ignoring invalid TSIG algorithm"),
    (["-y", f"{KEYNAME}:not*base64"], ""),
    (["-k", "/nonexistent/key"], "Couldn't read key from /nonexistent/key: file not found"),
])
def test_unusable_key_is_fatal(knot, box, key, stderr):
    # A key was asked for: the queries must not go out unsigned.
    r = trawl(box, *at(knot), *key, "www.example", "+short")
    assert stderr in r.stderr
    assert "192.0.2.10" not in r.stdout
    assert r.returncode == 10


# --- Transport ---------------------------------------------------------------------------

def silent(q, wire, tcp):
    return None


def test_silent_server_times_out(box):
    s = Scripted(module_address(), silent)
    try:
        r = trawl(box, f"@{s.addr}", "-p", s.port, "+tries=2", "+timeout=1", "www.example")
        words = f"@{s.addr} -p {s.port} +tries=2 +timeout=1 www.example"
        assert r.stdout == greeting(words) + ";; connection timed out; no servers could be reached\n"
        assert r.returncode == 9
        assert len(s.queries) == 2
    finally:
        s.close()


def test_next_server_after_silence(box):
    def answer(q, wire, tcp):
        return reply_to(q, ["www.example. 60 IN A 192.0.2.77"]).to_wire()

    quiet = Scripted(module_address(), silent)
    good = Scripted(module_address(), answer, port=quiet.port)
    try:
        r = trawl(box, f"@{quiet.addr}", f"@{good.addr}", "-p", quiet.port, "+nocmd", "+noall",
                  "+answer", "+stats", "www.example")
        assert norm(r.stdout) == ("www.example.\t\t60\tIN\tA\t192.0.2.77\n"
                                  + stats(good.addr, good.port))
        assert r.returncode == 0
    finally:
        quiet.close()
        good.close()


def test_servfail_moves_to_the_next_server(box):
    def fail(q, wire, tcp):
        return reply_to(q, rcode=dns.rcode.SERVFAIL).to_wire()

    def answer(q, wire, tcp):
        return reply_to(q, ["www.example. 60 IN A 192.0.2.78"]).to_wire()

    bad = Scripted(module_address(), fail)
    good = Scripted(module_address(), answer, port=bad.port)
    try:
        r = trawl(box, f"@{bad.addr}", f"@{good.addr}", "-p", bad.port, "+nocmd", "+nofail",
                  "+noquestion", "+nostats", "+noedns", "www.example")
        assert r.stdout.startswith(f";; Got SERVFAIL reply from {bad.addr}, trying next server\n")
        assert "192.0.2.78" in r.stdout
        # With +fail (the default) the SERVFAIL is the answer.
        r = trawl(box, f"@{bad.addr}", f"@{good.addr}", "-p", bad.port, "+short", "www.example")
        assert r.stdout == ""
        assert r.returncode == 0
    finally:
        bad.close()
        good.close()


def test_truncation_retries_over_tcp(box):
    def answer(q, wire, tcp):
        if tcp:
            return reply_to(q, ["www.example. 60 IN A 192.0.2.79"]).to_wire()
        return reply_to(q, flags_on=dns.flags.TC).to_wire()

    s = Scripted(module_address(), answer)
    try:
        r = trawl(box, f"@{s.addr}", "-p", s.port, "+nocmd", "+noall", "+answer", "www.example")
        assert r.stdout == (";; Truncated, retrying in TCP mode.\n"
                            "www.example.\t\t60\tIN\tA\t192.0.2.79\n")
        assert [tcp for _, tcp in s.queries] == [False, True]
        # +ignore shows the truncated reply as it is.
        r = trawl(box, f"@{s.addr}", "-p", s.port, "+nocmd", "+nostats", "+noquestion",
                  "+noedns", "+ignore", "www.example")
        assert norm(r.stdout) == HEADER.format(status="NOERROR", flags="qr aa tc rd", an=0, au=0,
                                               ad=0) + NORA + "\n"
    finally:
        s.close()


def test_udp_mismatches_keep_waiting(box):
    # A reply with the wrong id and one from the wrong source do not end the
    # lookup; the right reply after them is used.
    def answer(q, wire, tcp):
        wrong = reply_to(q, ["www.example. 60 IN A 192.0.2.1"])
        wrong.id = (q.id + 1) & 0xFFFF
        return [wrong.to_wire(), reply_to(q, ["www.example. 60 IN A 192.0.2.80"]).to_wire()]

    s = Scripted(module_address(), answer)
    try:
        r = trawl(box, f"@{s.addr}", "-p", s.port, "+short", "www.example")
        assert norm(r.stdout) == (";; Warning: ID mismatch: expected ID X, got Y\n"
                                  "192.0.2.80\n")
        assert r.returncode == 0
    finally:
        s.close()


@pytest.mark.parametrize("extra,line", [
    (b"\x00", ";; WARNING: Message has 1 extra byte at end\n"),
    (b"\x00\x00", ";; WARNING: Message has 2 extra bytes at end\n"),
])
def test_extra_bytes(box, extra, line):
    def answer(q, wire, tcp):
        return reply_to(q, ["www.example. 60 IN A 192.0.2.81"]).to_wire() + extra

    s = Scripted(module_address(), answer)
    try:
        r = trawl(box, f"@{s.addr}", "-p", s.port, "+nocmd", "+noall", "+comments", "+answer",
                  "www.example")
        assert line in r.stdout
        assert "192.0.2.81" in r.stdout
    finally:
        s.close()


def test_bad_packet_is_dumped(box):
    def answer(q, wire, tcp):
        r = bytearray(reply_to(q).to_wire()[:12])
        r[7] = 1  # one answer record that is not there
        return bytes(r) + b"\x07"

    s = Scripted(module_address(), answer)
    try:
        r = trawl(box, f"@{s.addr}", "-p", s.port, "+nocmd", "+nobesteffort", "www.example")
        lines = r.stdout.splitlines()
        assert lines[0].startswith(";; Got bad packet: ")
        assert lines[1] == "13 bytes"
        # A partial line: the bytes, padding for the missing ones, the characters.
        data = bytes.fromhex(lines[2][:39].replace(" ", ""))
        assert lines[2] == ("".join("%02x " % b for b in data) + "   " * 3 + " " * 9
                            + "".join(chr(b) if 0x21 <= b <= 0x7d else "." for b in data))
        assert len(lines) == 3
    finally:
        s.close()


def test_zero_length_tcp_reply_is_an_error(box):
    s = Scripted(module_address(), lambda q, wire, tcp: bytearray(b"\x00\x00"))
    try:
        r = trawl(box, f"@{s.addr}", "-p", s.port, "+nocmd", "+tcp", "+tries=1", "www.example")
        assert r.stdout.startswith(f";; communications error to {s.addr}#{s.port}: ")
    finally:
        s.close()


def test_keepopen_uses_one_connection(box):
    def answer(q, wire, tcp):
        return reply_to(q, [q.question[0].name.to_text() + " 60 IN A 192.0.2.84"]).to_wire()

    s = Scripted(module_address(), answer)
    try:
        r = trawl(box, f"@{s.addr}", "-p", s.port, "+short", "+tcp", "+keepopen", "www.example",
                  "mail.example")
        assert r.stdout == "192.0.2.84\n192.0.2.84\n"
        assert s.connections == 1 and len(s.queries) == 2
    finally:
        s.close()


@pytest.mark.parametrize("locale,shown", [
    ("C.UTF-8", "bücher.example."),
    ("C", "xn--bcher-kva.example."),
])
def test_international_names(box, locale, shown):
    # The name goes out in its ASCII form and comes back in the local encoding
    # where the locale can show it.
    def answer(q, wire, tcp):
        return reply_to(q, [q.question[0].name.to_text() + " 60 IN A 192.0.2.85"]).to_wire()

    s = Scripted(module_address(), answer)
    try:
        env = dict(os.environ, LC_ALL=locale)
        r = trawl(box, f"@{s.addr}", "-p", s.port, "+nocmd", "+noall", "+answer", "bücher.example",
                  env=env)
        assert dns.message.from_wire(s.queries[0][0]).question[0].name.to_text() == \
            "xn--bcher-kva.example."
        assert r.stdout == shown + "\t" * (3 - len(shown.encode()) // 8) + "60\tIN\tA\t192.0.2.85\n"
    finally:
        s.close()


def test_connection_refused(box):
    addr = module_address()
    r = trawl(box, f"@{addr}", "-p", "9", "+nocmd", "+tcp", "+tries=1", "www.example")
    assert r.stdout.startswith(
        f";; Connection to {addr}#9({addr}) for www.example failed: connection refused.\n")
    assert r.returncode == 9


def test_transfer_id_change_after_first_soa_warns_once(box):
    soa = "example. 60 IN SOA ns1.example. hostmaster.example. 7 1 1 1 1"

    def answer(q, wire, tcp):
        first = reply_to(q, [soa])
        second = reply_to(q, ["www.example. 60 IN A 192.0.2.82"])
        second.id = (q.id + 7) & 0xFFFF
        third = reply_to(q, [soa])
        third.id = second.id
        return [first.to_wire(), second.to_wire(), third.to_wire()]

    s = Scripted(module_address(), answer)
    try:
        r = trawl(box, f"@{s.addr}", "-p", s.port, "+nocmd", "+nostats", "example", "axfr")
        assert norm(r.stdout).count(";; WARNING: ID mismatch: expected ID X, got Y\n") == 1
        assert "192.0.2.82" in r.stdout
        assert r.returncode == 0
    finally:
        s.close()


# --- Follow-ups --------------------------------------------------------------------------

def test_search_list(knot, box):
    box.set_resolv(f"search nosuch.example example\nnameserver {knot.addr}\n")
    r = trawl(box, "-p", knot.port, "+nocmd", "+noall", "+answer", "+search", "www")
    assert r.stdout == WWW_A
    # +showsearch also shows the negative answer on the way.
    r = trawl(box, "-p", knot.port, "+nocmd", "+noall", "+answer", "+comments", "+showsearch",
              "www")
    assert r.stdout.count("status: NXDOMAIN") == 1
    assert r.stdout.endswith(";; ANSWER SECTION:\n" + WWW_A + "\n")
    # A name ending in a dot is never searched.
    r = trawl(box, "-p", knot.port, "+short", "+search", "www.")
    assert r.stdout == ""


def test_resolv_conf_lines_of_linux_systems(knot, box):
    box.set_resolv("# written by a network manager\nsearch .\noptions edns0 trust-ad\n"
                   f"nameserver {knot.addr}\nnameserver 127.0.0.1\nnameserver 127.0.0.2\n"
                   "nameserver 127.0.0.3\n")
    r = trawl(box, "-p", knot.port, "+short", "www.example")
    assert r.stdout == "192.0.2.10\n"


def test_empty_resolv_conf_asks_this_machine(box):
    def answer(q, wire, tcp):
        return reply_to(q, ["www.example. 60 IN A 192.0.2.83"]).to_wire()

    box.set_resolv("")
    try:
        s = Scripted("127.0.0.1", answer)
    except OSError:
        pytest.skip("127.0.0.1 has no free port")
    try:
        r = trawl(box, "-4", "-p", s.port, "+short", "www.example")
        assert r.stdout == "192.0.2.83\n"
    finally:
        s.close()


@pytest.fixture(scope="module")
def hierarchy(tmp_path_factory):
    """A root, a TLD and a zone, each on its own loopback address."""
    root, tld, leaf = module_address(), module_address(), module_address()
    soa = "@ 3600 IN SOA {ns}. hostmaster.test. 1 7200 3600 1209600 300\n"
    zones = [
        (root, ".", soa.format(ns="a.root.test") + "@ 3600 IN NS a.root.test.\n"
         "test. 3600 IN NS ns.nic.test.\nns.nic.test. 3600 IN A " + tld + "\n"),
        (tld, "test.", soa.format(ns="ns.nic.test") + "@ 3600 IN NS ns.nic.test.\n"
         "ns.nic 3600 IN A " + tld + "\nexample 3600 IN NS ns.example.test.\n"
         "ns.example 3600 IN A " + leaf + "\n"),
        (leaf, "example.test.", soa.format(ns="ns.example.test") + "@ 3600 IN NS ns\n"
         "ns 3600 IN A " + leaf + "\nwww 3600 IN A 192.0.2.90\n"),
    ]
    servers = []
    try:
        for addr, name, text in zones:
            servers.append(Knot(tmp_path_factory.mktemp("zone"), addr, [(name, text, False)],
                                key=False))
        yield servers
    finally:
        for s in servers:
            s.stop()


def test_trace(hierarchy, box):
    root, tld, leaf = hierarchy
    box.set_hosts([(root.addr, ["a.root.test"]), (tld.addr, ["ns.nic.test"]),
                   (leaf.addr, ["ns.example.test"])])
    r = trawl(box, f"@{root.addr}", "+nocmd", "+trace", "www.example.test")
    received = ";; Received S bytes from {}#53({}) in T ms\n\n"
    assert norm(r.stdout) == (
        ".\t\t\t3600\tIN\tNS\ta.root.test.\n" + received.format(root.addr, root.addr)
        + "test.\t\t\t3600\tIN\tNS\tns.nic.test.\n" + received.format(root.addr, "a.root.test.")
        + "example.test.\t\t3600\tIN\tNS\tns.example.test.\n"
        + received.format(tld.addr, "ns.nic.test.")
        + "www.example.test.\t3600\tIN\tA\t192.0.2.90\n"
        + received.format(leaf.addr, "ns.example.test."))
    assert r.returncode == 0


def test_nssearch(knot, box):
    box.set_hosts([(knot.addr, ["ns1.example", "ns2.example"])])
    r = trawl(box, f"@{knot.addr}", "+nssearch", "example")
    line = (f"SOA ns1.example. hostmaster.example. 2024010101 7200 3600 1209600 300 "
            f"from server {knot.addr} in T ms.\n")
    assert norm(r.stdout) == line * 2
    assert r.returncode == 0


# --- The command line --------------------------------------------------------------------

@pytest.mark.parametrize("args,stderr,status", [
    (["+sh", "www.example"], "Invalid option: +sh\nUsage:  trawl ", 1),
    (["+sho", "www.example"], "Invalid option: +sho\n", 1),
    (["+tcpx", "www.example"], "Invalid option: +tcpx\n", 1),
    (["+bufsize", "www.example"], "Invalid option: +bufsize\n", 1),
    (["+nosplit=4", "www.example"], "Invalid option: +nosplit=4\n", 1),
    (["-j", "www.example"], "Invalid option: -j\n", 1),
    (["www.example", "-p"], "Invalid option: -p\n", 1),
    (["+edns=256", "www.example"], "trawl: Couldn't parse edns\n", 10),
    (["+split=2000", "www.example"], "trawl: Couldn't parse split\n", 10),
    (["-b", "nonsense", "www.example"], "trawl: invalid address nonsense\n", 10),
    (["-f", "/nonexistent", "www.example"], "trawl: couldn't open specified batch file\n", 10),
])
def test_command_line_errors(box, args, stderr, status):
    r = trawl(box, *args)
    assert stderr in r.stderr.replace(program("trawl"), "trawl")
    assert r.returncode == status


@pytest.mark.parametrize("args,stderr", [
    (["+split=5"], ";; Warning, split must be a multiple of 4; adjusting to 8\n"),
    (["ixfr"], ";; Warning, ixfr requires a serial number\n"),
    (["-t", "ixfr"], ";; Warning, ignoring invalid type ixfr\n"),
    (["-t", "nosuchtype"], ";; Warning, ignoring invalid type nosuchtype\n"),
    (["-c", "nosuchclass"], ";; Warning, ignoring invalid class nosuchclass\n"),
    (["-t", "a", "-t", "mx"], ";; Warning, extra type option\n"),
    (["in", "-c", "ch"], ";; Warning, extra class option\n"),
])
def test_warnings_leave_the_lookup_running(knot, box, args, stderr):
    r = trawl(box, *at(knot), "+short", "+noedns=3", *args, "www.example")
    assert r.stderr == stderr
    assert r.returncode == 0


@pytest.mark.parametrize("args,numbers", [
    (["+edns=1"], 1), (["+noedns"], None), (["+dnssec", "+noedns"], 0),
    (["+bufsize=1000"], 0), (["+nsid"], 0),
])
def test_query_building(box, args, numbers):
    # The OPT record each setting asks for, as the server sees it.
    def answer(q, wire, tcp):
        return reply_to(q).to_wire()

    s = Scripted(module_address(), answer)
    try:
        trawl(box, f"@{s.addr}", "-p", s.port, "+short", *args, "www.example")
        q = dns.message.from_wire(s.queries[0][0])
        assert (q.edns if q.edns >= 0 else None) == numbers
        if "+bufsize=1000" in args:
            assert q.payload == 1000
        if "+nsid" in args:
            assert [o.otype for o in q.options] == [3]
    finally:
        s.close()


def test_help_and_version(box):
    r = trawl(box, "-h")
    assert r.returncode == 0
    assert r.stdout.startswith("Usage:  trawl [@global-server]")
    assert "                 -x dot-notation     (shortcut for reverse lookups)\n" in r.stdout
    assert "                 +time=###           (Set query timeout) [5]\n" in r.stdout
    assert ("                 +[no]short          (Disable everything except short\n"
            + " " * 38 + "form of answer)\n") in r.stdout
    assert "        -v                           (print version and exit)\n" in r.stdout
    r = trawl(box, "-v")
    assert r.returncode == 0 and r.stderr == f"Trawl {version()}\n"


def test_secret_is_scrubbed_from_the_process_list(knot, box):
    # While trawl waits for a silent server, its argument vector no longer
    # holds the secret.
    s = Scripted(module_address(), silent)
    try:
        p = subprocess.Popen(
            ["unshare", "-m", "sh", "-c", Sandbox.SCRIPT, "sh", box.resolv, box.hosts,
             program("trawl"), f"@{s.addr}", "-p", str(s.port), "-y",
             f"hmac-sha256:{KEYNAME}:{SECRET}", "+tries=1", "+timeout=2", "www.example"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 5
        while not s.queries and time.monotonic() < deadline:
            time.sleep(0.02)
        cmdlines = []
        for pid in os.listdir("/proc"):
            if pid.isdigit():
                try:
                    cmdlines.append(open(f"/proc/{pid}/cmdline", "rb").read())
                except OSError:
                    pass
        p.terminate()
        out, err = p.communicate(timeout=10)
        mine = [c for c in cmdlines if b"www.example" in c and b"trawl" in c and b"unshare" not in c]
        assert mine, "trawl not found in the process list"
        assert all(SECRET.encode() not in c for c in mine)
        assert SECRET not in out
    finally:
        s.close()
