"""The small tools run as a user runs them: tarn-ptrform against dnspython's
reverse names, tarn-keymend against hashlib, tarn-noise sizes, repetition and
refusals, tarn-diffshow on journals the DNS library wrote."""
import base64
import hashlib
import os
import pathlib
import subprocess

import dns.rrset
import dns.reversename
import pytest

from conftest import BIN, ROOT, program, run

DATA = ROOT / "tests" / "data" / "check"


# --- tarn-ptrform -------------------------------------------------------------------

ADDRESSES = [
    "192.0.2.1",
    "0.0.0.0",
    "255.255.255.255",
    "10.1.2.3",
    "::1",
    "::",
    "2001:db8::1",
    "2001:db8:85a3::8a2e:370:7334",
    "fe80::1:2:3:4",
    "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
]


def test_ptrform_matches_dnspython():
    r = run([program("tarn-ptrform")] + ADDRESSES)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert len(lines) == len(ADDRESSES)
    for addr, line in zip(ADDRESSES, lines):
        expected = dns.reversename.from_address(addr).to_text()
        # Our form: capital hexadecimal digits and suffix, no final dot.
        assert line == line.upper()
        assert not line.endswith(".")
        assert line.lower() + "." == expected, addr


def test_ptrform_exact_forms():
    r = run([program("tarn-ptrform"), "192.0.2.1", "::1", "::ffff:192.0.2.1"])
    assert r.returncode == 0
    assert r.stdout == (
        "1.2.0.192.IN-ADDR.ARPA\n"
        + "1." + "0." * 31 + "IP6.ARPA\n"
        # An IPv6 form of an IPv4 address is an IPv6 address: nibbles.
        + "1.0.2.0.0.0.0.C.F.F.F.F." + "0." * 20 + "IP6.ARPA\n")


@pytest.mark.parametrize("argv,stdout,status", [
    ([], "", 0),
    (["192.0.2.1", "word", "::1"], "1.2.0.192.IN-ADDR.ARPA\n", 1),
    (["1.2.3"], "", 1),
    (["fe80::1%lo"], "", 1),
    (["192.0.2.256"], "", 1),
    (["::1", ""], "1." + "0." * 31 + "IP6.ARPA\n", 1),
])
def test_ptrform_stops_at_first_non_address(argv, stdout, status):
    r = run([program("tarn-ptrform")] + argv)
    assert (r.stdout, r.returncode) == (stdout, status)


def test_ptrform_write_failure_is_an_error():
    with open("/dev/full", "w") as full:
        r = subprocess.run([program("tarn-ptrform"), "192.0.2.1"], stdout=full)
    assert r.returncode == 1


# --- tarn-keymend -------------------------------------------------------------------

def b64(data):
    return base64.b64encode(data).decode()


KEYMEND_CASES = [
    # algorithm, secret, expected bytes
    ("HMAC-SHA256", b"s" * 33, hashlib.sha256(b"s" * 33).digest()),
    ("hmac-sha256", b"s" * 32, b"s" * 32),
    ("sha256", bytes(range(40)), hashlib.sha256(bytes(range(40))).digest()),
    ("md5", b"k" * 40, b"k" * 40),
    ("MD5", b"k" * 64, b"k" * 64),
    ("hmac-md5", b"k" * 65, hashlib.md5(b"k" * 65).digest()),
    ("sha1", b"a" * 20, b"a" * 20),
    ("HMAC-SHA1", b"a" * 21, hashlib.sha1(b"a" * 21).digest()),
    ("sha224", b"b" * 29, hashlib.sha224(b"b" * 29).digest()),
    ("hmac-sha224", b"b" * 28, b"b" * 28),
    ("sha384", b"c" * 49, hashlib.sha384(b"c" * 49).digest()),
    ("hmac-sha512", b"d" * 64, b"d" * 64),
    ("SHA512", b"d" * 1024, hashlib.sha512(b"d" * 1024).digest()),
    ("sha256", b"", b""),
]


