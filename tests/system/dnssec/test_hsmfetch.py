"""tarn-hsmfetch: key file pairs for key pairs held in a SoftHSM token.

The token lives in a temporary SOFTHSM2_CONF directory. Its keys are made with
pkcs11-tool when that is installed, else with openssl and imported with
softhsm2-util. The DNSKEY written must be dnspython's DNSKEY of the device's
public key, and a set signed through the device must validate in dnspython.
"""
import os
import shutil
import subprocess
import time

import dns.dnssec
import dns.name
import dns.rdata
import dns.rrset
import pytest
from cryptography.hazmat.primitives.serialization import load_pem_private_key

from conftest import BIN, run
from keyfiles import (ENV, KeyRecord, check_base, fatal, keytime, pair, private_fields, snapshot,
                      tool, usage_version)

MODULE = os.environ.get("TARN_PKCS11_MODULE", "/usr/lib/softhsm/libsofthsm2.so")
PIN = "1234"

USAGE = (
    "Usage:\n"
    "    tarn-hsmfetch -l label [options] name\n\n"
    "Version: {version}\n"
    "Required options:\n"
    "    -l label: label of the key pair\n"
    "    name: owner of the key\n"
    "Other options:\n"
    "    -a algorithm: RSA | RSAMD5 | DH | DSA | RSASHA1 | NSEC3DSA | NSEC3RSASHA1 | RSASHA256 | "
    "RSASHA512 | ECCGOST | ECDSAP256SHA256 | ECDSAP384SHA384\n"
    "       (default: RSASHA1, or NSEC3RSASHA1 if using -3)\n"
    "    -3: use NSEC3-capable algorithm\n"
    "    -c class (default: IN)\n"
    "    -E enginename\n"
    "    -f keyflag: KSK | REVOKE\n"
    "    -K directory: directory in which to place key files\n"
    "    -k: generate a TYPE=KEY key\n"
    "    -L ttl: default key TTL\n"
    "    -n nametype: ZONE | HOST | ENTITY | USER | OTHER\n"
    "        (DNSKEY generation defaults to ZONE\n"
    "    -p protocol: default: 3 [dnssec]\n"
    "    -t type: AUTHCONF | NOAUTHCONF | NOAUTH | NOCONF (default: AUTHCONF)\n"
    "    -y: permit keys that might collide\n"
    "    -v verbose level\n"
    "Date options:\n"
    "    -P date/[+-]offset: set key publication date\n"
    "    -A date/[+-]offset: set key activation date\n"
    "    -R date/[+-]offset: set key revocation date\n"
    "    -I date/[+-]offset: set key inactivation date\n"
    "    -D date/[+-]offset: set key deletion date\n"
    "    -G: generate key only; do not set -P or -A\n"
    "    -C: generate a backward-compatible key, omitting all dates\n"
    "Output:\n"
    "     K<name>+<alg>+<id>.key, K<name>+<alg>+<id>.private\n"
)


def engine_present():
    out = subprocess.run(["openssl", "version", "-e"], capture_output=True, text=True)
    d = out.stdout.split('"')[1] if '"' in out.stdout else ""
    return bool(d) and os.path.exists(os.path.join(d, "pkcs11.so"))


@pytest.fixture(scope="module")
def token(tmp_path_factory):
    """A SoftHSM token with an EC P-256 key "eckey" and an RSA key "rsakey"."""
    if shutil.which("softhsm2-util") is None or not os.path.exists(MODULE):
        pytest.skip("SoftHSM is not installed")
    if not engine_present():
        pytest.skip("the crypto library's pkcs11 engine is not installed")
    d = tmp_path_factory.mktemp("hsm")
    (d / "tokens").mkdir()
    conf = d / "softhsm2.conf"
    conf.write_text(f"directories.tokendir = {d}/tokens\nobjectstore.backend = file\n"
                    "log.level = ERROR\n")
    env = dict(ENV, SOFTHSM2_CONF=str(conf), TARN_PKCS11_PIN=PIN)
    subprocess.run(["softhsm2-util", "--init-token", "--free", "--label", "tarn", "--so-pin",
                    "5678", "--pin", PIN], env=env, check=True, capture_output=True)
    keys = {}
    for label, ident, genargs in (("eckey", "01", ["-algorithm", "EC", "-pkeyopt",
                                                    "ec_paramgen_curve:P-256"]),
                                  ("rsakey", "02", ["-algorithm", "RSA", "-pkeyopt",
                                                    "rsa_keygen_bits:1024"])):
        pem = d / f"{label}.pem"
        if shutil.which("pkcs11-tool"):
            keytype = "EC:prime256v1" if label == "eckey" else "rsa:1024"
            subprocess.run(["pkcs11-tool", "--module", MODULE, "--login", "--pin", PIN,
                            "--keypairgen", "--key-type", keytype, "--label", label, "--id",
                            ident], env=env, check=True, capture_output=True)
            pub = subprocess.run(["pkcs11-tool", "--module", MODULE, "--read-object", "--type",
                                  "pubkey", "--label", label], env=env, check=True,
                                 capture_output=True).stdout
            from cryptography.hazmat.primitives.serialization import load_der_public_key
            keys[label] = load_der_public_key(pub)
        else:
            subprocess.run(["openssl", "genpkey", *genargs, "-out", str(pem)], check=True,
                           capture_output=True)
            subprocess.run(["softhsm2-util", "--import", str(pem), "--token", "tarn", "--label",
                            label, "--id", ident, "--pin", PIN], env=env, check=True,
                           capture_output=True)
            keys[label] = load_pem_private_key(pem.read_bytes(), None).public_key()
            pem.unlink()  # the token holds the only copy now
    return env, keys


