"""tarn-seal, run as a user runs it, judged by independent tools.

  1. Zones signed with NSEC, NSEC3 (salt, iterations, opt-out), several
     algorithms, styles and thread counts are accepted by ldns-verify-zone and
     by tarn-audit; NSEC3 owner names are exactly ldns-nsec3-hash's hashes of
     the names (and empty non-terminals) the chain must cover.
  2. Re-signing keeps valid signatures and replaces exactly the ones that must
     go (the -t counters).
  3. Serial methods and the time options.
  4. Smart signing (-S) from key timing metadata.
  5. -g takes delegations' DS records from dsset-/keyset- files; names with "/"
     stay inside the DS directory; a damaged side file stops the run.
  6. Chain conversions and their refusals.
  7. Failures leave no output (and no temporary file) behind; usage and option
     errors exit 1 with their messages.

Keys come from ldns-keygen; timing metadata is added to its private files.
"""
import base64
import os
import pathlib
import re
import subprocess
import time

import dns.dnssec
import dns.name
import dns.rdataclass
import dns.rdatatype
import dns.zone
import pytest

from conftest import program

ORIGIN = "example."

ZONE = """$ORIGIN example.
$TTL 300
@        SOA   ns1 hostmaster 2024010101 3600 900 604800 300
@        NS    ns1
@        MX    10 mail
ns1      A     192.0.2.1
mail     A     192.0.2.2
mail     AAAA  2001:db8::2
www      CNAME mail
*.wild   TXT   "wildcard"
a.b.c    A     192.0.2.3
insecure NS    ns.insecure
ns.insecure A  192.0.2.53
secure   NS    ns.secure.net.
secure   DS    12345 13 2 0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF
"""

# Names an NSEC3 chain of ZONE covers: every authoritative name and empty
# non-terminal (glue below the insecure cut is not authoritative).
CHAIN_NAMES = ["example.", "ns1.example.", "mail.example.", "www.example.",
               "*.wild.example.", "wild.example.", "a.b.c.example.", "b.c.example.",
               "c.example.", "insecure.example.", "secure.example."]


def run(argv, cwd, **kw):
    return subprocess.run([str(a) for a in argv], cwd=str(cwd), capture_output=True,
                          text=True, timeout=120, **kw)


# ldns-keygen writes an ECDSA private value without its leading zero bytes
# (1 key in 256); the key layer reads only full-width values, so such pairs are
# made again.
ECDSA_WIDTH = {"ECDSAP256SHA256": 32, "ECDSAP384SHA384": 48}


def keygen(cwd, zone=ORIGIN, ksk=False, alg="ECDSAP256SHA256", bits=None):
    argv = ["ldns-keygen", "-a", alg] + (["-k"] if ksk else []) + \
        (["-b", str(bits)] if bits else []) + [zone]
    while True:
        r = run(argv, cwd)
        assert r.returncode == 0, r.stderr
        base = r.stdout.strip()
        (pathlib.Path(cwd) / (base + ".ds")).unlink(missing_ok=True)
        if alg not in ECDSA_WIDTH:
            return base
        private = (pathlib.Path(cwd) / (base + ".private")).read_text()
        value = re.search(r"^PrivateKey: (\S+)", private, re.M).group(1)
        if len(base64.b64decode(value)) == ECDSA_WIDTH[alg]:
            return base
        for ext in (".key", ".private"):
            (pathlib.Path(cwd) / (base + ext)).unlink()


def stamp(t):
    return time.strftime("%Y%m%d%H%M%S", time.gmtime(t))


def set_times(cwd, base, **times):
    """Gives a key pair timing metadata (publish=, activate=, inactive=, delete=,
    revoke=: offsets from now in seconds)."""
    path = pathlib.Path(cwd) / (base + ".private")
    text = path.read_text().replace("Private-key-format: v1.2", "Private-key-format: v1.3")
    now = int(time.time())
    tags = {"publish": "Publish", "activate": "Activate", "inactive": "Inactive",
            "delete": "Delete", "revoke": "Revoke"}
    text += "Created: %s\n" % stamp(now - 86400 * 10)
    for key, offset in times.items():
        text += "%s: %s\n" % (tags[key], stamp(now + offset))
    path.write_text(text)


def keytag(cwd, base):
    return int(base.split("+")[-1])


def signed_zone(path, origin=ORIGIN):
    return dns.zone.from_file(str(path), origin, relativize=False, check_origin=False)


def rrsigs(zone, name, covered):
    node = zone.get_node(name)
    rds = node.get_rdataset(dns.rdataclass.IN, dns.rdatatype.RRSIG,
                            covers=dns.rdatatype.from_text(covered)) if node else None
    return list(rds) if rds is not None else []


def ldns_verify(path):
    r = subprocess.run(["ldns-verify-zone", str(path)], capture_output=True, text=True,
                       timeout=120)
    return r.returncode, r.stdout + r.stderr


