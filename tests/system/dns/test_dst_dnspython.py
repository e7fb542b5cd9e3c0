"""Keys and RRset signatures against independent implementations.

  1. Our signatures, for every signing algorithm, validate in dnspython
     (dns.dnssec.validate), including names inside rdata in mixed case and a
     wildcard owner; our key tags equal dnspython's.
  2. dnspython's signatures verify with our code; a damaged or expired one
     does not; one made for a wildcard verifies for a name it expands to, as
     "wildcard".
  3. Our DS records equal dnspython's (dns.dnssec.make_ds) for SHA-1, SHA-256
     and SHA-384.
  4. Key files: ldns-signzone signs a zone with our key pair (and
     ldns-verify-zone accepts it), and our code signs with ldns-keygen's pairs.

The library is driven through tarn-test-keytool (tests/tools/keytool.cc).
"""
import os
import pathlib
import shutil
import subprocess
import time

import dns.dnssec
import dns.name
import dns.rdata
import dns.rdataset
import dns.rdatatype
import dns.rrset
import dns.zone
import pytest

BUILD = pathlib.Path(os.environ.get("TARN_BUILD", "/work/main/build/debug"))
DRIVER = BUILD / "bin" / "tarn-test-keytool"
POLICY = dns.dnssec.allow_all_policy  # RSAMD5, DSA and SHA-1 are tested too

# (mnemonic, bits)
SIGNING = [
    ("RSAMD5", 1024),
    ("RSASHA1", 1024),
    ("NSEC3RSASHA1", 1024),
    ("RSASHA256", 1024),
    ("RSASHA512", 1024),
    ("DSA", 1024),
    ("NSEC3DSA", 1024),  # the other implementation only takes 1024-bit DSA
    ("ECDSAP256SHA256", 0),
    ("ECDSAP384SHA384", 0),
    ("ED25519", 0),
    ("ED448", 0),
]

RRSETS = [
    ("www.example.com.", "A", ["192.0.2.3", "192.0.2.1", "192.0.2.2"]),
    ("MAIL.Example.COM.", "MX", ["10 MX1.Example.COM.", "20 mx2.example.com."]),
    ("*.example.com.", "TXT", ['"hello world"', '"second"']),
    ("example.com.", "NS", ["NS1.example.com.", "ns2.EXAMPLE.com."]),
]


@pytest.fixture(scope="module")
def driver():
    if not DRIVER.exists():
        pytest.skip(f"{DRIVER} is not built")
    return str(DRIVER)


def run(driver, *args, check=True):
    p = subprocess.run([driver, *args], capture_output=True, text=True, timeout=120)
    if check:
        assert p.returncode == 0, (args, p.stdout, p.stderr)
    return p


def rrset_of(line):
    owner, ttl, rdclass, rtype, rdata = line.split(None, 4)
    return dns.rrset.from_text(owner, int(ttl), rdclass, rtype, rdata)


def parse_pair(out):
    """The DNSKEY and RRSIG lines the driver prints, as rrsets."""
    lines = out.strip().splitlines()
    assert len(lines) == 2, out
    key, sig = rrset_of(lines[0]), rrset_of(lines[1])
    assert key.rdtype == dns.rdatatype.DNSKEY and sig.rdtype == dns.rdatatype.RRSIG
    return key, sig


@pytest.mark.parametrize("alg,bits", SIGNING, ids=[a for a, _ in SIGNING])
def test_our_signatures_validate_in_dnspython(driver, alg, bits):
    for owner, rtype, rdatas in RRSETS:
        out = run(driver, "sign", alg, str(bits), "example.com.", owner, rtype, "300", *rdatas).stdout
        keyset, sigset = parse_pair(out)
        rrset = dns.rrset.from_text(owner, 300, "IN", rtype, *rdatas)
        dns.dnssec.validate(rrset, sigset, {dns.name.from_text("example.com."): keyset}, policy=POLICY)
        sig = sigset[0]
        assert sig.key_tag == dns.dnssec.key_id(keyset[0])
        assert sig.labels == len(dns.name.from_text(owner).labels) - 1 - (1 if owner.startswith("*") else 0)
        # A changed set does not validate.
        changed = dns.rrset.from_text(owner, 300, "IN", rtype, *rdatas[1:])
        with pytest.raises(dns.dnssec.ValidationFailure):
            dns.dnssec.validate(changed, sigset, {dns.name.from_text("example.com."): keyset}, policy=POLICY)