@pytest.mark.parametrize("alg,secret,expected", KEYMEND_CASES)
def test_keymend_secrets(alg, secret, expected):
    r = run([program("tarn-keymend"), alg, b64(secret)])
    assert r.returncode == 0, r.stderr
    assert r.stdout == b64(expected) + "\n"
    assert r.stderr == ""


def test_keymend_reads_secret_from_stdin():
    secret = b"z" * 70
    r = run([program("tarn-keymend"), "hmac-sha256", "-"], input=b64(secret) + "\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout == b64(hashlib.sha256(secret).digest()) + "\n"


USAGE_KEYMEND = ("Usage:\t{0} algorithm secret\n"
                 "\talgorithm: (MD5 | SHA1 | SHA224 | SHA256 | SHA384 | SHA512)\n")


@pytest.mark.parametrize("argv,stderr", [
    (["sha3", b64(b"x" * 10)], "unknown hmac/digest algorithm: sha3\n"),
    (["hmac-sha256", "!!notbase64"], "error: bad base64 encoding\n"),
    (["md5", b64(b"x" * 1025)], "error: ran out of space\n"),
])
def test_keymend_errors(argv, stderr):
    r = run([program("tarn-keymend")] + argv)
    assert (r.stdout, r.stderr, r.returncode) == ("", stderr, 1)


@pytest.mark.parametrize("argv", [[], ["md5"], ["md5", "a", "b"]])
def test_keymend_usage(argv):
    prog = program("tarn-keymend")
    r = run([prog] + argv)
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr.startswith(USAGE_KEYMEND.format(prog))


# --- tarn-noise ---------------------------------------------------------------------

USAGE_NOISE = "usage: tarn-noise [-n 2..9] k file\n"


def test_noise_sizes_and_repetition(tmp_path):
    noise = program("tarn-noise")
    first = tmp_path / "first"
    second = tmp_path / "second"
    for d in (first, second):
        d.mkdir()
        r = run([noise, "-n", "3", "2", "out"], cwd=d)
        assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
        r = run([noise, "0", "empty"], cwd=d)
        assert r.returncode == 0
        r = run([noise, "1", "one"], cwd=d)
        assert r.returncode == 0
    assert sorted(p.name for p in first.iterdir()) == ["empty", "one", "out1", "out2", "out3"]
    assert (first / "empty").stat().st_size == 0
    assert (first / "one").stat().st_size == 1024
    parts = [(first / f"out{i}").read_bytes() for i in (1, 2, 3)]
    assert all(len(p) == 2048 for p in parts)
    # One continuing sequence: the files differ from each other.
    assert len(set(parts)) == 3
    # Bytes that look like noise, not a constant or a short cycle.
    assert len(set(parts[0])) > 200
    # Two runs with the same arguments write the same bytes.
    for name in ("one", "out1", "out2", "out3"):
        assert (first / name).read_bytes() == (second / name).read_bytes()
    # Without -n the sequence starts from the beginning again.
    assert (first / "one").read_bytes() == parts[0][:1024]


@pytest.mark.parametrize("argv,extra", [
    (["-n", "1", "1", "f"], ""),
    (["-n", "10", "1", "f"], ""),
    (["-n", "x", "1", "f"], ""),
    (["-n"], "tarn-noise: invalid argument -n\n"),
    (["-x", "1", "f"], "tarn-noise: invalid argument -x\n"),
    (["-h"], ""),
    (["1"], ""),
    (["1", "f", "g"], ""),
    (["12k", "f"], ""),
    (["--", "-1", "f"], ""),
    (["-1", "f"], "tarn-noise: invalid argument -1\n"),
    # 4194304 KiB is 2^32 bytes: refused rather than wrapped to nothing.
    (["4194304", "f"], ""),
])
def test_noise_refusals(tmp_path, argv, extra):
    r = run([program("tarn-noise")] + argv, cwd=tmp_path)
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr.startswith(extra + USAGE_NOISE)
    assert not (tmp_path / "f").exists()


@pytest.mark.parametrize("target,message", [
    ("missing-dir/f", "failed to open missing-dir/f\n"),
    ("/dev/full", "error writing to /dev/full\n"),
])
def test_noise_file_errors(tmp_path, target, message):
    r = run([program("tarn-noise"), "4", target], cwd=tmp_path)
    assert (r.returncode, r.stderr) == (1, message)


# --- tarn-diffshow ------------------------------------------------------------------

def journal_writer():
    path = BIN / "tarn-test-journal"
    if not path.exists():
        pytest.skip("tarn-test-journal (the journal-writing driver) is not built")
    return str(path)


def zone_versions(tmp_path):
    """Three versions of one zone: a changed address, then an added TXT record."""
    base = (DATA / "journal-v1.db").read_text()
    v2 = base.replace(" 1 3600", " 2 3600").replace("192.0.2.10", "192.0.2.11")
    v3 = v2.replace(" 2 3600", " 3 3600") + 'b 300 IN TXT "hello world"\n'
    paths = []
    for i, text in enumerate((base, v2, v3), 1):
        p = tmp_path / f"v{i}.db"
        p.write_text(text)
        paths.append(p)
    return paths


def parse_transactions(text):
    """[(from, to, [(op, rrset), ...]), ...] from tarn-diffshow output."""
    out = []
    for line in text.splitlines():
        if line.startswith("transaction "):
            words = line.split()
            assert words[2:4] == ["serial", words[3]] and words[4] == "to", line
            out.append((int(words[3]), int(words[5]), []))
            continue
        op, record = line.split(" ", 1)
        assert op in ("add", "del"), line
        name, ttl, rdclass, rdtype, rdata = record.split(None, 4)
        rrset = dns.rrset.from_text(name, int(ttl), rdclass, rdtype, rdata)
        out[-1][2].append((op, rrset))
    return out


def test_diffshow_prints_library_journal(tmp_path):
    v1, v2, v3 = zone_versions(tmp_path)
    journal = tmp_path / "example.db.jnl"
    r = run([journal_writer(), journal, "example", v1, v2, v3])
    assert r.returncode == 0, r.stderr

    r = run([program("tarn-diffshow"), journal])
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    txs = parse_transactions(r.stdout)
    assert [(t[0], t[1]) for t in txs] == [(1, 2), (2, 3)]

    def soa(serial):
        return dns.rrset.from_text(
            "example.", 300, "IN", "SOA",
            f"ns1.example. hostmaster.example. {serial} 3600 900 604800 300")

    def a(addr):
        return dns.rrset.from_text("a.example.", 300, "IN", "A", addr)

    txt = dns.rrset.from_text("b.example.", 300, "IN", "TXT", '"hello world"')
    # RFC 1995 order: old SOA, deletions, new SOA, additions.
    assert txs[0][2] == [("del", soa(1)), ("del", a("192.0.2.10")),
                         ("add", soa(2)), ("add", a("192.0.2.11"))]
    assert txs[1][2] == [("del", soa(2)), ("add", soa(3)), ("add", txt)]


def test_diffshow_failures(tmp_path):
    diffshow = program("tarn-diffshow")
    r = run([diffshow, tmp_path / "absent.jnl"])
    assert r.returncode == 1
    assert r.stdout == ""
    # The library's own log line, then the result text.
    assert r.stderr.endswith("no journal\n")

    (tmp_path / "junk.jnl").write_bytes(b";tarn journal\n" + b"\0" * 50)
    r = run([diffshow, tmp_path / "junk.jnl"])
    assert r.returncode == 1
    assert r.stdout == ""
    assert "junk.jnl" in r.stderr


@pytest.mark.parametrize("argv", [[], ["a", "b"]])
def test_diffshow_usage(argv):
    prog = program("tarn-diffshow")
    r = run([prog] + argv)
    assert (r.returncode, r.stdout, r.stderr) == (1, f"usage: {prog} journal\n", "")
