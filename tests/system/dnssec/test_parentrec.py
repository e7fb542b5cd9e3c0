"""tarn-parentrec: DS and DLV lines from key files, keyset- files and zone files.

Every DS record is checked against ldns-key2ds, an independent implementation,
for each digest type.
"""
import shutil
import subprocess

import pytest

from keyfiles import KeyRecord, fatal, mint, tool, usage_version

USAGE = (
    "Usage:\n"
    "    tarn-parentrec options [-K dir] keyfile\n\n"
    "    tarn-parentrec options [-K dir] [-c class] -s dnsname\n\n"
    "    tarn-parentrec options -f zonefile (as zone name)\n\n"
    "    tarn-parentrec options -f zonefile zonename\n\n"
    "Version: {version}\n"
    "Options:\n"
    "    -v <verbose level>\n"
    "    -K <directory>: directory in which to find key file or keyset file\n"
    "    -a algorithm: digest algorithm (SHA-1, SHA-256, GOST or SHA-384)\n"
    "    -1: use SHA-1\n"
    "    -2: use SHA-256\n"
    "    -l: add lookaside zone and print DLV records\n"
    "    -s: read keyset from keyset-<dnsname> file\n"
    "    -c class: rdata class for DS set (default: IN)\n"
    "    -T TTL\n"
    "    -f file: read keyset from zone file\n"
    "    -A: when used with -f, include all keys in DS set, not just KSKs\n"
    "Output: DS or DLV RRs\n"
)

KEYS = [("RSASHA256", ["-b", "1024", "-f", "KSK"]), ("ECDSAP256SHA256", []),
        ("ECDSAP384SHA384", ["-f", "KSK"]), ("ED25519", ["-f", "KSK"])]


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    d = tmp_path_factory.mktemp("keys")
    return d, [mint(d, "-a", alg, *extra) for alg, extra in KEYS]


def ds_fields(line):
    """(owner, type, tag, algorithm, digest type, digest in lower case) of a DS line."""
    f = line.split()
    i = 1
    while f[i] not in ("DS", "DLV"):
        i += 1
    return (f[0].lower(), f[i], int(f[i + 1]), int(f[i + 2]), int(f[i + 3]), "".join(f[i + 4:]).lower())


def ldns(keyfile, digest):
    if shutil.which("ldns-key2ds") is None:
        pytest.skip("ldns-key2ds is not installed")
    p = subprocess.run(["ldns-key2ds", "-n", "-f", digest, str(keyfile)], capture_output=True,
                       text=True, timeout=30)
    assert p.returncode == 0, p.stderr
    return [ds_fields(l) for l in p.stdout.splitlines() if l.strip()]


@pytest.mark.parametrize("args,prefix", [([], ""), (["-h"], ""),
                                         (["-F", "k"], "tarn-parentrec: invalid argument -F\n"),
                                         (["-q", "k"], "tarn-parentrec: invalid argument -q\n")])
def test_usage(tmp_path, args, prefix):
    p = tool("tarn-parentrec", *args, cwd=tmp_path)
    assert p.returncode == 255 and p.stdout == ""
    usage = p.stderr[len(prefix):]
    assert p.stderr.startswith(prefix)
    assert usage == USAGE.format(version=usage_version(usage))


@pytest.mark.parametrize("ours,theirs", [(["-1"], "-1"), (["-2"], "-2"), (["-a", "SHA-1"], "-1"),
                                         (["-a", "sha256"], "-2"), (["-a", "SHA-384"], "-4"),
                                         (["-a", "sha384"], "-4")])
def test_digests_match_ldns(keys, ours, theirs):
    d, bases = keys
    for base in bases:
        p = tool("tarn-parentrec", *ours, base, cwd=d)
        assert p.returncode == 0 and p.stderr == ""
        lines = p.stdout.splitlines()
        assert len(lines) == 1
        assert [ds_fields(lines[0])] == ldns(d / (base + ".key"), theirs), base