def nsec3_hash(name, salt, iterations):
    r = subprocess.run(["ldns-nsec3-hash", "-t", str(iterations), "-s",
                        salt if salt != "-" else "", name],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return r.stdout.strip().rstrip(".")


@pytest.fixture
def seal():
    return program("tarn-seal")


@pytest.fixture
def audit():
    return program("tarn-audit")


@pytest.fixture
def signdir(tmp_path):
    """A directory with the zone file "example." holding ZONE and a KSK and a ZSK
    (their DNSKEY records appended)."""
    ksk = keygen(tmp_path, ksk=True)
    zsk = keygen(tmp_path)
    keys = "".join((tmp_path / (b + ".key")).read_text() for b in (ksk, zsk))
    (tmp_path / "example.").write_text(ZONE + keys)
    return tmp_path, ksk, zsk


def check_audit(audit, cwd, path, extra=()):
    r = run([audit, *extra, "-o", ORIGIN, path], cwd)
    assert r.returncode == 0, r.stderr
    assert "Zone fully signed:\n" in r.stderr
    return r


# --- 1. Signed zones are accepted -----------------------------------------------------

SIGNED_CASES = [
    ("nsec", [], None),
    ("nsec-one-thread", ["-n", "1"], None),
    ("nsec-many-threads", ["-n", "7"], None),
    ("nsec3-salt-iterations", ["-3", "aabbccdd", "-H", "12"], ("AABBCCDD", 12, 0)),
    ("nsec3-empty-salt", ["-3", "-"], ("-", 10, 0)),
    ("nsec3-optout", ["-3", "-", "-A", "-H", "3"], ("-", 3, 1)),
    ("dnskey-by-ksk-only", ["-x"], None),
    ("full-style", ["-O", "full"], None),
]


@pytest.mark.parametrize("name,args,nsec3", SIGNED_CASES, ids=[c[0] for c in SIGNED_CASES])
def test_signed_zones_verify(seal, audit, signdir, name, args, nsec3):
    d, ksk, zsk = signdir
    r = run([seal, *args, "-o", ORIGIN, "example."], d)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "example..signed\n"
    out = d / "example..signed"
    assert out.read_text().startswith("; File written on ")
    assert "\n; tarn_seal version " in out.read_text()[:200]
    rc, text = ldns_verify(out)
    assert rc == 0, text
    check_audit(audit, d, out, ["-x"] if "-x" in args else [])

    z = signed_zone(out)
    kt, zt = keytag(d, ksk), keytag(d, zsk)
    dnskey_signers = {s.key_tag for s in rrsigs(z, "example.", "DNSKEY")}
    assert dnskey_signers == ({kt} if "-x" in args else {kt, zt})
    assert {s.key_tag for s in rrsigs(z, "mail.example.", "A")} == {zt}
    # Nothing is signed at the insecure cut but its chain record; glue never.
    assert rrsigs(z, "insecure.example.", "NS") == []
    assert rrsigs(z, "ns.insecure.example.", "A") == []
    assert {s.key_tag for s in rrsigs(z, "secure.example.", "DS")} == {zt}

    nsec3_owners = {str(n).split(".")[0] for n, node in z.nodes.items()
                    if node.get_rdataset(dns.rdataclass.IN, dns.rdatatype.NSEC3)}
    if nsec3 is None:
        assert not nsec3_owners
        assert z.get_node("ns.insecure.example.").get_rdataset(
            dns.rdataclass.IN, dns.rdatatype.NSEC) is None
        return
    salt, iterations, flags = nsec3
    param = z.find_rdataset("example.", "NSEC3PARAM")
    assert [(p.algorithm, p.flags, p.iterations) for p in param] == [(1, 0, iterations)]
    assert (param[0].salt.hex().upper() or "-") == salt
    covered = [n for n in CHAIN_NAMES if not (flags and n == "insecure.example.")]
    expected = {nsec3_hash(n, salt, iterations) for n in covered}
    assert nsec3_owners == expected
    for n, node in z.nodes.items():
        for rd in node.get_rdataset(dns.rdataclass.IN, dns.rdatatype.NSEC3) or []:
            assert (rd.flags, rd.iterations) == (flags, iterations)


@pytest.mark.parametrize("alg,bits", [("RSASHA256", 1024), ("ED25519", None),
                                      ("ECDSAP384SHA384", None)])
def test_other_algorithms(seal, audit, tmp_path, alg, bits):
    ksk = keygen(tmp_path, ksk=True, alg=alg, bits=bits)
    zsk = keygen(tmp_path, alg=alg, bits=bits)
    keys = "".join((tmp_path / (b + ".key")).read_text() for b in (ksk, zsk))
    (tmp_path / "example.").write_text(ZONE + keys)
    r = run([seal, "-3", "ab", "-o", ORIGIN, "-f", "out", "example."], tmp_path)
    assert r.returncode == 0, r.stderr
    rc, text = ldns_verify(tmp_path / "out")
    assert rc == 0, text
    check_audit(audit, tmp_path, "out")


def test_keys_named_on_the_command_line(seal, audit, tmp_path):
    """Key files as arguments and -k: the -k key signs the DNSKEY set as a KSK
    although it has no KSK flag, so only a verifier told to ignore the flag (-z)
    accepts the zone; the signer's own check refuses it."""
    ksk, zsk = keygen(tmp_path), keygen(tmp_path)
    keys = "".join((tmp_path / (b + ".key")).read_text() for b in (ksk, zsk))
    (tmp_path / "example.").write_text(ZONE + keys)
    r = run([seal, "-x", "-k", ksk, "-o", ORIGIN, "-f", "out", "example.", zsk], tmp_path)
    assert r.returncode == 1
    assert "No self-signed KSK DNSKEY found." in r.stderr
    assert not (tmp_path / "out").exists()
    r = run([seal, "-P", "-x", "-k", ksk, "-o", ORIGIN, "-f", "out", "example.", zsk], tmp_path)
    assert r.returncode == 0, r.stderr
    z = signed_zone(tmp_path / "out")
    assert {s.key_tag for s in rrsigs(z, "example.", "DNSKEY")} == {keytag(tmp_path, ksk)}
    assert {s.key_tag for s in rrsigs(z, "www.example.", "CNAME")} == {keytag(tmp_path, zsk)}
    rc, text = ldns_verify(tmp_path / "out")
    assert rc == 0, text
    check_audit(audit, tmp_path, "out", ["-z", "-x"])


def test_raw_output(seal, audit, signdir):
    d, _, _ = signdir
    r = run([seal, "-O", "raw", "-o", ORIGIN, "-f", "out.raw", "example."], d)
    assert r.returncode == 0, r.stderr
    data = (d / "out.raw").read_bytes()
    assert not data.startswith(b";")
    check_audit(audit, d, "out.raw", ["-I", "raw"])
    r = run([audit, "-o", ORIGIN, "out.raw"], d)
    assert r.returncode == 1
    assert "tarn-audit: fatal: failed loading zone from 'out.raw'" in r.stderr


def test_standard_output(seal, signdir):
    d, _, _ = signdir
    r = run([seal, "-t", "-o", ORIGIN, "-f", "-", "example."], d)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("; File written on ")
    assert "Signatures generated:" in r.stderr
    (d / "stdout.zone").write_text(r.stdout)
    rc, text = ldns_verify(d / "stdout.zone")
    assert rc == 0, text
    assert not (d / "example..signed").exists()


# --- 2. Re-signing ----------------------------------------------------------------------

def counters(stdout):
    out = {}
    for key, pattern in (("generated", "Signatures generated:"),
                         ("retained", "Signatures retained:"),
                         ("dropped", "Signatures dropped:")):
        m = re.search(pattern + r"\s+(\d+)", stdout)
        assert m, stdout
        out[key] = int(m.group(1))
    return out


def edit_ttl(text):
    return re.sub(r"^(www\.example\.\s+)300(\s+IN\s+CNAME)", r"\g<1>900\2", text, flags=re.M)


def add_name(text):
    return text + "mx2.example. 300 IN A 192.0.2.77\n"


# Signatures at delegations are cleared while the chain is built and made again:
# the DS and NSEC sets of the secure cut and the NSEC set of the insecure one.
AT_CUTS = 3
RESIGN_CASES = [
    # name, edit of the signed zone, extra arguments, expected (generated, dropped, kept)
    ("unchanged", None, [], lambda n: (AT_CUTS, 0, n - AT_CUTS)),
    ("serial-increment", None, ["-N", "increment"],
     lambda n: (AT_CUTS + 1, 1, n - AT_CUTS - 1)),
    ("all-within-cycle", None, ["-i", str(40 * 86400)], lambda n: (n, n - AT_CUTS, 0)),
    ("ttl-change", edit_ttl, [], lambda n: (AT_CUTS + 1, 1, n - AT_CUTS - 1)),
    # The new name's A and NSEC, and its predecessor's changed NSEC.
    ("new-name", add_name, [], lambda n: (AT_CUTS + 3, 1, n - AT_CUTS - 1)),
]


@pytest.mark.parametrize("name,edit,args,expect", RESIGN_CASES,
                         ids=[c[0] for c in RESIGN_CASES])
def test_resigning_keeps_valid_signatures(seal, audit, signdir, name, edit, args, expect):
    d, _, _ = signdir
    r = run([seal, "-t", "-o", ORIGIN, "-f", "first", "example."], d)
    assert r.returncode == 0, r.stderr
    first = counters(r.stdout)
    n = first["generated"]
    assert first["retained"] == 0 and first["dropped"] == 0 and n > 10
    text = (d / "first").read_text()
    if edit is not None:
        # One record per line, so that the edits can find them.
        z = signed_zone(d / "first")
        z.to_file(str(d / "first.lines"), relativize=False)
        text = edit((d / "first.lines").read_text())
    (d / "again").write_text(text)
    r = run([seal, "-t", *args, "-o", ORIGIN, "-f", "second", "again"], d)
    assert r.returncode == 0, r.stderr
    got = counters(r.stdout)
    gen, dropped, kept = expect(n)
    assert (got["generated"], got["dropped"], got["retained"]) == (gen, dropped, kept)
    rc, out = ldns_verify(d / "second")
    assert rc == 0, out
    check_audit(audit, d, "second")


def test_foreign_and_removed_signatures(seal, signdir):
    """A signature by a key that is neither listed nor in the key directory is
    dropped inside the zone's authority ("private dnskey not found") and, with
    -R, a signature of a key no longer published too."""
    d, ksk, zsk = signdir
    other = keygen(d)
    r = run([seal, "-P", "-o", ORIGIN, "-f", "first", "example.", other], d)
    assert r.returncode == 0, r.stderr
    for ext in (".key", ".private"):
        (d / (other + ext)).unlink()
    r = run([seal, "-t", "-v", "2", "-o", ORIGIN, "-f", "second", "first"], d)
    assert r.returncode == 0, r.stderr
    assert "dropped - private dnskey not found" in r.stderr
    z = signed_zone(d / "second")
    assert keytag(d, other) not in {s.key_tag for s in rrsigs(z, "mail.example.", "A")}


# --- 3. Serial methods and times ----------------------------------------------------------

SERIAL_CASES = [
    ("keep", "2024010101", [], lambda now: 2024010101, None),
    ("increment", "2024010101", ["-N", "increment"], lambda now: 2024010102, None),
    ("incr-wraps-to-one", "4294967295", ["-N", "incr"], lambda now: 1, None),
    ("unixtime", "1000000000", ["-N", "unixtime"], lambda now: now, None),
    # The clock is behind the serial: the serial still moves forward.
    ("unixtime-behind", "2100000000", ["-N", "UNIXTIME"], lambda now: 2100000001,
     "tarn-seal: warning: the clock is not ahead of serial number 2100000000; "
     "serial incremented instead\n"),
]


@pytest.mark.parametrize("name,old,args,expect,warning", SERIAL_CASES,
                         ids=[c[0] for c in SERIAL_CASES])
def test_serial_methods(seal, signdir, name, old, args, expect, warning):
    d, _, _ = signdir
    text = (d / "example.").read_text().replace("2024010101", old)
    (d / "example.").write_text(text)
    before = int(time.time())
    r = run([seal, *args, "-o", ORIGIN, "-f", "out", "example."], d)
    assert r.returncode == 0, r.stderr
    serial = signed_zone(d / "out").find_rdataset("example.", "SOA")[0].serial
    if name == "unixtime":
        assert before <= serial <= int(time.time())
    else:
        assert serial == expect(before)
    if warning is not None:
        assert warning in r.stderr
    assert "Serial number not advanced" not in r.stderr
    rc, out = ldns_verify(d / "out")
    assert rc == 0, out


def test_unknown_serial_method(seal, signdir):
    d, _, _ = signdir
    r = run([seal, "-N", "bogus", "-o", ORIGIN, "example."], d)
    assert r.returncode == 1
    assert r.stderr == "tarn-seal: fatal: unknown soa serial format: bogus\n\n"


def test_signature_times(seal, audit, signdir):
    d, _, _ = signdir
    now = int(time.time())
    start = now - 2 * 86400
    cases = [
        # arguments, (inception, expiration) of the A signature, of DNSKEY's, slack
        ([], (now - 3600, now - 3600 + 2592000), None, 5),
        (["-s", stamp(start), "-e", "+259200"], (start, start + 259200), None, 0),
        (["-e", "now+1d"], (now - 3600, now + 86400), None, 5),
        (["-X", "now+10d"], (now - 3600, now - 3600 + 2592000), now + 864000, 5),
        (["-s", "now-1h", "-e", "now+2d", "-j", "3600"], (now - 3600, now + 172800), None,
         3605),
    ]
    for args, (inception, expiration), dnskey_exp, slack in cases:
        r = run([seal, *args, "-o", ORIGIN, "-f", "out", "example."], d)
        assert r.returncode == 0, (args, r.stderr)
        z = signed_zone(d / "out")
        for sig in rrsigs(z, "mail.example.", "A") + rrsigs(z, "example.", "SOA"):
            assert abs(sig.inception - inception) <= 5, args
            assert abs(sig.expiration - expiration) <= slack, args
        for sig in rrsigs(z, "example.", "DNSKEY"):
            assert abs(sig.expiration - (dnskey_exp or expiration)) <= slack, args
        rc, out = ldns_verify(d / "out")
        assert rc == 0, (args, out)


# --- 4. Smart signing --------------------------------------------------------------------

def test_smart_signing_from_timing_metadata(seal, audit, tmp_path):
    day = 86400
    ksk = keygen(tmp_path, ksk=True)
    zsk = keygen(tmp_path)
    standby = keygen(tmp_path)
    retired = keygen(tmp_path)
    set_times(tmp_path, ksk, publish=-2 * day, activate=-2 * day)
    set_times(tmp_path, zsk, publish=-2 * day, activate=-2 * day)
    set_times(tmp_path, standby, publish=-day, activate=5 * day)
    set_times(tmp_path, retired, publish=-9 * day, activate=-9 * day, inactive=-3 * day,
              delete=-day)
    (tmp_path / "example.").write_text(ZONE)
    r = run([seal, "-S", "-o", ORIGIN, "-f", "out", "example."], tmp_path)
    assert r.returncode == 0, r.stderr
    for base in (ksk, zsk, standby):
        assert "Fetching example/ECDSAP256SHA256/%d" % keytag(tmp_path, base) in r.stderr
    z = signed_zone(tmp_path / "out")
    tags = {dns.dnssec.key_id(k) for k in z.find_rdataset("example.", "DNSKEY")}
    assert tags == {keytag(tmp_path, b) for b in (ksk, zsk, standby)}
    assert {s.key_tag for s in rrsigs(z, "mail.example.", "A")} == {keytag(tmp_path, zsk)}
    assert {s.key_tag for s in rrsigs(z, "example.", "DNSKEY")} == \
        {keytag(tmp_path, ksk), keytag(tmp_path, zsk)}
    rc, out = ldns_verify(tmp_path / "out")
    assert rc == 0, out
    r = check_audit(audit, tmp_path, "out")
    assert "ZSKs: 1 active, 1 stand-by, 0 revoked" in r.stderr

    # Signed again by metadata once the retired key is back in the zone: it is
    # taken out of the DNSKEY set.
    text = (tmp_path / "example.").read_text() + (tmp_path / (retired + ".key")).read_text()
    (tmp_path / "example.").write_text(text)
    r = run([seal, "-S", "-o", ORIGIN, "-f", "out2", "example."], tmp_path)
    assert r.returncode == 0, r.stderr
    assert "Removing key example/ECDSAP256SHA256/%d from DNSKEY RRset." % \
        keytag(tmp_path, retired) in r.stderr
    z = signed_zone(tmp_path / "out2")
    assert keytag(tmp_path, retired) not in \
        {dns.dnssec.key_id(k) for k in z.find_rdataset("example.", "DNSKEY")}


# --- 5. DS records from the children's side files -----------------------------------------

PARENT = """$ORIGIN example.
$TTL 300
@        SOA   ns1 hostmaster 1 3600 900 604800 300
@        NS    ns1
ns1      A     192.0.2.1
child1   NS    ns.child1
ns.child1 A    192.0.2.11
child2   NS    ns.child2.net.
child3   NS    ns.child3.net.
child3   DS    12345 13 2 0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF
ev\\/il   NS    ns.evil.net.
"""


def library_keygen(cwd, origin, flags):
    """A key pair written by this project's key library: it names files for any
    owner (ldns-keygen cannot write a name holding "/")."""
    r = run([program("tarn-test-keytool"), "keyfile", ".", "ECDSAP256SHA256", "256", origin,
             str(flags)], cwd)
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


def child_zone(cwd, origin):
    """A child zone file with a KSK and a ZSK; returns the keys and the file name."""
    if "/" in origin:
        ksk, zsk = library_keygen(cwd, origin, 257), library_keygen(cwd, origin, 256)
    else:
        ksk, zsk = keygen(cwd, origin, ksk=True), keygen(cwd, origin)
    keys = "".join((pathlib.Path(cwd) / (b + ".key")).read_text() for b in (ksk, zsk))
    name = "zone-" + origin.replace("\\", "").replace("/", "_")
    (pathlib.Path(cwd) / name).write_text(
        "$ORIGIN %s\n$TTL 300\n@ SOA ns hostmaster 1 3600 900 604800 300\n@ NS ns\n"
        "ns A 192.0.2.9\n%s" % (origin, keys))
    return ksk, zsk, name


def ds_set(zone, name):
    rds = zone.get_node(name).get_rdataset(dns.rdataclass.IN, dns.rdatatype.DS)
    return sorted(rd.to_text() for rd in rds) if rds else []


def test_ds_from_child_side_files(seal, audit, tmp_path):
    """Signing children leaves their side files in the DS directory; signing the
    parent with -g takes its delegations' DS records from them."""
    seal_ = seal
    dsdir = tmp_path / "ds"
    dsdir.mkdir()
    # child1 leaves a dsset- file; child2 only a keyset- file; child3 none.
    ksk1, _, z1 = child_zone(tmp_path, "child1.example.")
    r = run([seal_, "-d", "ds", "-o", "child1.example.", "-f", "c1", z1], tmp_path)
    assert r.returncode == 0, r.stderr
    ksk2, zsk2, z2 = child_zone(tmp_path, "child2.example.")
    r = run([seal_, "-C", "-d", "ds", "-o", "child2.example.", "-f", "c2", z2], tmp_path)
    assert r.returncode == 0, r.stderr
    (dsdir / "dsset-child2.example.").unlink()
    # The keyset- file holds the chosen key (the KSK); one holding the ZSK too
    # gives DS records for both, whatever their flags.
    with open(dsdir / "keyset-child2.example.", "a") as f:
        f.write((tmp_path / (zsk2 + ".key")).read_text().replace("\tIN\t", "\t300\tIN\t"))
    # A child whose name holds "/": its files are named with the "/" escaped,
    # inside the DS directory.
    kske, _, ze = child_zone(tmp_path, "ev\\/il.example.")
    before = set(os.listdir(tmp_path))
    r = run([seal_, "-d", "ds", "-o", "ev\\/il.example.", "-f", "ce", ze], tmp_path)
    assert r.returncode == 0, r.stderr
    assert set(os.listdir(tmp_path)) - before == {"ce"}
    assert (dsdir / "dsset-ev\\047il.example.").is_file()
    # What a path built from the raw name would read: never used.
    (dsdir / "dsset-ev").mkdir()
    (dsdir / "dsset-ev" / "il.example.").write_text(
        "ev\\/il.example. IN DS 1 13 2 " + "00" * 32 + "\n")

    pk = keygen(tmp_path, ksk=True)
    pz = keygen(tmp_path)
    keys = "".join((tmp_path / (b + ".key")).read_text() for b in (pk, pz))
    (tmp_path / "parent").write_text(PARENT + keys)
    r = run([seal_, "-g", "-d", "ds/", "-o", ORIGIN, "-f", "out", "parent"], tmp_path)
    assert r.returncode == 0, r.stderr
    assert "tarn-seal: warning: no DS records for 'child3.example.' in the child's side " \
        "files; the delegation becomes insecure\n" in r.stderr
    z = signed_zone(tmp_path / "out")

    def want(cwd, origin, bases):
        out = []
        for b in bases:
            key = dns.zone.from_text("$TTL 300\n" + (pathlib.Path(cwd) / (b + ".key")).read_text(),
                                     origin, relativize=False, check_origin=False)
            rd = key.find_rdataset(origin, "DNSKEY")[0]
            out += [dns.dnssec.make_ds(origin, rd, alg, policy=dns.dnssec.allow_all_policy).to_text()
                    for alg in ("SHA1", "SHA256")]
        return sorted(out)

    assert ds_set(z, "child1.example.") == want(tmp_path, "child1.example.", [ksk1])
    # From the keyset- file, every DNSKEY gives DS records.
    assert ds_set(z, "child2.example.") == want(tmp_path, "child2.example.", [ksk2, zsk2])
    assert ds_set(z, "child3.example.") == []
    assert rrsigs(z, "child3.example.", "DS") == []
    assert ds_set(z, "ev\\/il.example.") == want(tmp_path, "ev\\/il.example.", [kske])
    # The DS records take the delegation's NS TTL.
    node = z.get_node("child1.example.")
    assert node.get_rdataset(dns.rdataclass.IN, dns.rdatatype.DS).ttl == 300
    rc, out = ldns_verify(tmp_path / "out")
    assert rc == 0, out
    check_audit(audit, tmp_path, "out")
    # The parent's own dsset- file: its KSK only, digests 1 and 2.
    # (written without TTLs, as the parent replaces them)
    own = dns.zone.from_text("$TTL 0\n" + (dsdir / "dsset-example.").read_text(), ORIGIN,
                             relativize=False, check_origin=False)
    assert ds_set(own, "example.") == want(tmp_path, "example.", [pk])

    # Side files are read as text even when the zone is raw.
    r = run([seal_, "-P", "-O", "raw", "-o", ORIGIN, "-f", "parent.raw", "parent"], tmp_path)
    assert r.returncode == 0, r.stderr
    r = run([seal_, "-g", "-d", "ds", "-I", "raw", "-o", ORIGIN, "-f", "out2", "parent.raw"],
            tmp_path)
    assert r.returncode == 0, r.stderr
    assert ds_set(signed_zone(tmp_path / "out2"), "child1.example.") == \
        want(tmp_path, "child1.example.", [ksk1])

    # A side file that exists but does not load stops the run, leaving nothing.
    (dsdir / "dsset-child1.example.").write_text("child1.example. IN DS garbage\n")
    r = run([seal_, "-g", "-d", "ds", "-o", ORIGIN, "-f", "out3", "parent"], tmp_path)
    assert r.returncode == 1
    assert "tarn-seal: fatal: failed loading 'ds/dsset-child1.example.'" in r.stderr
    assert not (tmp_path / "out3").exists()


# --- 6. Chain conversions ------------------------------------------------------------------

@pytest.fixture(scope="module")
def chains(tmp_path_factory):
    """ZONE signed once with NSEC, once with an opt-out NSEC3 chain and once with
    a chain that claims an unknown hash algorithm (-U)."""
    seal = program("tarn-seal")
    d = tmp_path_factory.mktemp("chains")
    keys = "".join((d / (keygen(d, ksk=k) + ".key")).read_text() for k in (True, False))
    (d / "example.").write_text(ZONE + keys)
    for args, out in (([], "nsec"), (["-3", "ab", "-H", "5", "-A"], "nsec3"),
                      (["-U", "-3", "ab", "-H", "5"], "nsec3u")):
        r = run([seal, *args, "-o", ORIGIN, "-f", out, "example."], d)
        assert r.returncode == 0, r.stderr
    return d


CHAIN_CASES = [
    # arguments, input, fatal message or the chain expected
    # (kind, hash algorithm, salt, iterations, flags)
    (["-3", "ab"], "nsec",
     "tarn-seal: fatal: Zone contains NSEC records.  Use -u to update to NSEC3.\n"),
    (["-u", "-3", "cd"], "nsec", ("nsec3", 1, "cd", 10, 0)),
    ([], "nsec3", ("nsec3", 1, "ab", 5, 1)),
    (["-3", "ef"], "nsec3",
     "tarn-seal: fatal: An NSEC3 chain exists with a different salt. Use -u to update it.\n"),
    (["-H", "7"], "nsec3",
     "tarn-seal: fatal: An NSEC3 chain exists with different iterations. Use -u to update "
     "it.\n"),
    (["-A", "-A"], "nsec3",
     "tarn-seal: fatal: An NSEC3 chain exists with OPTOUT. Use -u -AA to clear it.\n"),
    (["-A"], "nsec3", ("nsec3", 1, "ab", 5, 1)),
    (["-u", "-3", "ef", "-H", "2"], "nsec3", ("nsec3", 1, "ef", 2, 1)),
    (["-u", "-A", "-A"], "nsec3", ("nsec3", 1, "ab", 5, 0)),
    (["-u"], "nsec3", ("nsec",)),
    (["-U"], "nsec3u", ("nsec3", 245, "ab", 5, 0)),
    # Without -U the records of the unknown algorithm are replaced.
    ([], "nsec3u", ("nsec3", 1, "ab", 5, 0)),
    (["-3", "ab"], "nsec3u", ("nsec3", 1, "ab", 5, 0)),
]


@pytest.mark.parametrize("args,src,want", CHAIN_CASES,
                         ids=["%s-%s" % (c[1], "".join(c[0]) or "none") for c in CHAIN_CASES])
def test_chain_conversions(seal, chains, tmp_path, args, src, want):
    (tmp_path / src).write_text((chains / src).read_text())
    for f in chains.iterdir():
        if f.name.startswith("K"):
            (tmp_path / f.name).write_text(f.read_text())
    r = run([seal, *args, "-o", ORIGIN, "-f", "out", src], tmp_path)
    if isinstance(want, str):
        assert r.returncode == 1
        assert r.stderr == want
        assert not (tmp_path / "out").exists()
        return
    assert r.returncode == 0, r.stderr
    z = signed_zone(tmp_path / "out")
    params = z.get_node("example.").get_rdataset(dns.rdataclass.IN, dns.rdatatype.NSEC3PARAM)
    nsec3 = [rd for node in z.nodes.values()
             for rd in node.get_rdataset(dns.rdataclass.IN, dns.rdatatype.NSEC3) or []]
    nsec = [rd for node in z.nodes.values()
            for rd in node.get_rdataset(dns.rdataclass.IN, dns.rdatatype.NSEC) or []]
    if want[0] == "nsec":
        assert params is None and not nsec3 and nsec
    else:
        _, alg, salt, iterations, flags = want
        assert not nsec
        assert [(p.algorithm, p.salt.hex(), p.iterations) for p in params] == \
            [(alg, salt, iterations)]
        assert {(rd.algorithm, rd.salt.hex(), rd.iterations, rd.flags) for rd in nsec3} == \
            {(alg, salt, iterations, flags)}
        if alg != 1:
            return  # a chain no verifier can hash
    rc, out = ldns_verify(tmp_path / "out")
    assert rc == 0, out


# --- 7. Failures and errors ------------------------------------------------------------------

def leftovers(d):
    return sorted(n for n in os.listdir(d) if n.startswith("tmp-"))


def test_fatal_errors_leave_no_partial_output(seal, signdir):
    d, ksk, zsk = signdir
    (d / "out").write_text("previous\n")
    # A DS record where the zone has no delegation: found while signing.
    (d / "bad-ds").write_text((d / "example.").read_text() +
                              "mail 300 IN DS 1 13 2 " + "00" * 32 + "\n")
    r = run([seal, "-o", ORIGIN, "-f", "out", "bad-ds"], d)
    assert r.returncode == 1
    assert "tarn-seal: fatal: 'mail.example.': found DS RRset without NS RRset\n" in r.stderr
    assert (d / "out").read_text() == "previous\n"
    assert leftovers(d) == []

    # A signature from the future is kept, so nothing re-signs that set and the
    # verification after writing fails: the written file goes away.
    now = int(time.time())
    r = run([seal, "-P", "-s", stamp(now + 86400), "-e", "+864000", "-o", ORIGIN, "-f",
             "future", "example."], d)
    assert r.returncode == 0, r.stderr
    future = signed_zone(d / "future")
    z = signed_zone(d / "example.")
    node = z.get_node("mail.example.")
    node.replace_rdataset(future.get_node("mail.example.").get_rdataset(
        dns.rdataclass.IN, dns.rdatatype.RRSIG, covers=dns.rdatatype.A))
    z.to_file(str(d / "with-future"), relativize=False)
    r = run([seal, "-o", ORIGIN, "-f", "out", "with-future"], d)
    assert r.returncode == 1
    assert "No correct ECDSAP256SHA256 signature for mail.example. A\n" in r.stderr
    assert "tarn-seal: fatal: DNSSEC completeness test failed.\n" in r.stderr
    assert (d / "out").read_text() == "previous\n"
    assert leftovers(d) == []


USAGE_START = "Usage:\n\ttarn-seal [options] zonefile [keys]\n\nVersion: "

ERROR_CASES = [
    # arguments (the zone file is added when the case ends with it), status, stderr test
    ([], 1, lambda e: e.startswith(USAGE_START)),
    (["-h"], 0, lambda e: e.startswith(USAGE_START)),
    (["-Y", "example."], 1, lambda e: e.startswith("tarn-seal: invalid argument -Y\n" +
                                                   USAGE_START)),
    (["-F", "example."], 1, lambda e: e.startswith("tarn-seal: invalid argument -F\n")),
    (["-H"], 1, lambda e: e.startswith("tarn-seal: invalid argument -H\n")),
    (["-H", "65536", "example."], 1, lambda e: e == "tarn-seal: fatal: iterations too big\n"),
    (["-H", "12x", "example."], 1, lambda e: e == "tarn-seal: fatal: iterations must be numeric\n"),
    (["-n", "-1", "example."], 1,
     lambda e: e == "tarn-seal: fatal: number of cpus must be numeric\n"),
    (["-i", "-1", "example."], 1,
     lambda e: e == "tarn-seal: fatal: cycle period must be numeric and positive\n"),
    (["-j", "-5", "example."], 1,
     lambda e: e == "tarn-seal: fatal: jitter must be numeric and positive\n"),
    (["-O", "raw=2", "example."], 1, lambda e: e == "unknown raw format version\n"),
    (["-O", "raw=1x", "example."], 1, lambda e: e == "unknown raw format version\n"),
    (["-O", "bogus", "example."], 1,
     lambda e: e == "tarn-seal: fatal: unknown file format: bogus\n\n"),
    (["-L", "5x", "example."], 1, lambda e: e == "source serial number must be numeric"),
    (["-D", "-O", "raw", "example."], 1,
     lambda e: e == 'tarn-seal: fatal: option -D can only be used with "-O text"\n\n'),
    (["-D", "-N", "increment", "example."], 1,
     lambda e: e == 'tarn-seal: fatal: option -D can only be used with "-N keep"\n\n'),
    (["-k", "K"] * 9 + ["example."], 1,
     lambda e: e == "tarn-seal: fatal: too many key-signing keys specified\n"),
    (["-d", "", "example."], 1,
     lambda e: e == "tarn-seal: fatal: DS directory must be non-empty string\n"),
    (["-s", "now+2d", "-e", "now+1d", "example."], 1,
     lambda e: e == "tarn-seal: fatal: signature start time (-s) must be before the end "
                    "time (-e)\n"),
    (["-j", "99999999", "example."], 1,
     lambda e: e == "tarn-seal: fatal: jitter must be smaller than the signature validity "
                    "period\n"),
    (["-f", "fifo", "example."], 1,
     lambda e: e == "tarn-seal: fatal: output file fifo exists and is not a regular file\n"),
    (["-f", ".", "example."], 1,
     lambda e: e == "tarn-seal: fatal: output file . exists and is not a regular file\n"),
    (["-o", "example.", "missing-file"], 1,
     lambda e: "tarn-seal: fatal: failed loading zone from 'missing-file': file not found\n"
     in e),
]


@pytest.mark.parametrize("args,status,check", ERROR_CASES,
                         ids=[" ".join(c[0])[:40] or "no-arguments" for c in ERROR_CASES])
def test_usage_and_option_errors(seal, signdir, args, status, check):
    d, _, _ = signdir
    os.mkfifo(d / "fifo")
    before = set(os.listdir(d))
    r = run([seal, *args], d)
    assert r.returncode == status, r.stderr
    assert check(r.stderr), r.stderr
    assert set(os.listdir(d)) == before


def test_nsec3_refusals(seal, tmp_path):
    """NSEC3 with keys of an NSEC-only algorithm, and iterations beyond what the
    weakest key allows."""
    ksk = keygen(tmp_path, ksk=True, alg="RSASHA1", bits=1024)
    zsk = keygen(tmp_path, alg="RSASHA1", bits=1024)
    keys = "".join((tmp_path / (b + ".key")).read_text() for b in (ksk, zsk))
    (tmp_path / "sha1").write_text(ZONE + keys)
    r = run([seal, "-3", "ab", "-o", ORIGIN, "sha1"], tmp_path)
    assert r.returncode == 1
    assert r.stderr == "tarn-seal: fatal: NSEC3 generation requested with NSEC-only DNSKEY\n"
    ksk = keygen(tmp_path, ksk=True)
    zsk = keygen(tmp_path)
    keys = "".join((tmp_path / (b + ".key")).read_text() for b in (ksk, zsk))
    (tmp_path / "ec").write_text(ZONE + keys)
    r = run([seal, "-3", "ab", "-H", "151", "-o", ORIGIN, "ec"], tmp_path)
    assert r.returncode == 1
    assert r.stderr == ("tarn-seal: fatal: NSEC3 iterations too big for weakest DNSKEY "
                        "strength. Maximum iterations allowed 150.\n")
    r = run([seal, "-A", "-o", ORIGIN, "-f", "out", "ec"], tmp_path)
    assert r.returncode == 0
    assert "tarn-seal: warning: -A and -H apply to NSEC3 chains only; use -3 to build one\n" \
        in r.stderr
