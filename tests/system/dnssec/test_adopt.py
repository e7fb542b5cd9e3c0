"""tarn-adopt: external key pairs from a key file and from a zone's DNSKEY set.

A private file is only ever replaced when it is provably an external key's.
"""
import os
import time

import pytest

from keyfiles import (KeyRecord, fatal, keytime, mint, pair, private_fields, snapshot, tool,
                      usage_version)

USAGE = (
    "Usage:\n"
    "    tarn-adopt options [-K dir] keyfile\n\n"
    "    tarn-adopt options -f file [keyname]\n\n"
    "Version: {version}\n"
    "Options:\n"
    "    -f file: read key from zone file\n"
    "    -K <directory>: directory in which to store the key files\n"
    "    -L ttl:             set default key TTL\n"
    "    -v <verbose level>\n"
    "    -h: print usage and exit\n"
    "Timing options:\n"
    "    -P date/[+-]offset/none: set/unset key publication date\n"
    "    -D date/[+-]offset/none: set/unset key deletion date\n"
)


@pytest.mark.parametrize("args,prefix", [([], ""), (["-h"], ""),
                                         (["-y", "k"], "tarn-adopt: invalid argument -y\n")])
def test_usage(tmp_path, args, prefix):
    p = tool("tarn-adopt", *args, cwd=tmp_path)
    assert p.returncode == 255 and p.stdout == ""
    usage = p.stderr[len(prefix):]
    assert p.stderr.startswith(prefix)
    assert usage == USAGE.format(version=usage_version(usage))


@pytest.fixture
def source(tmp_path):
    """Public key files of three keys in src/ (their private files elsewhere)."""
    (tmp_path / "src").mkdir()
    (tmp_path / "real").mkdir()
    bases = [mint(tmp_path / "real", "-a", alg, *extra)
             for alg, extra in (("ECDSAP256SHA256", ["-f", "KSK"]), ("ECDSAP256SHA256", []),
                                ("RSASHA256", ["-b", "1024"]))]
    for b in bases:
        os.link(tmp_path / "real" / (b + ".key"), tmp_path / "src" / (b + ".key"))
    (tmp_path / "out").mkdir()
    return bases


def check_external(directory, base, original):
    pub, priv = pair(directory, base)
    assert KeyRecord(pub).rdata == original.rdata
    fields = private_fields(priv)
    assert fields["Private-key-format"] == "v1.3"
    assert fields["External"] == "yes"
    # No key material of any kind.
    assert set(fields) <= {"Private-key-format", "Algorithm", "Publish", "Delete", "External"}
    assert os.stat(priv).st_mode & 0o777 == 0o600
    return fields


def test_from_key_file(tmp_path, source):
    base = source[0]
    original = KeyRecord(tmp_path / "src" / (base + ".key"))
    p = tool("tarn-adopt", "-K", "out", "src/" + base + ".key", cwd=tmp_path)
    assert p.returncode == 0 and p.stderr == ""
    assert p.stdout == f"out/{base}.key\nout/{base}.private\n"
    fields = check_external(tmp_path / "out", base, original)
    assert "Publish" not in fields and "Delete" not in fields

    # Dates and TTL; a second run over an external pair is fine.
    before = int(time.time())
    p = tool("tarn-adopt", "-K", "out", "-P", "+1d", "-D", "+1w", "-L", "300", "src/" + base,
             cwd=tmp_path)
    after = int(time.time())
    assert p.returncode == 0, p.stderr
    fields = check_external(tmp_path / "out", base, original)
    assert before + 86400 <= keytime(fields["Publish"]) <= after + 86400
    assert before + 604800 <= keytime(fields["Delete"]) <= after + 604800
    assert "Activate" not in fields
    assert KeyRecord(pair(tmp_path / "out", base)[0]).ttl == 300

    # "none" is what the usage says: no date.
    p = tool("tarn-adopt", "-K", "out", "-P", "none", "-D", "NONE", "-L", "none", "src/" + base,
             cwd=tmp_path)
    assert p.returncode == 0, p.stderr
    fields = check_external(tmp_path / "out", base, original)
    assert "Publish" not in fields and "Delete" not in fields
    assert KeyRecord(pair(tmp_path / "out", base)[0]).ttl is None

    # Without -K the pair goes to the working directory.
    p = tool("tarn-adopt", base + ".key", cwd=tmp_path / "src")
    assert p.returncode == 0 and p.stdout == f"{base}.key\n{base}.private\n"


def test_never_replaces_a_private_key(tmp_path, source):
    base = source[0]
    real = tmp_path / "real"
    files = snapshot(tmp_path)
    p = tool("tarn-adopt", "-K", "real", "src/" + base, cwd=tmp_path)
    assert p.returncode == 1 and p.stdout == ""
    assert p.stderr == fatal("tarn-adopt", f"Private key already exists in real/{base}.private")
    assert snapshot(tmp_path) == files

    # A private file this build cannot read, or one without its public file, may be
    # the only copy of a key: refused as well.
    for damage in ("Private-key-format: v9.0\nAlgorithm: 13 (ECDSAP256SHA256)\n",
                   "garbage\n",
                   "Private-key-format: v1.3\nAlgorithm: 13 (ECDSAP256SHA256)\nExternal: yes\nPrivateKey: AAAA\n"):
        priv = real / (base + ".private")
        priv.write_text(damage)
        files = snapshot(tmp_path)
        p = tool("tarn-adopt", "-K", "real", "src/" + base, cwd=tmp_path)
        assert p.returncode == 1, damage
        assert p.stderr == fatal("tarn-adopt", f"Private key already exists in real/{base}.private")
        assert snapshot(tmp_path) == files
    (real / (base + ".key")).unlink()
    files = snapshot(tmp_path)
    p = tool("tarn-adopt", "-K", "real", "src/" + base, cwd=tmp_path)
    assert p.returncode == 1
    assert snapshot(tmp_path) == files

    # A public file alone is replaced.
    p = tool("tarn-adopt", "-K", "src", "src/" + source[1], cwd=tmp_path)
    assert p.returncode == 0, p.stderr


