"""tarn-mint: the key pairs it writes, their timing metadata, its refusals.

Keys are read back with dnspython; a key of every signing algorithm signs a
set (through tarn-test-keytool, which reads the pair from its files) that
dns.dnssec.validate accepts.
"""
import os
import pty
import subprocess
import time

import dns.dnssec
import dns.name
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.rrset
import pytest
from dns.rdtypes.ANY.DNSKEY import DNSKEY

from conftest import BIN, program, run
from keyfiles import (ENV, KeyRecord, check_base, fatal, keytime, mint, mode, pair,
                      private_fields, rsa_bits, snapshot, tool, usage_version)

USAGE = (
    "Usage:\n"
    "    tarn-mint [options] name\n\n"
    "Version: {version}\n"
    "    name: owner of the key\n"
    "Options:\n"
    "    -K <directory>: write keys into directory\n"
    "    -a <algorithm>:\n"
    "        RSA | RSAMD5 | DSA | RSASHA1 | NSEC3RSASHA1 | NSEC3DSA |\n"
    "        RSASHA256 | RSASHA512 | ECCGOST |\n"
    "        ECDSAP256SHA256 | ECDSAP384SHA384 |\n"
    "        DH | HMAC-MD5 | HMAC-SHA1 | HMAC-SHA224 | HMAC-SHA256 | \n"
    "        HMAC-SHA384 | HMAC-SHA512\n"
    "       (default: RSASHA1, or NSEC3RSASHA1 if using -3)\n"
    "    -3: use NSEC3-capable algorithm\n"
    "    -b <key size in bits>:\n"
    "        RSAMD5:\t[512..4096]\n"
    "        RSASHA1:\t[512..4096]\n"
    "        NSEC3RSASHA1:\t[512..4096]\n"
    "        RSASHA256:\t[512..4096]\n"
    "        RSASHA512:\t[1024..4096]\n"
    "        DH:\t\t[128..4096]\n"
    "        DSA:\t\t[512..1024] and divisible by 64\n"
    "        NSEC3DSA:\t[512..1024] and divisible by 64\n"
    "        ECCGOST:\tignored\n"
    "        ECDSAP256SHA256:\tignored\n"
    "        ECDSAP384SHA384:\tignored\n"
    "        HMAC-MD5:\t[1..512]\n"
    "        HMAC-SHA1:\t[1..160]\n"
    "        HMAC-SHA224:\t[1..224]\n"
    "        HMAC-SHA256:\t[1..256]\n"
    "        HMAC-SHA384:\t[1..384]\n"
    "        HMAC-SHA512:\t[1..512]\n"
    "        (if using the default algorithm, key size\n"
    "        defaults to 2048 for KSK, or 1024 for all others)\n"
    "    -n <nametype>: ZONE | HOST | ENTITY | USER | OTHER\n"
    "        (DNSKEY generation defaults to ZONE)\n"
    "    -c <class>: (default: IN)\n"
    "    -d <digest bits> (0 => max, default)\n"
    "    -E <engine name>\n"
    "    -f <keyflag>: KSK | REVOKE\n"
    "    -g <generator>: use specified generator (DH only)\n"
    "    -L <ttl>: default key TTL\n"
    "    -p <protocol>: (default: 3 [dnssec])\n"
    "    -r <randomdev>: a file containing random data\n"
    "    -s <strength>: strength value this key signs DNS records with (default: 0)\n"
    "    -T <rrtype>: DNSKEY | KEY (default: DNSKEY; use KEY for SIG(0))\n"
    "    -t <type>: AUTHCONF | NOAUTHCONF | NOAUTH | NOCONF (default: AUTHCONF)\n"
    "    -h: print usage and exit\n"
    "    -m <memory debugging mode>:\n"
    "       usage | trace | record | size | mctx\n"
    "    -v <level>: set verbosity level (0 - 10)\n"
    "Timing options:\n"
    "    -P date/[+-]offset/none: set key publication date (default: now)\n"
    "    -A date/[+-]offset/none: set key activation date (default: now)\n"
    "    -R date/[+-]offset/none: set key revocation date\n"
    "    -I date/[+-]offset/none: set key inactivation date\n"
    "    -D date/[+-]offset/none: set key deletion date\n"
    "    -G: generate key only; do not set -P or -A\n"
    "    -C: generate a backward-compatible key, omitting all dates\n"
    "    -S <key>: generate a successor to an existing key\n"
    "    -i <interval>: prepublication interval for successor key (default: 30 days)\n"
    "Output:\n"
    "     K<name>+<alg>+<id>.key, K<name>+<alg>+<id>.private\n"
)