def test_key_file_lines(keys):
    d, bases = keys
    for base in bases:
        rec = KeyRecord(d / (base + ".key"))
        p = tool("tarn-parentrec", base + ".key", cwd=d)
        assert p.returncode == 0
        # Every key of a key file, KSK or not: SHA-1, then SHA-256.
        one, two = p.stdout.splitlines()
        assert one.startswith(f"example.com. IN DS {rec.tag} {rec.rdata.algorithm} 1 ")
        assert two.startswith(f"example.com. IN DS {rec.tag} {rec.rdata.algorithm} 2 ")
        assert ds_fields(one) == ldns(d / (base + ".key"), "-1")[0]
        assert ds_fields(two) == ldns(d / (base + ".key"), "-2")[0]
        digest = one.split()[-1]
        assert digest == digest.upper() and len(digest) == 40

    base = bases[1]
    p = tool("tarn-parentrec", "-2", "-T", "3600", base, cwd=d)
    fields = ds_fields(p.stdout)
    assert p.stdout == "example.com. 3600 IN DS %d %d 2 %s\n" % (fields[2], fields[3], fields[5].upper())
    # The key file may also be named relative to -K.
    p2 = tool("tarn-parentrec", "-K", str(d), "-2", "-T", "3600", base, cwd="/")
    assert p2.stdout == p.stdout


@pytest.mark.parametrize("origin", ["dlv.example", "dlv.example."])
def test_lookaside(keys, origin):
    d, bases = keys
    p = tool("tarn-parentrec", "-l", origin, "-1", bases[0], cwd=d)
    assert p.returncode == 0
    plain = tool("tarn-parentrec", "-1", bases[0], cwd=d).stdout
    assert p.stdout == plain.replace("example.com. IN DS ", "example.com.dlv.example. IN DLV ")


def keyset_text(d, bases, ttl=3600):
    return "".join("example.com. %d IN DNSKEY %s\n" % (ttl, KeyRecord(d / (b + ".key")).rdata.to_text())
                   for b in bases)


def test_keyset_file(tmp_path, keys):
    d, bases = keys
    (tmp_path / "ks").mkdir()
    (tmp_path / "ks" / "keyset-example.com.").write_text(keyset_text(d, bases))
    p = tool("tarn-parentrec", "-s", "-K", "ks/", "example.com", cwd=tmp_path)
    assert p.returncode == 0, p.stderr
    lines = p.stdout.splitlines()
    # Every key of the set (the ZSK too), two lines each.
    assert len(lines) == 2 * len(bases)
    want = sorted(f for b in bases for dg in ("-1", "-2") for f in ldns(d / (b + ".key"), dg))
    assert sorted(ds_fields(l) for l in lines) == want
    for args in (["-K", "ks"], ["-d", "ks"]):
        q = tool("tarn-parentrec", "-s", *args, "example.com.", cwd=tmp_path)
        assert q.stdout == p.stdout
    assert q.stderr == "tarn-parentrec: the -d option is deprecated; use -K\n"
    # Without -K: the working directory.
    q = tool("tarn-parentrec", "-s", "example.com", cwd=tmp_path / "ks")
    assert q.stdout == p.stdout


def test_keyset_name_is_escaped(tmp_path, keys):
    """A "/" in the owner name never leaves the key directory."""
    d, bases = keys
    (tmp_path / "ks").mkdir()
    text = keyset_text(d, bases[:1]).replace("example.com.", "a\\/b.example.")
    (tmp_path / "ks" / "keyset-a\\047b.example.").write_text(text)
    (tmp_path / "ks" / "keyset-a").mkdir()
    (tmp_path / "ks" / "keyset-a" / "b.example.").write_text(text)
    p = tool("tarn-parentrec", "-s", "-K", "ks", "a\\/b.example", cwd=tmp_path)
    assert p.returncode == 0, p.stderr
    assert len(p.stdout.splitlines()) == 2
    (tmp_path / "ks" / "keyset-a\\047b.example.").unlink()
    p = tool("tarn-parentrec", "-s", "-K", "ks", "a\\/b.example", cwd=tmp_path)
    assert p.returncode == 1