ZONE = """$ORIGIN example.com.
@ 3600 IN SOA ns hostmaster 1 3600 600 86400 300
@ 3600 IN NS ns
ns 3600 IN A 192.0.2.1
"""


def zone_with_keys(tmp_path, source, ttl=True):
    lines = [ZONE]
    for b in source:
        rec = KeyRecord(tmp_path / "src" / (b + ".key"))
        lines.append("@ %sIN DNSKEY %s\n" % ("3600 " if ttl else "", rec.rdata.to_text()))
    text = "".join(lines)
    if not ttl:
        text = text.replace("3600 IN", "IN")
    return text


def test_from_zone_file(tmp_path, source):
    (tmp_path / "zone.db").write_text(zone_with_keys(tmp_path, source))
    p = tool("tarn-adopt", "-K", "out", "-f", "zone.db", "example.com", cwd=tmp_path)
    assert p.returncode == 0, p.stderr
    lines = p.stdout.splitlines()
    assert len(lines) == 6
    assert sorted(lines) == sorted(f"out/{b}{s}" for b in source for s in (".key", ".private"))
    for i in range(0, 6, 2):
        assert lines[i].endswith(".key") and lines[i + 1] == lines[i][:-4] + ".private"
    for b in source:
        check_external(tmp_path / "out", b, KeyRecord(tmp_path / "src" / (b + ".key")))

    # Standard input, records without any TTL, the file name as the owner name.
    (tmp_path / "in").mkdir()
    text = zone_with_keys(tmp_path, source, ttl=False)
    p = tool("tarn-adopt", "-K", "in", "-f", "-", "example.com", cwd=tmp_path, input=text)
    assert p.returncode == 0, p.stderr
    assert len(os.listdir(tmp_path / "in")) == 6
    (tmp_path / "example.com").write_text(text)
    (tmp_path / "byname").mkdir()
    p = tool("tarn-adopt", "-K", "byname", "-f", "example.com", cwd=tmp_path)
    assert p.returncode == 0, p.stderr
    assert len(os.listdir(tmp_path / "byname")) == 6


def test_errors(tmp_path, source):
    (tmp_path / "nokeys.db").write_text(ZONE)
    for args, message in [
        (["-P", "bogus", "x"], fatal("tarn-adopt", "time value bogus is invalid")),
        (["-P", "now", "-P", "now", "x"], fatal("tarn-adopt", "-P specified more than once")),
        (["-D", "none", "-D", "+1d", "x"], fatal("tarn-adopt", "-D specified more than once")),
        (["-K", "", "x"], fatal("tarn-adopt", "directory must be non-empty string")),
        (["-L", "x"], fatal("tarn-adopt", "TTL must be numeric")),
        (["-v", "x", "k"], fatal("tarn-adopt", "-v must be followed by a number")),
        (["-K", "out"], fatal("tarn-adopt", "the key file name was not specified")),
        (["a", "b"], fatal("tarn-adopt", "extraneous arguments")),
        (["-f", "nokeys.db", "example.com"],
         fatal("tarn-adopt", "no DNSKEY RR for example.com. in nokeys.db")),
        (["-f", "-", "example.com"], fatal("tarn-adopt", "no DNSKEY RR for example.com. in input")),
        # The loader's own error comes first, on the log channel.
        (["-f", "missing.db", "example.com"],
         "tarn-adopt: error: missing.db: file not found\ntarn-adopt: fatal: can't load missing.db: "),
        (["Knothere.+013+00001"], "tarn-adopt: fatal: invalid keyfile name Knothere.+013+00001: "),
    ]:
        files = snapshot(tmp_path)
        p = tool("tarn-adopt", *args, cwd=tmp_path, input=ZONE)
        assert p.returncode == 1, args
        if message.endswith("\n"):
            assert p.stderr == message, args
        else:
            assert p.stderr.startswith(message) and p.stderr.endswith("\n"), p.stderr
        assert snapshot(tmp_path) == files


def test_adopted_pair_is_usable(tmp_path, source):
    """The key tools read an external pair like any other."""
    base = source[0]
    p = tool("tarn-adopt", "-K", "out", "src/" + base, cwd=tmp_path)
    assert p.returncode == 0
    p = tool("tarn-clock", "-A", "+1d", "-p", "A", "-u", "out/" + base, cwd=tmp_path)
    assert p.returncode == 0, p.stderr
    fields = private_fields(pair(tmp_path / "out", base)[1])
    assert fields["External"] == "yes" and "Activate" in fields
    p = tool("tarn-parentrec", "-2", "out/" + base, cwd=tmp_path)
    assert p.returncode == 0 and " DS %d 13 2 " % int(base[-5:]) in p.stdout