MNEMONIC = {1: "RSAMD5", 2: "DH", 3: "DSA", 5: "RSASHA1", 6: "NSEC3DSA", 7: "NSEC3RSASHA1",
            8: "RSASHA256", 10: "RSASHA512", 13: "ECDSAP256SHA256", 14: "ECDSAP384SHA384",
            15: "ED25519", 16: "ED448", 157: "HMAC_MD5", 161: "HMAC_SHA1", 162: "HMAC_SHA224",
            163: "HMAC_SHA256", 164: "HMAC_SHA384", 165: "HMAC_SHA512"}


@pytest.mark.parametrize("args,prefix", [
    ([], ""),
    (["-h"], ""),
    (["-F", "x"], "tarn-mint: invalid argument -F\n"),
    (["-x", "x"], "tarn-mint: invalid argument -x\n"),
    (["-a"], "tarn-mint: invalid argument -a\n"),
])
def test_usage(tmp_path, args, prefix):
    p = tool("tarn-mint", *args, cwd=tmp_path)
    assert p.returncode == 255
    assert p.stdout == ""
    usage = p.stderr[len(prefix):]
    assert p.stderr.startswith(prefix)
    assert usage == USAGE.format(version=usage_version(usage))
    assert snapshot(tmp_path) == {}


# (arguments, owner, algorithm, record type, flags, protocol, class, key size check)
KEYS = [
    (["-a", "RSASHA256", "-b", "1024"], 8, "DNSKEY", 256, 1024),
    (["-a", "rsasha256", "-b", "1024", "-f", "KSK"], 8, "DNSKEY", 257, 1024),
    (["-a", "RSASHA512", "-b", "1024", "-f", "k", "-f", "r"], 10, "DNSKEY", 385, 1024),
    (["-a", "RSAMD5", "-b", "1024"], 1, "DNSKEY", 256, 1024),
    (["-a", "NSEC3RSASHA1", "-b", "1024"], 7, "DNSKEY", 256, 1024),
    (["-3", "-a", "RSASHA256", "-b", "1024"], 8, "DNSKEY", 256, 1024),
    (["-a", "DSA", "-b", "1024"], 3, "DNSKEY", 256, None),
    (["-a", "NSEC3DSA", "-b", "512"], 6, "DNSKEY", 256, None),
    (["-a", "ECDSAP256SHA256"], 13, "DNSKEY", 256, None),
    (["-a", "14", "-f", "KSK"], 14, "DNSKEY", 257, None),
    (["-a", "ED25519"], 15, "DNSKEY", 256, None),
    (["-a", "ECDSAP256SHA256", "-n", "other", "-f", "KSK", "-f", "REVOKE"], 13, "DNSKEY", 0, None),
    (["-a", "ECDSAP256SHA256", "-T", "KEY", "-n", "host"], 13, "KEY", 0x200, None),
    (["-a", "ECDSAP256SHA256", "-T", "key", "-n", "user", "-s", "5"], 13, "KEY", 5, None),
    (["-a", "ECDSAP256SHA256", "-T", "KEY", "-n", "entity", "-t", "NOCONF", "-p", "4"],
     13, "KEY", 0x4200, None),
    (["-a", "RSASHA256", "-b", "1024", "-T", "KEY", "-n", "host", "-t", "noauth"],
     8, "KEY", 0x8200, 1024),
    (["-a", "RSASHA256", "-T", "KEY", "-n", "host", "-t", "NOAUTHCONF"], 8, "KEY", 0xc200, None),
    (["-a", "DH", "-b", "768", "-n", "host"], 2, "KEY", 0x200, None),
    (["-a", "HMAC-MD5", "-b", "128", "-n", "host"], 157, "KEY", 0x200, None),
    (["-a", "hmac-sha1", "-b", "160", "-n", "user"], 161, "KEY", 0, None),
    (["-a", "HMAC-SHA224", "-b", "224", "-n", "host"], 162, "KEY", 0x200, None),
    (["-a", "hmac-sha256", "-b", "256", "-n", "host", "-d", "136"], 163, "KEY", 0x200, None),
    (["-a", "HMAC-SHA384", "-b", "384", "-n", "zone", "-T", "DNSKEY"], None, None, None, None),
    (["-a", "HMAC-SHA512", "-b", "512", "-n", "host"], 165, "KEY", 0x200, None),
]