ZONE = """$TTL 3600
@ IN SOA ns hostmaster 1 3600 600 86400 300
@ IN NS ns
ns IN A 192.0.2.1
"""


def test_zone_file(tmp_path, keys):
    d, bases = keys
    ksk, zsk = bases[0], bases[1]
    zone = ZONE + keyset_text(d, [ksk, zsk]).replace("example.com. 3600 IN", "@ IN")
    (tmp_path / "zone.db").write_text(zone)
    p = tool("tarn-parentrec", "-f", "zone.db", "example.com", cwd=tmp_path)
    assert p.returncode == 0, p.stderr
    want = [ldns(d / (ksk + ".key"), "-1")[0], ldns(d / (ksk + ".key"), "-2")[0]]
    assert [ds_fields(l) for l in p.stdout.splitlines()] == want

    p = tool("tarn-parentrec", "-A", "-f", "zone.db", "example.com", cwd=tmp_path)
    assert len(p.stdout.splitlines()) == 4
    # Standard input; the zone file's own name as the zone name.
    p = tool("tarn-parentrec", "-2", "-f", "-", "example.com", cwd=tmp_path, input=zone)
    assert [ds_fields(l) for l in p.stdout.splitlines()] == [want[1]]
    (tmp_path / "example.com").write_text(zone)
    p = tool("tarn-parentrec", "-1", "-f", "example.com", cwd=tmp_path)
    assert [ds_fields(l) for l in p.stdout.splitlines()] == [want[0]]


def test_errors(tmp_path, keys):
    d, bases = keys
    (tmp_path / "nokeys.db").write_text(ZONE)
    k = str(d / bases[0])
    for args, message in [
        (["-a", "md5", k], fatal("tarn-parentrec", "unknown algorithm md5")),
        (["-a", "GOST", k], fatal("tarn-parentrec", "can't build record")),
        (["-s", "-f", "zone.db", "x"], fatal("tarn-parentrec", "cannot use both -s and -f")),
        (["-K", "keys"], fatal("tarn-parentrec", "the key file name was not specified")),
        (["a", "b"], fatal("tarn-parentrec", "extraneous arguments")),
        (["-T", "abc", k], fatal("tarn-parentrec", "TTL must be numeric")),
        (["-T", "99999999999", k], fatal("tarn-parentrec", "TTL must be numeric")),
        (["-K", "", k], fatal("tarn-parentrec", "directory must be non-empty string")),
        (["-l", "", k], fatal("tarn-parentrec", "lookaside must be a non-empty string")),
        (["-v", "2x", k], fatal("tarn-parentrec", "-v must be followed by a number")),
        (["-c", "XX", k], fatal("tarn-parentrec", "unknown class XX")),
        (["-l", "x" * 250, k], fatal("tarn-parentrec", "DLV origin '%s' is too long" % ("x" * 250))),
        (["-f", "-", "example.com"], fatal("tarn-parentrec", "no DNSKEY RR for example.com. in input")),
        (["-f", "nokeys.db", "example.com"],
         fatal("tarn-parentrec", "no DNSKEY RR for example.com. in nokeys.db")),
        (["-s", "example.com"], "tarn-parentrec: fatal: can't load keyset-example.com.: "),
        (["Knothere.+013+00001"], "tarn-parentrec: fatal: invalid keyfile name Knothere.+013+00001: "),
    ]:
        p = tool("tarn-parentrec", *args, cwd=tmp_path, input=ZONE)
        assert p.returncode == 1, args
        assert p.stdout == ""
        if message.endswith("\n"):
            assert p.stderr == message, args
        else:
            assert p.stderr.splitlines()[-1].startswith(message), p.stderr
