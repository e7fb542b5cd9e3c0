"""tarn-digest: NSEC3 hashes against RFC 5155 appendix A and ldns-nsec3-hash."""
import shutil
import subprocess

import pytest

from keyfiles import tool

# RFC 5155 appendix A: salt aabbccdd, 12 iterations, SHA-1.
RFC5155 = [
    ("example", "0p9mhaveqvm6t7vbl5lop2u3t2rp3tom"),
    ("a.example", "35mthgpgcu1qg68fab165klnsnk3dpvl"),
    ("ai.example", "gjeqe526plbf1g8mklp59enfd789njgi"),
    ("ns1.example", "2t7b4g4vsa5smi47k61mv5bv1a22bojr"),
    ("ns2.example", "q04jkcevqvmu85r014c7dkba38o0ji5r"),
    ("w.example", "k8udemvp1j2f7eg6jebps17vp3n8i58h"),
    ("*.w.example", "r53bq7cc2uvmubfu5ocmm6pers9tk9en"),
    ("x.w.example", "b4um86eghhds6nea196smvmlo4ors995"),
    ("y.w.example", "ji6neoaepv8b5o6k4ev33abha8ht9fgc"),
    ("x.y.w.example", "2vptu5timamqttgl4luu9kg21e0aor3s"),
    ("xx.example", "t644ebqk9bibcna874givr6joj62mlhv"),
]


@pytest.mark.parametrize("name,hashed", RFC5155)
def test_rfc5155_vectors(tmp_path, name, hashed):
    for form in (name, name.upper() + "."):
        p = tool("tarn-digest", "aabbccdd", "1", "12", form, cwd=tmp_path)
        assert p.returncode == 0 and p.stderr == ""
        assert p.stdout == f"{hashed} (salt=aabbccdd, hash=1, iterations=12)\n"


CASES = [("-", 0, "example.com"), ("-", 1, "www.example.com"), ("00", 0, "."),
         ("AABBCCDD", 100, "Mixed.Case.Example"), ("ff" * 255, 2, "long.salt.example"),
         ("0123456789abcdef", 65535, "a.b.c.d.e.f.g"), ("-", 10, "\\046dot\\.ted.example")]


@pytest.mark.parametrize("salt,iterations,name", CASES)
def test_against_ldns(tmp_path, salt, iterations, name):
    if shutil.which("ldns-nsec3-hash") is None:
        pytest.skip("ldns-nsec3-hash is not installed")
    p = tool("tarn-digest", salt, "1", str(iterations), name, cwd=tmp_path)
    assert p.returncode == 0, p.stderr
    hashed, rest = p.stdout.split(" ", 1)
    assert rest == f"(salt={salt}, hash=1, iterations={iterations})\n"
    assert len(hashed) == 32 and hashed == hashed.lower()
    theirs = subprocess.run(["ldns-nsec3-hash", "-t", str(iterations), "-s",
                             "" if salt == "-" else salt, name.lower()],
                            capture_output=True, text=True, timeout=60)
    assert theirs.returncode == 0, theirs.stderr
    assert theirs.stdout.strip().rstrip(".") == hashed


ERRORS = [
    (["-", "2", "0", "x"], "tarn-digest: umo_iterated_hash failed\n"),
    (["-", "256", "0", "x"], "tarn-digest: hash algorithm too large\n"),
    (["-", "-1", "0", "x"], "tarn-digest: hash algorithm too large\n"),
    (["-", "1", "65536", "x"], "tarn-digest: iterations to large\n"),
    (["-", "1", "-1", "x"], "tarn-digest: iterations to large\n"),
    (["-", "1x", "0", "x"], "tarn-digest: hash algorithm must be numeric\n"),
    (["-", "1", "abc", "x"], "tarn-digest: iterations must be numeric\n"),
    (["-", "1", "", "x"], "tarn-digest: iterations must be numeric\n"),
    (["abc", "1", "0", "x"], "tarn-digest: umo_hex_decodestring(salt): "),
    (["zz", "1", "0", "x"], "tarn-digest: umo_hex_decodestring(salt): "),
    (["00" * 256, "1", "0", "x"], "tarn-digest: umo_hex_decodestring(salt): "),
    (["-", "1", "0", "a..b"], "tarn-digest: dns_name_fromtext() failed: "),
]


@pytest.mark.parametrize("args,message", ERRORS, ids=[" ".join(e[0])[:40] for e in ERRORS])
def test_errors(tmp_path, args, message):
    p = tool("tarn-digest", *args, cwd=tmp_path)
    assert p.returncode == 1 and p.stdout == ""
    if message.endswith("\n"):
        assert p.stderr == message
    else:
        assert p.stderr.startswith(message) and p.stderr.count("\n") == 1


@pytest.mark.parametrize("args", [[], ["-", "1", "0"], ["-", "1", "0", "x", "y"]])
def test_usage(tmp_path, args):
    p = tool("tarn-digest", *args, cwd=tmp_path)
    assert p.returncode == 1 and p.stderr == ""
    assert p.stdout == "Usage: tarn-digest salt algorithm iterations domain\n"