@pytest.mark.parametrize("args,alg,rtype,flags,bits", KEYS, ids=[" ".join(k[0]) for k in KEYS])
def test_key_pair(tmp_path, args, alg, rtype, flags, bits):
    before = int(time.time())
    p = tool("tarn-mint", *args, "Example.COM", cwd=tmp_path)
    after = int(time.time())
    if alg is None:
        # HMAC and DH keys cannot be zone keys.
        assert p.returncode == 1
        assert p.stderr == fatal("tarn-mint", "a key with algorithm 'HMAC-SHA384' cannot be a zone key")
        assert snapshot(tmp_path) == {}
        return
    assert p.returncode == 0, p.stderr
    assert p.stderr == ""
    base = p.stdout[:-1]
    assert p.stdout.endswith("\n") and "\n" not in base
    tag = check_base(base, "Example.COM.", alg)
    pub, priv = pair(tmp_path, base)
    assert sorted(os.listdir(tmp_path)) == sorted([pub.name, priv.name])
    assert mode(priv) == 0o600
    # An HMAC key's record is its secret.
    assert mode(pub) == (0o600 if alg >= 157 else 0o644)

    rec = KeyRecord(pub)
    assert rec.owner == dns.name.from_text("Example.COM.")
    assert dns.rdatatype.to_text(rec.rdtype) == rtype
    assert rec.rdata.flags == flags
    assert rec.rdata.algorithm == alg
    assert rec.rdata.protocol == (4 if "-p" in args else 3)
    assert rec.tag == tag
    if bits is not None:
        assert rsa_bits(rec.rdata) == bits
    if flags & 0xc000 == 0xc000:
        assert rec.rdata.key == b""

    fields = private_fields(priv)
    assert list(fields)[:2] == ["Private-key-format", "Algorithm"]
    assert fields["Private-key-format"] == "v1.3"
    assert fields["Algorithm"] == f"{alg} ({MNEMONIC[alg]})"
    for slot in ("Created", "Publish", "Activate"):
        assert before <= keytime(fields[slot]) <= after
    for slot in ("Revoke", "Inactive", "Delete"):
        assert slot not in fields
    if alg >= 157 and "-d" in args:
        assert fields["Bits"] == "136"


def test_defaults(tmp_path):
    """Only an owner: RSASHA1, 1024 bits; -f KSK: 2048 bits; -3: NSEC3RSASHA1."""
    p = tool("tarn-mint", "-v", "1", "zsk.example", cwd=tmp_path)
    assert p.returncode == 0, p.stderr
    assert p.stderr == ("no algorithm specified; defaulting to RSASHA1\n"
                        "key size not specified; defaulting to 1024\n")
    check_base(p.stdout.strip(), "zsk.example.", 5)
    rec = KeyRecord(pair(tmp_path, p.stdout.strip())[0])
    assert (rec.rdata.flags, rsa_bits(rec.rdata)) == (256, 1024)

    base = mint(tmp_path, "-f", "KSK", name="ksk.example")
    rec = KeyRecord(pair(tmp_path, base)[0])
    assert (rec.rdata.algorithm, rec.rdata.flags, rsa_bits(rec.rdata)) == (5, 257, 2048)

    base = mint(tmp_path, "-3", name="nsec3.example")
    rec = KeyRecord(pair(tmp_path, base)[0])
    assert (rec.rdata.algorithm, rsa_bits(rec.rdata)) == (7, 1024)