def fetch(tmp_path, env, *args):
    return tool("tarn-hsmfetch", *args, cwd=tmp_path, env=env)


@pytest.mark.parametrize("args,prefix", [([], ""), (["-h"], ""),
                                         (["-F", "x"], "tarn-hsmfetch: invalid argument -F\n")])
def test_usage(tmp_path, args, prefix):
    p = tool("tarn-hsmfetch", *args, cwd=tmp_path)
    assert p.returncode == 255 and p.stdout == ""
    usage = p.stderr[len(prefix):]
    assert p.stderr.startswith(prefix)
    assert usage == USAGE.format(version=usage_version(usage))


# (arguments, label in the device, algorithm, record type, flags)
FETCHES = [
    (["-E", "pkcs11", "-a", "ECDSAP256SHA256", "-l", "eckey"], "eckey", 13, "DNSKEY", 256),
    (["-a", "ecdsap256sha256", "-l", "pkcs11:eckey", "-f", "KSK"], "eckey", 13, "DNSKEY", 257),
    (["-E", "pkcs11", "-a", "ECDSAP256SHA256", "-l", "pkcs11:eckey"], "eckey", 13, "DNSKEY", 256),
    (["-E", "pkcs11", "-a", "RSASHA256", "-l", "rsakey", "-f", "k", "-f", "r"],
     "rsakey", 8, "DNSKEY", 385),
    (["-E", "pkcs11", "-3", "-l", "rsakey"], "rsakey", 7, "DNSKEY", 256),
    (["-E", "pkcs11", "-l", "rsakey"], "rsakey", 5, "DNSKEY", 256),
    (["-E", "pkcs11", "-a", "ECDSAP256SHA256", "-l", "eckey", "-k", "-n", "host"],
     "eckey", 13, "KEY", 0x200),
]


@pytest.mark.parametrize("args,label,alg,rtype,flags", FETCHES, ids=[" ".join(f[0]) for f in FETCHES])
def test_fetch(tmp_path, token, args, label, alg, rtype, flags):
    env, keys = token
    before = int(time.time())
    p = fetch(tmp_path, env, *args, "Example.com")
    after = int(time.time())
    assert p.returncode == 0, p.stderr
    assert p.stderr == ""
    base = p.stdout.strip()
    tag = check_base(base, "Example.com.", alg)
    pub, priv = pair(tmp_path, base)
    assert os.stat(priv).st_mode & 0o777 == 0o600
    rec = KeyRecord(pub)
    assert rec.rdtype == dns.rdatatype.from_text(rtype)
    want = dns.dnssec.make_dnskey(keys[label], alg, flags=flags)
    assert rec.rdata == want
    assert rec.tag == tag
    fields = private_fields(priv)
    assert fields["Engine"] == "pkcs11" and fields["Label"] == "pkcs11:" + label
    # The key material stays in the device.
    assert not {"PrivateKey", "PrivateExponent", "Prime1", "Modulus"} & set(fields)
    for slot in ("Created", "Publish", "Activate"):
        assert before <= keytime(fields[slot]) <= after


