"""tarn-retire: the revoked pair, its new tag (as dnspython computes it), -R, -r, -f."""
import os
import time

import dns.dnssec
import pytest

from keyfiles import (KeyRecord, check_base, fatal, keytime, mint, pair, private_fields, snapshot,
                      tool, usage_version)

USAGE = (
    "Usage:\n"
    "    tarn-retire [options] keyfile\n\n"
    "Version: {version}\n"
    "    -E engine:    specify OpenSSL engine\n"
    "    -f:\t   force overwrite\n"
    "    -K directory: use directory for key files\n"
    "    -h:\t   help\n"
    "    -r:\t   remove old keyfiles after creating revoked version\n"
    "    -v level:\t   set level of verbosity\n"
    "Output:\n"
    "     K<name>+<alg>+<new id>.key, K<name>+<alg>+<new id>.private\n"
)


@pytest.mark.parametrize("args,prefix", [([], ""), (["-h"], ""),
                                         (["-x", "k"], "tarn-retire: invalid argument -x\n")])
def test_usage(tmp_path, args, prefix):
    p = tool("tarn-retire", *args, cwd=tmp_path)
    assert p.returncode == 255 and p.stdout == ""
    usage = p.stderr[len(prefix):]
    assert p.stderr.startswith(prefix)
    assert usage == USAGE.format(version=usage_version(usage))


def revoked_tag(rec):
    flipped = rec.rdata.replace(flags=rec.rdata.flags | 0x80)
    return dns.dnssec.key_id(flipped)


def test_revoke_ksk(tmp_path):
    old = mint(tmp_path, "-a", "ECDSAP256SHA256", "-f", "KSK")
    oldrec = KeyRecord(pair(tmp_path, old)[0])
    files = snapshot(tmp_path)
    want = revoked_tag(oldrec)

    # -R only prints the tag the key will have.
    p = tool("tarn-retire", "-R", old, cwd=tmp_path)
    assert (p.returncode, p.stdout, p.stderr) == (0, f"{want}\n", "")
    assert snapshot(tmp_path) == files

    before = int(time.time())
    p = tool("tarn-retire", old + ".key", cwd=tmp_path)
    after = int(time.time())
    assert p.returncode == 0 and p.stderr == ""
    new = p.stdout.strip()
    assert check_base(new, "example.com.", 13) == want
    rec = KeyRecord(pair(tmp_path, new)[0])
    assert rec.rdata.flags == 257 | 0x80
    assert rec.rdata.key == oldrec.rdata.key
    assert rec.tag == want
    assert "; This is a revoked key-signing key" in rec.comments[0]
    fields = private_fields(pair(tmp_path, new)[1])
    assert before <= keytime(fields["Revoke"]) <= after
    # The old pair stays without -r.
    assert {k: v for k, v in snapshot(tmp_path).items() if k.startswith(old)} == files

    # Revoking the revoked pair, or the old one again, is refused.
    files = snapshot(tmp_path)
    desc = f"example.com/ECDSAP256SHA256/{want}"
    p = tool("tarn-retire", new, cwd=tmp_path)
    assert (p.returncode, p.stderr) == (1, fatal("tarn-retire", f"Key {desc} is already revoked"))
    p = tool("tarn-retire", old, cwd=tmp_path)
    assert p.returncode == 1
    assert p.stderr == fatal("tarn-retire", f"Key file {new}.key already exists; use -f to force overwrite")
    assert snapshot(tmp_path) == files

    # -f rewrites the revoked pair with a new revocation date.
    priv = pair(tmp_path, new)[1]
    priv.write_text(priv.read_text().replace(fields["Revoke"], "20200101000000"))
    p = tool("tarn-retire", "-f", old, cwd=tmp_path)
    assert p.returncode == 0 and p.stdout == f"{new}\n"
    assert keytime(private_fields(priv)["Revoke"]) >= before