# (arguments, expected standard error)
REFUSALS = [
    (["-a", "rsa", "x"], "The use of RSA (RSAMD5) is not recommended.\n"
     "If you still wish to use RSA (RSAMD5) please specify \"-a RSAMD5\"\n"),
    (["-a", "RSASHA256", "-b", "4097", "x"], fatal("tarn-mint", "RSA key size 4097 out of range")),
    (["-a", "RSASHA256", "-b", "511", "x"], fatal("tarn-mint", "RSA key size 511 out of range")),
    (["-a", "RSASHA512", "-b", "768", "x"], fatal("tarn-mint", "RSA key size 768 out of range")),
    (["-a", "DSA", "-b", "1000", "x"], fatal("tarn-mint", "invalid DSS key size: 1000")),
    (["-a", "NSEC3DSA", "-b", "2048", "x"], fatal("tarn-mint", "invalid DSS key size: 2048")),
    (["-a", "DH", "-b", "64", "-n", "host", "x"], fatal("tarn-mint", "DH key size 64 out of range")),
    (["-a", "hmac-sha256", "-b", "256", "x"], fatal("tarn-mint", "no nametype specified")),
    (["-a", "hmac-sha256", "-b", "256", "-n", "host", "-d", "100", "x"],
     fatal("tarn-mint", "HMAC-SHA256 digest bits 100 out of range")),
    (["-a", "hmac-sha256", "-b", "256", "-n", "host", "-d", "132", "x"],
     fatal("tarn-mint", "HMAC-SHA256 digest bits 132 not divisible by 8")),
    (["-a", "hmac-sha384", "-b", "385", "-n", "host", "x"],
     fatal("tarn-mint", "HMAC-SHA384 key size 385 out of range")),
    (["-a", "hmac-md5", "-b", "0", "-n", "host", "x"],
     fatal("tarn-mint", "HMAC-MD5 key size 0 out of range")),
    (["-a", "hmac-sha1", "-n", "host", "x"], fatal("tarn-mint", "key size not specified (-b option)")),
    (["-a", "RSASHA256", "x"], fatal("tarn-mint", "key size not specified (-b option)")),
    (["-a", "FOO", "x"], fatal("tarn-mint", "unknown algorithm FOO")),
    (["-3", "-a", "RSASHA1", "-b", "1024", "x"],
     fatal("tarn-mint", "RSASHA1 is incompatible with NSEC3; do not use the -3 option")),
    (["-k", "x"], fatal("tarn-mint", "The -k option has been deprecated.\n"
                                     "To generate a key-signing key, use -f KSK.\n"
                                     "To generate a key with TYPE=KEY, use -T KEY.\n")),
    (["-a", "DH", "-b", "768", "-n", "zone", "x"],
     fatal("tarn-mint", "a key with algorithm 'DH' cannot be a zone key")),
    (["-a", "RSASHA256", "-b", "1024", "-g", "2", "x"],
     fatal("tarn-mint", "specified DH generator for a non-DH key")),
    (["-a", "ECDSAP256SHA256", "-n", "host", "x"], fatal("tarn-mint", "invalid DNSKEY nametype host")),
    (["-a", "ECDSAP256SHA256", "-T", "KEY", "-n", "bogus", "x"],
     fatal("tarn-mint", "invalid KEY nametype bogus")),
    (["-a", "ECDSAP256SHA256", "-T", "KEY", "-n", "host", "-t", "BOGUS", "x"],
     fatal("tarn-mint", "invalid type BOGUS")),
    (["-a", "ECDSAP256SHA256", "-p", "4", "x"], fatal("tarn-mint", "invalid DNSKEY protocol: 4")),
    (["-a", "RSASHA256", "-b", "1024", "-T", "KEY", "-n", "host", "-t", "NOAUTHCONF", "x"],
     fatal("tarn-mint", "specified null key with non-zero size")),
    (["-a", "RSASHA256", "-T", "KEY", "-n", "host", "-t", "NOAUTHCONF", "-s", "1", "x"],
     fatal("tarn-mint", "specified null key with signing authority")),
    (["-T", "TXT", "x"], fatal("tarn-mint", "unknown type 'TXT'")),
    (["-f", "X", "x"], fatal("tarn-mint", "unknown flag 'X'")),
    (["-b", "-5", "x"], fatal("tarn-mint", "-b requires a non-negative number")),
    (["-b", "10x", "x"], fatal("tarn-mint", "-b requires a non-negative number")),
    (["-d", "x", "x"], fatal("tarn-mint", "-d requires a non-negative number")),
    (["-g", "0", "x"], fatal("tarn-mint", "-g requires a positive number")),
    (["-p", "256", "x"], fatal("tarn-mint", "-p must be followed by a number [0..255]")),
    (["-s", "16", "x"], fatal("tarn-mint", "-s must be followed by a number [0..15]")),
    (["-v", "1x", "x"], fatal("tarn-mint", "-v must be followed by a number")),
    (["-a", "ECDSAP256SHA256"], fatal("tarn-mint", "the key name was not specified")),
    (["-a", "ECDSAP256SHA256", "x", "y"], fatal("tarn-mint", "extraneous arguments")),
    (["-a", "ECDSAP256SHA256", "-G", "-P", "now", "x"],
     fatal("tarn-mint", "cannot use -G together with -P or -A options")),
    (["-a", "ECDSAP256SHA256", "-G", "-A", "none", "x"], None),  # "none" sets nothing: accepted
    (["-a", "ECDSAP256SHA256", "-C", "-I", "none", "x"],
     fatal("tarn-mint", "cannot use -C together with -P, -A, -R, -I, -D, or -G options")),
    (["-a", "ECDSAP256SHA256", "-C", "-G", "x"],
     fatal("tarn-mint", "cannot use -C together with -P, -A, -R, -I, -D, or -G options")),
    (["-P", "now", "-P", "+1d", "x"], fatal("tarn-mint", "-P specified more than once")),
    (["-D", "none", "-D", "now", "x"], fatal("tarn-mint", "-D specified more than once")),
    (["-A", "now", "-i", "1d", "-a", "ECDSAP256SHA256", "x"],
     fatal("tarn-mint", "Time until activation is shorter than the\n\tprepublication interval.")),
    (["-P", "+1d", "-A", "+2d", "-i", "2d", "-a", "ECDSAP256SHA256", "x"],
     fatal("tarn-mint", "Activation and publication dates are closer together than the\n"
                        "\tprepublication interval.")),
    (["-a", "ECCGOST", "x"], "tarn-mint: fatal: failed to generate key x./ECCGOST: "),
    (["-K", "/nonexistent/dir", "x"], "tarn-mint: fatal: cannot open directory /nonexistent/dir: "),
    (["-r", "keyboard", "x"], "tarn-mint: fatal: could not initialize entropy source: "),
    (["-E", "nosuchengine", "x"], "tarn-mint: fatal: could not initialize dst: "),
]