def test_dates_and_ttl(tmp_path, token):
    env, _ = token
    now = int(time.time())
    p = fetch(tmp_path, env, "-E", "pkcs11", "-a", "ECDSAP256SHA256", "-l", "eckey", "-P", "+1d",
              "-A", "+2d", "-R", "+3d", "-I", "+1w", "-D", "+1d", "-L", "300", "d.example")
    assert p.returncode == 0, p.stderr
    # -D before -I is not warned about; -R on a key without the KSK flag is.
    assert p.stderr == ("tarn-hsmfetch: warning: Key is not flagged as a KSK, but -R was used. "
                        "Revoking a ZSK is legal, but undefined.\n")
    pub, priv = pair(tmp_path, p.stdout.strip())
    fields = private_fields(priv)
    for slot, offset in (("Publish", 86400), ("Activate", 2 * 86400), ("Revoke", 3 * 86400),
                         ("Inactive", 604800), ("Delete", 86400)):
        assert abs(keytime(fields[slot]) - now - offset) <= 5, slot
    assert KeyRecord(pub).ttl == 300

    for args, present, absent in ((["-G"], ["Created"], ["Publish", "Activate"]),
                                  (["-A", "+1d"], ["Publish", "Activate"], []),
                                  (["-P", "NONE"], ["Activate"], ["Publish"])):
        d = tmp_path / args[0].strip("-+")
        d.mkdir()
        p = fetch(tmp_path, env, "-K", d.name, "-E", "pkcs11", "-a", "ECDSAP256SHA256", "-l",
                  "eckey", *args, "d.example")
        assert p.returncode == 0, p.stderr
        fields = private_fields(pair(d, p.stdout.strip())[1])
        assert all(s in fields for s in present) and not any(s in fields for s in absent), args

    d = tmp_path / "old"
    d.mkdir()
    p = fetch(tmp_path, env, "-K", "old", "-C", "-E", "pkcs11", "-a", "ECDSAP256SHA256", "-l",
              "eckey", "d.example")
    assert p.returncode == 0, p.stderr
    fields = private_fields(pair(d, p.stdout.strip())[1])
    assert fields["Private-key-format"] == "v1.2" and "Created" not in fields


def test_collisions(tmp_path, token):
    env, keys = token
    args = ["-E", "pkcs11", "-a", "ECDSAP256SHA256", "-l", "eckey", "c.example"]
    p = fetch(tmp_path, env, *args)
    assert p.returncode == 0, p.stderr
    base = p.stdout.strip()
    files = snapshot(tmp_path)
    # The same device key again: an exact collision, which -y does not wave through.
    for extra in ([], ["-y"]):
        p = fetch(tmp_path, env, *extra, *args)
        assert p.returncode == 1
        assert p.stderr == fatal("tarn-hsmfetch", f"./{base} already exists\n")
    assert snapshot(tmp_path) == files

    # A key on disk whose tag is the device key's tag once revoked.
    (tmp_path / "rev").mkdir()
    rdata = dns.dnssec.make_dnskey(keys["eckey"], 13, flags=256 | 0x80)
    rtag = dns.dnssec.key_id(rdata)
    fake = "Kc.example.+013+%05d" % rtag
    (tmp_path / "rev" / (fake + ".key")).write_text(f"c.example. IN DNSKEY {rdata.to_text()}\n")
    (tmp_path / "rev" / (fake + ".private")).write_text(
        "Private-key-format: v1.3\nAlgorithm: 13 (ECDSAP256SHA256)\nExternal: yes\n")
    p = fetch(tmp_path, env, "-K", "rev", *args)
    assert p.returncode == 1
    assert p.stderr == fatal("tarn-hsmfetch",
                             f"rev/{base} could collide with another key upon revokation\n")
    assert sorted(os.listdir(tmp_path / "rev")) == [fake + ".key", fake + ".private"]
    p = fetch(tmp_path, env, "-K", "rev", "-y", *args)
    assert p.returncode == 0
    assert p.stderr == (f"tarn-hsmfetch: WARNING: Key rev/{base} could collide with another key "
                        "upon revokation.  If you plan to revoke keys, destroy this key and "
                        "generate a different one.\n")
    assert (tmp_path / "rev" / (base + ".private")).exists()