def dnspython_keys():
    from cryptography.hazmat.primitives.asymmetric import dsa, ec, ed448, ed25519, rsa

    yield "RSASHA256", rsa.generate_private_key(65537, 2048)
    yield "RSASHA512", rsa.generate_private_key(65537, 1024)
    yield "RSASHA1", rsa.generate_private_key(3, 1024)
    yield "DSA", dsa.generate_private_key(1024)
    yield "ECDSAP256SHA256", ec.generate_private_key(ec.SECP256R1())
    yield "ECDSAP384SHA384", ec.generate_private_key(ec.SECP384R1())
    yield "ED25519", ed25519.Ed25519PrivateKey.generate()
    yield "ED448", ed448.Ed448PrivateKey.generate()


def dnspython_sign(rrset, priv, dnskey, inception, expiration):
    """dns.dnssec.sign by the signer example.com. This dnspython counts a leading
    "*" in the RRSIG labels field, against RFC 4034 3.1.3; for wildcard owners
    the signature is made again over dnspython's own signed data with the
    right count."""
    from cryptography.hazmat.primitives.asymmetric import dsa, ec, padding, rsa, utils

    zone = dns.name.from_text("example.com.")
    sig = dns.dnssec.sign(rrset, priv, zone, dnskey, inception=inception, expiration=expiration, policy=POLICY)
    if not rrset.name.is_wild():
        return sig
    template = sig.replace(labels=len(rrset.name) - 2, signature=b"")
    data = dns.dnssec._make_rrsig_signature_data(rrset, template)
    digest = dns.dnssec._make_hash(dnskey.algorithm)
    if isinstance(priv, rsa.RSAPrivateKey):
        raw = priv.sign(data, padding.PKCS1v15(), digest)
    elif isinstance(priv, (ec.EllipticCurvePrivateKey, dsa.DSAPrivateKey)):
        if isinstance(priv, ec.EllipticCurvePrivateKey):
            der, width, head = priv.sign(data, ec.ECDSA(digest)), priv.key_size // 8, b""
        else:
            der, width, head = priv.sign(data, digest), 20, bytes([(priv.key_size // 8 - 64) // 8])
        r, s = utils.decode_dss_signature(der)
        raw = head + r.to_bytes(width, "big") + s.to_bytes(width, "big")
    else:
        raw = priv.sign(data)
    return template.replace(signature=raw)


def test_dnspython_signatures_verify_here(driver):
    now = int(time.time())
    for alg, priv in dnspython_keys():
        dnskey = dns.dnssec.make_dnskey(priv.public_key(), alg, flags=257)
        for owner, rtype, rdatas in RRSETS:
            rrset = dns.rrset.from_text(owner, 300, "IN", rtype, *rdatas)
            sig = dnspython_sign(rrset, priv, dnskey, now - 60, now + 3600)
            args = ["verify", "example.com.", owner, rtype, "300", dnskey.to_text(), sig.to_text(), *rdatas]
            p = run(driver, *args, check=False)
            assert (p.returncode, p.stdout) == (0, "ok\n"), (alg, owner, p.stdout, p.stderr)
            # One bit of the signature changed.
            raw = bytearray(sig.signature)
            raw[len(raw) // 2] ^= 1
            args[6] = sig.replace(signature=bytes(raw)).to_text()
            p = run(driver, *args, check=False)
            assert p.returncode == 1, (alg, owner, p.stdout)
        # A wildcard's signature proves the names it expands to, and says so.
        wild = dns.rrset.from_text("*.example.com.", 300, "IN", "A", "192.0.2.9")
        sig = dnspython_sign(wild, priv, dnskey, now - 60, now + 3600)
        p = run(driver, "verify", "example.com.", "a.b.example.com.", "A", "300", dnskey.to_text(), sig.to_text(),
                "192.0.2.9", check=False)
        assert (p.returncode, p.stdout) == (0, "wildcard\n"), (alg, p.stdout, p.stderr)
        # Expired signatures are refused.
        sig = dnspython_sign(wild, priv, dnskey, now - 7200, now - 3600)
        p = run(driver, "verify", "example.com.", "*.example.com.", "A", "300", dnskey.to_text(), sig.to_text(),
                "192.0.2.9", check=False)
        assert p.returncode == 1 and "expired" in p.stdout, (alg, p.stdout)


def test_ds_records_match_dnspython(driver):
    for alg, priv in dnspython_keys():
        for flags in (256, 385):
            dnskey = dns.dnssec.make_dnskey(priv.public_key(), alg, flags=flags)
            for owner in ("example.com.", "Sub.EXAMPLE.com."):
                got = run(driver, "ds", owner, dnskey.to_text(), "1", "2", "4").stdout.split("\n")
                for line, name in zip(got, ("SHA1", "SHA256", "SHA384")):
                    want = dns.dnssec.make_ds(owner, dnskey, name, policy=POLICY)
                    assert dns.rdata.from_text("IN", "DS", line) == want, (alg, flags, owner, name)
    p = run(driver, "ds", "example.com.", dnskey.to_text(), "3", check=False)
    assert p.returncode == 1 and "unsupported" in p.stdout


ZONE = """\
example.com. 300 IN SOA ns.example.com. hostmaster.example.com. 1 7200 3600 1209600 300
example.com. 300 IN NS ns.example.com.
ns.example.com. 300 IN A 192.0.2.1
www.example.com. 300 IN A 192.0.2.2
"""


@pytest.mark.parametrize("alg,bits", [("RSASHA256", 1024), ("RSASHA1", 1024), ("ECDSAP256SHA256", 0),
                                      ("ED25519", 0), ("DSA", 1024)])
def test_ldns_signs_with_our_key_files(driver, tmp_path, alg, bits):
    if shutil.which("ldns-signzone") is None:
        pytest.skip("ldns-signzone is not installed")
    base = run(driver, "keyfile", str(tmp_path), alg, str(bits), "example.com.", "257").stdout.strip()
    keyfile = tmp_path / (base + ".key")
    assert (tmp_path / (base + ".private")).stat().st_mode & 0o777 == 0o600
    (tmp_path / "zone").write_text(ZONE)
    subprocess.run(["ldns-signzone", "-f", str(tmp_path / "signed"), str(tmp_path / "zone"), str(tmp_path / base)],
                   check=True, capture_output=True, timeout=60)
    v = subprocess.run(["ldns-verify-zone", str(tmp_path / "signed")], capture_output=True, text=True, timeout=60)
    assert v.returncode == 0, v.stdout + v.stderr
    # The zone's DNSKEY is the one of our public file, and dnspython agrees
    # that it signs the SOA.
    signed = dns.zone.from_file(str(tmp_path / "signed"), "example.com.", relativize=False)
    record = keyfile.read_text().splitlines()[-1].split()
    ours = dns.rdata.from_text("IN", "DNSKEY", " ".join(record[record.index("DNSKEY") + 1:]))
    keys = signed.find_rdataset("example.com.", "DNSKEY")
    assert ours in keys
    assert base.endswith("+%05d" % dns.dnssec.key_id(ours))
    soa = signed.find_rrset("example.com.", "SOA")
    sigs = signed.find_rrset("example.com.", "RRSIG", "SOA")
    dns.dnssec.validate(soa, sigs, {dns.name.from_text("example.com."): keys}, policy=POLICY)


@pytest.mark.parametrize("alg", ["RSASHA256", "ECDSAP384SHA384", "ED25519", "ED448", "DSA"])
def test_we_sign_with_ldns_key_files(driver, tmp_path, alg):
    if shutil.which("ldns-keygen") is None:
        pytest.skip("ldns-keygen is not installed")
    p = subprocess.run(["ldns-keygen", "-a", alg, "-b", "1024", "-k", "example.com"], cwd=tmp_path,
                       capture_output=True, text=True, check=True, timeout=120)
    base = p.stdout.strip()
    rdatas = ["192.0.2.1", "192.0.2.2"]
    out = run(driver, "signfile", str(tmp_path / base), "www.example.com.", "A", "300", *rdatas).stdout
    keyset, sigset = parse_pair(out)
    assert base.endswith("+%05d" % dns.dnssec.key_id(keyset[0]))
    rrset = dns.rrset.from_text("www.example.com.", 300, "IN", "A", *rdatas)
    dns.dnssec.validate(rrset, sigset, {dns.name.from_text("example.com."): keyset}, policy=POLICY)