@pytest.mark.parametrize("args,stderr", REFUSALS, ids=[" ".join(r[0]) for r in REFUSALS])
def test_refusals(tmp_path, args, stderr):
    # A session of its own has no controlling terminal: "keyboard" cannot work.
    p = subprocess.run([program("tarn-mint"), *args], cwd=tmp_path, input="", env=ENV,
                       capture_output=True, text=True, timeout=60, start_new_session=True)
    if stderr is None:
        assert p.returncode == 0, p.stderr
        return
    assert p.returncode == 1, p.stderr
    assert p.stdout == ""
    if stderr.endswith("\n"):
        assert p.stderr == stderr
    else:  # ends in the library's result text
        assert p.stderr.startswith(stderr) and p.stderr.endswith("\n"), p.stderr
    # A refused run leaves no files.
    assert snapshot(tmp_path) == {}


# Grammar of times and TTLs: results that are refused instead of truncated or wrapped.
GRAMMAR = [
    (["-P", "1m"], "time value 1m is invalid"),
    (["-P", "+1m"], "'+1m' ambiguous: use 'mi' for minutes or 'mo' for months"),
    (["-P", "+1mx"], "time value +1mx is invalid"),
    (["-P", "+5dx"], "time value +5dx is invalid"),
    (["-P", "now+1h30mi"], "time value now+1h30mi is invalid"),
    (["-P", "00"], "time value 00 is invalid"),
    (["-P", "2030010100"], "time value 2030010100 is invalid"),
    (["-P", "NOW"], "time value NOW is invalid"),
    (["-P", "now+"], "time value now+ is invalid"),
    (["-P", "20301301"], "time value 20301301 is invalid: "),
    (["-P", "now-60y"], "time value now-60y is out of range"),
    (["-P", "21070101"], "time value 21070101 is out of range"),
    (["-P", "+99999999999"], "time value +99999999999 is out of range"),
    (["-L", "-1"], "TTL -1 is out of range"),
    (["-L", "5000000000"], "TTL 5000000000 is out of range"),
    (["-L", "200y"], "TTL 200y is out of range"),
    (["-L", ""], "TTL must be numeric"),
    (["-L", "d"], "TTL must be numeric"),
    (["-L", "NONE"], "TTL must be numeric"),
    (["-L", "1m"], "'1m' ambiguous: use 'mi' for minutes or 'mo' for months"),
    (["-L", "1x"], "time value 1x is invalid"),
    (["-L", "1mx"], "time value 1mx is invalid"),
    (["-i", "1h30mi"], "time value 1h30mi is invalid"),
]


@pytest.mark.parametrize("args,message", GRAMMAR, ids=[" ".join(g[0]) for g in GRAMMAR])
def test_time_and_ttl_grammar_refusals(tmp_path, args, message):
    p = tool("tarn-mint", "-a", "ECDSAP256SHA256", *args, "x", cwd=tmp_path)
    assert p.returncode == 1
    if message.endswith(": "):
        assert p.stderr.startswith(fatal("tarn-mint", message)[:-1]), p.stderr
    else:
        assert p.stderr == fatal("tarn-mint", message)
    assert snapshot(tmp_path) == {}


NOW = object()
# (arguments, expected slots: None = absent, NOW = the run's now, number = offset from now,
# text = absolute time); TTL texts accepted by -L
TIMING = [
    (["-P", "+1d", "-i", "2d"], {"Publish": 86400, "Activate": 3 * 86400}),
    (["-A", "+2d", "-i", "1d"], {"Publish": 86400, "Activate": 2 * 86400}),
    (["-A", "+1d"], {"Publish": 86400, "Activate": 86400}),
    (["-i", "1w"], {"Publish": 0, "Activate": 604800}),
    (["-G"], {"Publish": None, "Activate": None}),
    (["-G", "-i", "1d"], {"Publish": None, "Activate": None}),
    (["-P", "none"], {"Publish": None, "Activate": 0}),
    (["-A", "NONE"], {"Publish": 0, "Activate": None}),
    (["-P", "20300101", "-A", "20300101120000+1h"],
     {"Publish": "20300101000000", "Activate": "20300101130000"}),
    (["-P", "now-1h", "-A", "-30mi"], {"Publish": -3600, "Activate": -1800}),
    (["-P", "+0x10", "-A", "+010"], {"Publish": 16, "Activate": 8}),
    (["-P", "+1MI", "-A", "+1mO"], {"Publish": 60, "Activate": 2592000}),
    (["-P", "+1w", "-A", "+1y"], {"Publish": 604800, "Activate": 31536000}),
    (["-f", "KSK", "-R", "+1w", "-I", "+2w", "-D", "+3w"],
     {"Revoke": 604800, "Inactive": 2 * 604800, "Delete": 3 * 604800}),
    (["-P", "0", "-A", "-"], {"Publish": 0, "Activate": 0}),
]