REFUSALS = [
    (["example.com"], fatal("tarn-hsmfetch", "the key label was not specified")),
    (["-l", "eckey"], fatal("tarn-hsmfetch", "the key name was not specified")),
    (["-l", "eckey", "a", "b"], fatal("tarn-hsmfetch", "extraneous arguments")),
    (["-a", "rsa", "-l", "eckey", "x"], "The use of RSA (RSAMD5) is not recommended.\n"
     "If you still wish to use RSA (RSAMD5) please specify \"-a RSAMD5\"\n"),
    (["-a", "FOO", "-l", "eckey", "x"], fatal("tarn-hsmfetch", "unknown algorithm FOO")),
    (["-3", "-a", "RSASHA1", "-l", "rsakey", "x"],
     fatal("tarn-hsmfetch", "RSASHA1 is incompatible with NSEC3; do not use the -3 option")),
    (["-k", "-l", "eckey", "x"], fatal("tarn-hsmfetch", "no nametype specified")),
    (["-a", "DH", "-n", "zone", "-l", "eckey", "x"],
     fatal("tarn-hsmfetch", "a key with algorithm 'DH' cannot be a zone key")),
    (["-n", "host", "-l", "eckey", "x"], fatal("tarn-hsmfetch", "invalid DNSKEY nametype host")),
    (["-p", "2", "-l", "eckey", "x"], fatal("tarn-hsmfetch", "invalid DNSKEY protocol: 2")),
    (["-p", "300", "-l", "eckey", "x"], fatal("tarn-hsmfetch", "-p must be followed by a number [0..255]")),
    (["-f", "z", "-l", "eckey", "x"], fatal("tarn-hsmfetch", "unknown flag 'z'")),
    (["-P", "now", "-P", "now", "-l", "eckey", "x"], fatal("tarn-hsmfetch", "-P specified more than once")),
    (["-K", "/nonexistent", "-l", "eckey", "x"], "tarn-hsmfetch: fatal: cannot open directory /nonexistent: "),
    (["-E", "bogus", "-l", "eckey", "x"], "tarn-hsmfetch: fatal: could not initialize dst: "),
    # Without -E a bare label names no device.
    (["-a", "ECDSAP256SHA256", "-l", "eckey", "x"],
     "tarn-hsmfetch: fatal: failed to get key x./ECDSAP256SHA256: "),
    (["-E", "pkcs11", "-a", "ECDSAP256SHA256", "-l", "nothere", "x"],
     "tarn-hsmfetch: fatal: failed to get key x./ECDSAP256SHA256: "),
    (["-E", "pkcs11", "-a", "ECDSAP384SHA384", "-l", "eckey", "x"],
     "tarn-hsmfetch: fatal: failed to get key x./ECDSAP384SHA384: "),
    (["-E", "pkcs11", "-a", "ECDSAP256SHA256", "-l", "eckey", "-G", "-A", "now", "x"],
     fatal("tarn-hsmfetch", "cannot use -G together with -P or -A options")),
    (["-E", "pkcs11", "-a", "ECDSAP256SHA256", "-l", "eckey", "-C", "-D", "none", "x"],
     fatal("tarn-hsmfetch", "cannot use -C together with -P, -A, -R, -I, -D, or -G options")),
]


@pytest.mark.parametrize("args,message", REFUSALS, ids=[" ".join(r[0]) for r in REFUSALS])
def test_refusals(tmp_path, token, args, message):
    env, _ = token
    p = fetch(tmp_path, env, *args)
    assert p.returncode == 1 and p.stdout == ""
    if message.endswith("\n"):
        assert p.stderr == message
    else:
        # The engine may say more about a key it cannot find before our message.
        assert p.stderr.startswith(message) or "\n" + message in p.stderr, p.stderr
        assert p.stderr.endswith("\n")
    assert snapshot(tmp_path) == {}


def test_device_key_signs_for_dnspython(tmp_path, token):
    env, keys = token
    driver = BIN / "tarn-test-keytool"
    if not driver.exists():
        pytest.skip("tarn-test-keytool is not built")
    for label, alg in (("eckey", 13), ("rsakey", 8)):
        p = fetch(tmp_path, env, "-E", "pkcs11", "-a", str(alg), "-l", label, "-f", "KSK",
                  "example.com")
        assert p.returncode == 0, p.stderr
        base = p.stdout.strip()
        rec = KeyRecord(pair(tmp_path, base)[0])
        rdatas = ["192.0.2.1", "192.0.2.2"]
        s = run([driver, "signfile", tmp_path / base, "www.example.com.", "A", "300", *rdatas],
                env=env)
        assert s.returncode == 0, s.stderr
        keyline, sigline = s.stdout.strip().splitlines()
        assert dns.rdata.from_text("IN", "DNSKEY", keyline.split(None, 4)[4]) == rec.rdata
        owner, ttl, rdclass, rtype, data = sigline.split(None, 4)
        sigset = dns.rrset.from_text(owner, int(ttl), rdclass, rtype, data)
        keyset = dns.rrset.from_rdata("example.com.", 300, rec.rdata)
        rrset = dns.rrset.from_text("www.example.com.", 300, "IN", "A", *rdatas)
        dns.dnssec.validate(rrset, sigset, {dns.name.from_text("example.com."): keyset},
                            policy=dns.dnssec.allow_all_policy)