def test_remove_old_pair(tmp_path):
    (tmp_path / "keys").mkdir()
    old = mint(tmp_path, "-K", "keys", "-a", "ECDSAP256SHA256", "-f", "KSK")
    p = tool("tarn-retire", "-r", "keys/" + old, cwd=tmp_path)
    assert p.returncode == 0, p.stderr
    new = p.stdout.strip()
    assert new.startswith("keys/K")
    assert sorted(os.listdir(tmp_path / "keys")) == sorted(
        [new[5:] + ".key", new[5:] + ".private"])

    # -K names the directory; the printed name carries it.
    old = mint(tmp_path, "-K", "keys", "-a", "ECDSAP384SHA384", "-f", "KSK")
    p = tool("tarn-retire", "-K", "keys", "-r", old, cwd=tmp_path)
    assert p.returncode == 0, p.stderr
    assert p.stdout.startswith("keys/K") and not (tmp_path / "keys" / (old + ".key")).exists()


def test_rsamd5_keeps_its_files(tmp_path):
    """An RSAMD5 tag does not change with the flags: -r must not delete the new pair."""
    old = mint(tmp_path, "-a", "RSAMD5", "-b", "1024", "-f", "KSK")
    p = tool("tarn-retire", old, cwd=tmp_path)
    assert p.returncode == 1
    assert p.stderr == fatal("tarn-retire", f"Key file {old}.key already exists; use -f to force overwrite")
    p = tool("tarn-retire", "-f", "-r", old, cwd=tmp_path)
    assert p.returncode == 0, p.stderr
    assert p.stdout == f"{old}\n"
    rec = KeyRecord(pair(tmp_path, old)[0])
    assert rec.rdata.flags == 257 | 0x80 and rec.tag == int(old[-5:])
    assert "Revoke" in private_fields(pair(tmp_path, old)[1])


def test_zsk_is_revoked_with_a_warning(tmp_path):
    old = mint(tmp_path, "-a", "ECDSAP256SHA256")
    p = tool("tarn-retire", old, cwd=tmp_path)
    assert p.returncode == 0
    assert p.stderr == ("tarn-retire: warning: Key is not flagged as a KSK. Revoking a ZSK is "
                        "legal, but undefined.\n")
    assert KeyRecord(pair(tmp_path, p.stdout.strip())[0]).rdata.flags == 256 | 0x80


def test_old_format(tmp_path):
    old = mint(tmp_path, "-a", "ECDSAP256SHA256", "-f", "KSK", "-C")
    desc = "example.com/ECDSAP256SHA256/%d" % int(old[-5:])
    files = snapshot(tmp_path)
    p = tool("tarn-retire", old, cwd=tmp_path)
    assert p.returncode == 1
    assert p.stderr == fatal("tarn-retire", f"Key {desc} has incompatible format version 1.2, "
                             "use -f to force upgrade to new version.")
    assert snapshot(tmp_path) == files
    before = int(time.time())
    p = tool("tarn-retire", "-f", old, cwd=tmp_path)
    assert p.returncode == 0, p.stderr
    fields = private_fields(pair(tmp_path, p.stdout.strip())[1])
    assert fields["Private-key-format"] == "v1.3"
    assert keytime(fields["Created"]) >= before and keytime(fields["Revoke"]) >= before


def test_argument_errors(tmp_path):
    for args, message in [
        (["-v", "1x", "k"], fatal("tarn-retire", "-v must be followed by a number")),
        (["-f"], fatal("tarn-retire", "The key file name was not specified")),
        (["a", "b"], fatal("tarn-retire", "Extraneous arguments")),
        (["-E", "bogus", "k"], "tarn-retire: fatal: Could not initialize dst: "),
        (["Knothere.+013+00001"], "tarn-retire: fatal: Invalid keyfile name Knothere.+013+00001: "),
    ]:
        p = tool("tarn-retire", *args, cwd=tmp_path)
        assert p.returncode == 1, args
        if message.endswith("\n"):
            assert p.stderr == message
        else:
            assert p.stderr.startswith(message) and p.stderr.endswith("\n")
    assert snapshot(tmp_path) == {}