@pytest.mark.parametrize("args,slots", TIMING, ids=[" ".join(t[0]) for t in TIMING])
def test_timing(tmp_path, args, slots):
    before = int(time.time())
    p = tool("tarn-mint", "-a", "ECDSAP256SHA256", *args, "t.example", cwd=tmp_path)
    after = int(time.time())
    assert p.returncode == 0, p.stderr
    assert p.stderr == ""
    pub, priv = pair(tmp_path, p.stdout.strip())
    fields = private_fields(priv)
    assert before <= keytime(fields["Created"]) <= after
    comments = KeyRecord(pub).comments
    for slot, want in slots.items():
        if want is None:
            assert slot not in fields
            assert not any(c.startswith(f"; {slot}:") for c in comments)
            continue
        got = fields[slot]
        if slot in ("Publish", "Activate") and want == 0 and args[-1] in ("0", "-"):
            # "0" and "-" are "no time", which is the epoch itself.
            assert keytime(got) == 0
        elif isinstance(want, str):
            assert got == want
        else:
            assert before + want <= keytime(got) <= after + want
        assert any(c.startswith(f"; {slot}: {got} (") for c in comments), comments


def test_warnings_do_not_stop_the_run(tmp_path):
    p = tool("tarn-mint", "-a", "ECDSAP256SHA256", "-I", "+1d", "-D", "now", "-R", "+2d",
             "w.example", cwd=tmp_path)
    assert p.returncode == 0
    assert p.stderr == (
        "tarn-mint: warning: Key is not flagged as a KSK, but -R was used. "
        "Revoking a ZSK is legal, but undefined.\n"
        "tarn-mint: warning: Key is scheduled to be deleted before it is scheduled to be "
        "made inactive.\n")
    fields = private_fields(pair(tmp_path, p.stdout.strip())[1])
    assert keytime(fields["Delete"]) < keytime(fields["Inactive"]) < keytime(fields["Revoke"])

    p = tool("tarn-mint", "-a", "ECDSAP256SHA256", "-e", "e.example", cwd=tmp_path)
    assert p.returncode == 0
    assert p.stderr == "phased-out option -e (was 'use (RSA) large exponent)\n"


def test_old_style_key(tmp_path):
    base = mint(tmp_path, "-a", "ECDSAP256SHA256", "-C", "-L", "300")
    pub, priv = pair(tmp_path, base)
    fields = private_fields(priv)
    assert fields["Private-key-format"] == "v1.2"
    assert not {"Created", "Publish", "Activate"} & set(fields)
    rec = KeyRecord(pub)
    assert rec.ttl == 300
    assert not any("Created" in c or "Publish" in c for c in rec.comments)


def test_ttl_and_class(tmp_path):
    base = mint(tmp_path, "-a", "ECDSAP256SHA256", "-L", "1h", "-c", "ch")
    rec = KeyRecord(pair(tmp_path, base)[0])
    assert rec.ttl == 3600 and dns.rdataclass.to_text(rec.rdclass) == "CH"
    base = mint(tmp_path, "-a", "ECDSAP256SHA256", "-L", "none", name="n.example")
    assert KeyRecord(pair(tmp_path, base)[0]).ttl is None


def test_directory_and_random_file(tmp_path):
    (tmp_path / "keys").mkdir()
    (tmp_path / "seed").write_bytes(b"\0" * 64)
    # A fixed random file adds input only: two runs still make different keys.
    first = mint(tmp_path, "-K", "keys", "-r", "seed", "-a", "ECDSAP256SHA256")
    second = mint(tmp_path, "-K", "keys", "-r", "seed", "-r", "seed", "-a", "ECDSAP256SHA256")
    assert "/" not in first
    assert sorted(os.listdir(tmp_path / "keys")) == sorted(
        [first + ".key", first + ".private", second + ".key", second + ".private"])
    assert KeyRecord(tmp_path / "keys" / (first + ".key")).rdata.key != \
        KeyRecord(tmp_path / "keys" / (second + ".key")).rdata.key


def on_terminal(args, cwd):
    """Runs tarn-mint with a terminal as its standard input."""
    master, slave = pty.openpty()
    try:
        return subprocess.run([program("tarn-mint"), *args], cwd=cwd, stdin=slave,
                              capture_output=True, text=True, env=ENV, timeout=60)
    finally:
        os.close(master)
        os.close(slave)


