"""SIG(0) request signatures against an independent implementation.

dnspython 2.3 can neither make nor check SIG(0) messages itself, so the check
is rebuilt from the record it parses: the signed data (the SIG rdata before the
signature, then the message without the SIG record and with ARCOUNT one lower)
is verified with dnspython's DNSSEC signature check against the KEY record of
the key file. Our own check must accept what we sign and refuse a changed byte.

The library is driven through tarn-test-sig0 (tests/tools/sig0-tool.cc).
"""
import subprocess

import dns.dnssec
import dns.message
import dns.name
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import pytest
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature

from conftest import program

ALGORITHMS = ["ECDSAP256SHA256", "RSASHA256"]


def run(*args, check=True):
    p = subprocess.run([program("tarn-test-sig0"), *args], capture_output=True, text=True,
                       timeout=60)
    if check:
        assert p.returncode == 0, p.stderr
    return p


def keypair(tmp_path, alg):
    base = run("keygen", str(tmp_path), alg, "client.example.").stdout.strip()
    path = tmp_path / base
    owner, _cls, _type, rest = (path.with_suffix(path.suffix + ".key").read_text()
                                .split(None, 3))
    assert owner == "client.example."
    key = dns.rdata.from_text(dns.rdataclass.IN, dns.rdatatype.DNSKEY, rest.strip())
    return str(path), key


def signed_data(wire):
    """The SIG(0) rdata and the bytes it signs, rebuilt from dnspython's parse."""
    msg = dns.message.from_wire(wire)
    sigset = msg.additional[-1]
    assert sigset.rdtype == dns.rdatatype.SIG and sigset.rdclass == dns.rdataclass.ANY
    assert sigset.name == dns.name.root and sigset.ttl == 0
    # dnspython has no SIG type of its own and keeps it generic: SIG rdata has the
    # RRSIG layout (RFC 4034 took it over), so decode it as one.
    rdata = sigset[0].to_wire()
    sig = dns.rdata.from_wire(dns.rdataclass.IN, dns.rdatatype.RRSIG, rdata, 0, len(rdata))
    prefix = rdata[: len(rdata) - len(sig.signature)]
    record_len = 1 + 10 + len(rdata)
    body = bytearray(wire[: len(wire) - record_len])
    arcount = int.from_bytes(body[10:12], "big")
    body[10:12] = (arcount - 1).to_bytes(2, "big")
    return sig, prefix + bytes(body)


@pytest.mark.parametrize("alg", ALGORITHMS)
def test_our_sig0_verifies_in_dnspython(tmp_path, alg):
    keyfile, key = keypair(tmp_path, alg)
    wire = bytes.fromhex(run("sign", keyfile, "www.example.").stdout.strip())
    sig, data = signed_data(wire)
    assert sig.type_covered == 0 and sig.labels == 0 and sig.original_ttl == 0
    assert sig.signer == dns.name.from_text("client.example.")
    assert sig.algorithm == key.algorithm
    assert sig.key_tag == dns.dnssec.key_id(key)
    assert sig.expiration - sig.inception == 600
    assert dnspython_verifies(sig, data, key)
    damaged = bytearray(data)
    damaged[-5] ^= 1
    assert not dnspython_verifies(sig, bytes(damaged), key)


def dnspython_verifies(sig, data, key):
    """dnspython 2.3's own signature check (private; its RRSIG validation uses it),
    with the ECDSA signature put in the DER form it expects, as its caller does."""
    signature = sig.signature
    if sig.algorithm in (dns.dnssec.Algorithm.ECDSAP256SHA256,
                         dns.dnssec.Algorithm.ECDSAP384SHA384):
        half = len(signature) // 2
        signature = encode_dss_signature(int.from_bytes(signature[:half], "big"),
                                         int.from_bytes(signature[half:], "big"))
    try:
        dns.dnssec._validate_signature(signature, data, key,
                                       dns.dnssec._make_hash(sig.algorithm))
    except (InvalidSignature, dns.dnssec.ValidationFailure):
        return False
    return True


@pytest.mark.parametrize("alg", ALGORITHMS)
def test_our_check_accepts_ours_and_refuses_changes(tmp_path, alg):
    keyfile, _key = keypair(tmp_path, alg)
    hexwire = run("sign", keyfile, "www.example.").stdout.strip()
    assert run("verify", keyfile, hexwire).stdout.strip() == "ok client.example."
    wire = bytearray.fromhex(hexwire)
    wire[14] ^= 1  # a letter of the question name
    p = run("verify", keyfile, wire.hex(), check=False)
    assert p.returncode == 1 and p.stdout.strip() != ""
    # Another key of the same owner is not the signer.
    otherfile, _ = keypair(tmp_path, alg)
    p = run("verify", otherfile, hexwire, check=False)
    assert p.returncode == 1