def test_progress_on_a_terminal(tmp_path):
    """With standard input a terminal, key pair generation shows its progress."""
    p = on_terminal(["-a", "ECDSAP256SHA256", "p.example"], tmp_path)
    assert p.returncode == 0, p.stderr
    assert p.stderr.startswith("Generating key pair.") and p.stderr.endswith("\n")
    assert set(p.stderr[len("Generating key pair."):-1]) <= set(".+ *")
    # -q keeps it quiet, and HMAC keys show no progress.
    p = on_terminal(["-q", "-a", "ECDSAP256SHA256", "q.example"], tmp_path)
    assert p.returncode == 0 and p.stderr == ""
    p = on_terminal(["-a", "HMAC-SHA256", "-b", "256", "-n", "host", "h.example"], tmp_path)
    assert p.returncode == 0 and p.stderr == ""


def test_successor(tmp_path):
    before = int(time.time())
    old = mint(tmp_path, "-a", "ECDSAP256SHA256", "-f", "KSK", "-I", "+60d", "-D", "+90d")
    inactive = keytime(private_fields(pair(tmp_path, old)[1])["Inactive"])
    p = tool("tarn-mint", "-S", old, "-L", "600", cwd=tmp_path)
    assert p.returncode == 0, p.stderr
    assert p.stderr == ""
    new = p.stdout.strip()
    check_base(new, "example.com.", 13)
    rec = KeyRecord(pair(tmp_path, new)[0])
    assert (rec.rdata.flags, rec.ttl) == (257, 600)
    fields = private_fields(pair(tmp_path, new)[1])
    assert keytime(fields["Activate"]) == inactive
    assert keytime(fields["Publish"]) == inactive - 30 * 86400
    assert keytime(fields["Created"]) >= before

    # A shorter interval moves the publication date.
    p = tool("tarn-mint", "-S", old, "-i", "1w", cwd=tmp_path)
    assert p.returncode == 0, p.stderr
    fields = private_fields(pair(tmp_path, p.stdout.strip())[1])
    assert keytime(fields["Publish"]) == inactive - 604800


def test_successor_refusals(tmp_path):
    nodates = mint(tmp_path, "-a", "ECDSAP256SHA256", "-G", name="g.example")
    noinact = mint(tmp_path, "-a", "ECDSAP256SHA256", name="a.example")
    soon = mint(tmp_path, "-a", "ECDSAP256SHA256", "-I", "+10d", name="s.example")
    old = mint(tmp_path, "-a", "ECDSAP256SHA256", "-C", name="c.example")
    desc = {b: "%s/ECDSAP256SHA256/%d" % (b[1:].split("+")[0].rstrip("."), int(b[-5:]))
            for b in (nodates, noinact, soon, old)}
    cases = [
        (["-S", noinact, "-a", "RSASHA1"], "-S and -a cannot be used together"),
        (["-S", noinact, "-b", "1024"], "-S and -b cannot be used together"),
        (["-S", noinact, "-n", "zone"], "-S and -n cannot be used together"),
        (["-S", noinact, "-t", "NOAUTH"], "-S and -t cannot be used together"),
        (["-S", noinact, "-P", "none"], "-S and -P cannot be used together"),
        (["-S", noinact, "-A", "now"], "-S and -A cannot be used together"),
        (["-S", noinact, "-3"], "-S and -3 cannot be used together"),
        (["-S", noinact, "-C"], "-S and -C cannot be used together"),
        (["-S", noinact, "-G"], "-S and -G cannot be used together"),
        (["-S", "Knothere.+013+00001"], None),
        (["-S", nodates], "Key %s has no activation date.\n\tYou must use tarn-clock -A to set "
                          "one before generating a successor." % desc[nodates]),
        (["-S", noinact], "Key %s has no inactivation date.\n\tYou must use tarn-clock -I to "
                          "set one before generating a successor." % desc[noinact]),
        (["-S", soon], "Key %s becomes inactive\n\tsooner than the prepublication period for "
                       "the new key ends.\n\tEither change the inactivation date with "
                       "tarn-clock -I,\n\tor use the -i option to set a shorter prepublication "
                       "interval." % desc[soon]),
        (["-S", old], "Key %s has incompatible format version 1.2\n\tIt is not possible to "
                      "generate a successor key." % desc[old]),
    ]
    files = snapshot(tmp_path)
    for args, message in cases:
        p = tool("tarn-mint", *args, cwd=tmp_path)
        assert p.returncode == 1, args
        if message is None:
            assert p.stderr.startswith("tarn-mint: fatal: Invalid keyfile Knothere.+013+00001: ")
        else:
            assert p.stderr == fatal("tarn-mint", message), args
        assert snapshot(tmp_path) == files

    # A predecessor without a removal date: warned about, successor made; -i 5d
    # makes the one inactive in 10 days acceptable.
    p = tool("tarn-mint", "-S", soon, "-i", "5d", cwd=tmp_path)
    assert p.returncode == 0, p.stderr
    assert p.stderr == ("tarn-mint: WARNING: Key %s has no removal date;\n\t it will remain in "
                        "the zone indefinitely after rollover.\n\t You can use tarn-clock -D to "
                        "change this.\n" % desc[soon])


def test_null_key_collision(tmp_path):
    """A null key always has the same tag: a second one in the directory cannot be made."""
    args = ["-a", "RSASHA256", "-T", "KEY", "-n", "host", "-t", "NOAUTHCONF"]
    first = mint(tmp_path, *args, name="null.example")
    files = snapshot(tmp_path)
    p = tool("tarn-mint", *args, "null.example", cwd=tmp_path)
    assert p.returncode == 1
    assert p.stderr == fatal("tarn-mint", "cannot generate a null key due to possible key ID collision")
    assert snapshot(tmp_path) == files
    # Another owner, or another algorithm with the same tag, does not collide.
    assert mint(tmp_path, *args, name="other.example").endswith(first[-5:])
    assert mint(tmp_path, *args[:1], "RSASHA512", *args[2:], name="null.example") != first
    # A public file alone is no key of the directory's owner.
    os.unlink(tmp_path / (first + ".private"))
    assert mint(tmp_path, *args, name="null.example") == first


def test_revoked_tag_collision(tmp_path):
    """A key whose revoked form would carry the tag of a key on disk is never written."""
    args = ["-a", "RSASHA256", "-T", "KEY", "-n", "host", "-t", "NOAUTHCONF"]
    base = mint(tmp_path, *args, name="rev.example")
    pub, priv = pair(tmp_path, base)
    rec = KeyRecord(pub)
    # The same null key with REVOKE flipped, under its own tag: that is the
    # revoked form of the key tarn-mint makes.
    flipped = DNSKEY("IN", "DNSKEY", rec.rdata.flags ^ 0x80, 3, 8, b"")
    rtag = dns.dnssec.key_id(flipped)
    fake = tmp_path / ("Krev.example.+008+%05d.key" % rtag)
    fake.write_text("rev.example. IN KEY %d 3 8\n" % (rec.rdata.flags ^ 0x80))
    fake.with_name(fake.name[:-4] + ".private").write_text(
        "Private-key-format: v1.3\nAlgorithm: 8 (RSASHA256)\n")
    pub.unlink()
    priv.unlink()
    p = tool("tarn-mint", *args, "rev.example", cwd=tmp_path)
    assert p.returncode == 1
    assert p.stderr == fatal("tarn-mint", "cannot generate a null key due to possible key ID collision")


SIGNERS = [
    ("RSAMD5", ["-b", "1024"]), ("RSASHA1", ["-b", "1024"]), ("NSEC3RSASHA1", ["-b", "1024"]),
    ("RSASHA256", ["-b", "1024"]), ("RSASHA512", ["-b", "1024"]), ("DSA", ["-b", "1024"]),
    ("NSEC3DSA", ["-b", "1024"]), ("ECDSAP256SHA256", []), ("ECDSAP384SHA384", []),
    ("ED25519", []), ("ED448", []),
]


@pytest.mark.parametrize("alg,extra", SIGNERS, ids=[s[0] for s in SIGNERS])
def test_key_signs_for_dnspython(tmp_path, alg, extra):
    driver = BIN / "tarn-test-keytool"
    if not driver.exists():
        pytest.skip("tarn-test-keytool is not built")
    base = mint(tmp_path, "-a", alg, "-f", "KSK", *extra, name="example.com")
    rec = KeyRecord(pair(tmp_path, base)[0])
    rdatas = ["192.0.2.1", "192.0.2.2"]
    p = run([driver, "signfile", tmp_path / base, "www.example.com.", "A", "300", *rdatas])
    assert p.returncode == 0, p.stderr
    keyline, sigline = p.stdout.strip().splitlines()
    owner, ttl, rdclass, rtype, data = keyline.split(None, 4)
    assert dns.rdata.from_text(rdclass, rtype, data) == rec.rdata
    owner, ttl, rdclass, rtype, data = sigline.split(None, 4)
    sigset = dns.rrset.from_text(owner, int(ttl), rdclass, rtype, data)
    keyset = dns.rrset.from_rdata("example.com.", 300, rec.rdata)
    rrset = dns.rrset.from_text("www.example.com.", 300, "IN", "A", *rdatas)
    dns.dnssec.validate(rrset, sigset, {dns.name.from_text("example.com."): keyset},
                        policy=dns.dnssec.allow_all_policy)
    assert sigset[0].key_tag == rec.tag
