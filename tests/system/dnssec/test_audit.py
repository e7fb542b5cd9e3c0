"""tarn-audit refuses zones that are not completely and correctly signed.

Each corruption of a correctly signed zone (signed by tarn-seal, then changed
with dnspython) must end with its message and status 1; ldns-verify-zone, an
independent verifier, refuses the same zone, which shows that the corruption
is real. Also: good zones pass, those signed here and those signed by
ldns-signzone (an independent signer); a signature at a delegation only warns;
usage errors exit non-zero.
"""
import base64
import subprocess
import time

import dns.name
import dns.rdata
import dns.rdataclass
import dns.rdataset
import dns.rdatatype
import dns.zone
import pytest

from conftest import program

ORIGIN = "example."

ZONE = """$ORIGIN example.
$TTL 300
@        SOA   ns1 hostmaster 1 3600 900 604800 300
@        NS    ns1
ns1      A     192.0.2.1
mail     A     192.0.2.2
www      CNAME mail
a.b      A     192.0.2.3
secure   NS    ns.secure.net.
secure   DS    12345 13 2 0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF
"""
INSECURE = "insecure NS ns.insecure\nns.insecure A 192.0.2.53\n"


def run(argv, cwd):
    return subprocess.run([str(a) for a in argv], cwd=str(cwd), capture_output=True, text=True,
                          timeout=120)


@pytest.fixture(scope="module")
def zones(tmp_path_factory):
    """Signed zones of ZONE: NSEC, NSEC3, NSEC3 lacking the insecure delegation
    (its NS set is added after signing), and one signed long ago."""
    seal = program("tarn-seal")
    d = tmp_path_factory.mktemp("audit")
    keys = ""
    for ksk in (True, False):
        while True:
            r = run(["ldns-keygen", "-a", "ECDSAP256SHA256"] + (["-k"] if ksk else []) +
                    [ORIGIN], d)
            assert r.returncode == 0, r.stderr
            base = r.stdout.strip()
            # ldns-keygen may drop leading zero bytes of the private value; the
            # key layer reads only full-width values: make such a pair again.
            value = (d / (base + ".private")).read_text().split("PrivateKey: ")[1].split()[0]
            if len(base64.b64decode(value)) == 32:
                break
        keys += (d / (base + ".key")).read_text()
    (d / "zone").write_text(ZONE + INSECURE + keys)
    (d / "zone-without-insecure").write_text(ZONE + keys)
    now = int(time.time())
    past = [time.strftime("%Y%m%d%H%M%S", time.gmtime(t)) for t in (now - 9 * 86400,
                                                                     now - 8 * 86400)]
    for args, src, out in ((["-n", "2"], "zone", "nsec"),
                           (["-3", "ab", "-H", "3"], "zone", "nsec3"),
                           (["-3", "ab", "-H", "3"], "zone-without-insecure", "nsec3-partial"),
                           (["-P", "-s", past[0], "-e", past[1]], "zone", "expired")):
        r = run([seal, *args, "-o", ORIGIN, "-f", out, src], d)
        assert r.returncode == 0, r.stderr
    return d


def load(d, name):
    return dns.zone.from_file(str(d / name), ORIGIN, relativize=False, check_origin=False)


def node(z, name):
    return z.get_node(name)


def delete(z, name, rdtype, covers="NONE"):
    node(z, name).delete_rdataset(dns.rdataclass.IN, dns.rdatatype.from_text(rdtype),
                                  covers=dns.rdatatype.from_text(covers))


def replace(z, name, ttl, rdtype, *texts):
    rds = dns.rdataset.Rdataset(dns.rdataclass.IN, dns.rdatatype.from_text(rdtype))
    for t in texts:
        rds.add(dns.rdata.from_text(dns.rdataclass.IN, rds.rdtype, t, origin=dns.name.root,
                                    relativize=False), ttl)
    z.find_node(name, create=True).replace_rdataset(rds)


def changed_record(z, d):
    replace(z, "mail.example.", 300, "A", "192.0.2.22")


def missing_signature(z, d):
    delete(z, "mail.example.", "RRSIG", "A")


def missing_nsec(z, d):
    delete(z, "ns1.example.", "NSEC")
    delete(z, "ns1.example.", "RRSIG", "NSEC")


def nsec_next_mismatch(z, d):
    replace(z, "mail.example.", 300, "NSEC", "secure.example. A RRSIG NSEC")


def ttl_mismatch(z, d):
    node(z, "mail.example.").find_rdataset(dns.rdataclass.IN, dns.rdatatype.A).ttl = 600


def nsec3_hole(z, d):
    # The NSEC3 record of www goes, with its signature: the chain breaks.
    r = subprocess.run(["ldns-nsec3-hash", "-t", "3", "-s", "ab", "www.example."],
                       capture_output=True, text=True)
    owner = r.stdout.strip().rstrip(".") + ".example."
    assert z.get_node(owner) is not None
    z.delete_node(owner)
    return owner


def nsec3_insecure_without_optout(z, d):
    for line in INSECURE.splitlines():
        owner, rdtype, data = line.split(None, 2)
        replace(z, owner + ".example.", 300, rdtype,
                data if rdtype != "NS" else data + ".example.")


def expired_signature(z, d):
    old = load(d, "expired")
    node(z, "mail.example.").replace_rdataset(node(old, "mail.example.").find_rdataset(
        dns.rdataclass.IN, dns.rdatatype.RRSIG, dns.rdatatype.A))


def no_keys(z, d):
    delete(z, "example.", "DNSKEY")
    delete(z, "example.", "RRSIG", "DNSKEY")


def unsigned_keys(z, d):
    delete(z, "example.", "RRSIG", "DNSKEY")


def nsec_on_glue(z, d):
    replace(z, "ns.insecure.example.", 300, "NSEC", "secure.example. A RRSIG NSEC")


FAILED = "tarn-audit: fatal: DNSSEC completeness test failed.\n"
FAILED_NODE = "tarn-audit: fatal: DNSSEC completeness test failed (failure).\n"
# A node whose NSEC3 record cannot be found fails with the look-up's result.
FAILED_LOOKUP = "tarn-audit: fatal: DNSSEC completeness test failed (not found).\n"
NOT_FULLY = "The zone is not fully signed for the following algorithms: ECDSAP256SHA256.\n"

CORRUPTIONS = [
    # name, signed zone, change, expected lines (owner placeholders filled in)
    ("changed-record", "nsec", changed_record,
     ["No correct ECDSAP256SHA256 signature for mail.example. A\n", NOT_FULLY, FAILED]),
    ("missing-signature", "nsec", missing_signature,
     ["No signatures for mail.example./A\n", NOT_FULLY, FAILED]),
    ("ttl-mismatch", "nsec", ttl_mismatch,
     ["TTL mismatch for mail.example. A keytag ",
      "No correct ECDSAP256SHA256 signature for mail.example. A\n", FAILED]),
    ("missing-nsec", "nsec", missing_nsec, ["Missing NSEC record for ns1.example.\n", FAILED_NODE]),
    ("nsec-next-mismatch", "nsec", nsec_next_mismatch,
     ["Bad NSEC record for mail.example., next name mismatch (expected:ns1.example., "
      "found:secure.example.)\n",
      "No correct ECDSAP256SHA256 signature for mail.example. NSEC\n", FAILED]),
    ("nsec3-hole", "nsec3", nsec3_hole,
     ["Missing NSEC3 record for www.example. ({owner})\n", "Break in NSEC3 chain at: ",
      FAILED_LOOKUP]),
    ("insecure-delegation-without-optout", "nsec3-partial", nsec3_insecure_without_optout,
     ["Missing NSEC3 record for insecure.example. (", FAILED_LOOKUP]),
    ("expired-signature", "nsec", expired_signature,
     ["No correct ECDSAP256SHA256 signature for mail.example. A\n", NOT_FULLY, FAILED]),
    ("no-keys", "nsec", no_keys, ["tarn-audit: fatal: Zone contains no DNSSEC keys\n\n"]),
    ("unsigned-keys", "nsec", unsigned_keys,
     ["tarn-audit: fatal: DNSKEY is not signed (keys offline or inactive?)\n\n"]),
    ("nsec-on-glue", "nsec", nsec_on_glue,
     ["tarn-audit: fatal: unexpected NSEC RRset at ns.insecure.example.\n\n"]),
]


# Cases the independent verifier lets pass: a TTL that differs from the one the
# signature covers still validates (resolvers use the original TTL), but a
# zone published that way is not what was signed.
LDNS_ACCEPTS = {"ttl-mismatch"}


@pytest.mark.parametrize("name,base,change,lines", CORRUPTIONS, ids=[c[0] for c in CORRUPTIONS])
def test_corrupted_zones_are_refused(zones, tmp_path, name, base, change, lines):
    audit = program("tarn-audit")
    z = load(zones, base)
    owner = change(z, zones)
    z.to_file(str(tmp_path / "zone"), relativize=False)
    r = run([audit, "-o", ORIGIN, "zone"], tmp_path)
    assert r.returncode == 1, r.stderr
    assert r.stderr.startswith("Loading zone 'example.' from file 'zone'\n")
    for line in lines:
        assert line.format(owner=owner) in r.stderr, r.stderr
    assert "Zone fully signed" not in r.stderr
    ldns = subprocess.run(["ldns-verify-zone", str(tmp_path / "zone")], capture_output=True,
                          text=True)
    assert (ldns.returncode == 0) == (name in LDNS_ACCEPTS), ldns.stdout


def test_good_zones_pass(zones):
    audit = program("tarn-audit")
    for base in ("nsec", "nsec3", "nsec3-partial"):
        r = run([audit, "-o", ORIGIN, base], zones)
        assert r.returncode == 0, r.stderr
        assert r.stderr.endswith(
            "Zone fully signed:\n"
            "Algorithm: ECDSAP256SHA256: KSKs: 1 active, 0 stand-by, 0 revoked\n"
            "                            ZSKs: 1 active, 0 stand-by, 0 revoked\n")
    # -x: ZSK stand-by counts are shown as "present".
    r = run([audit, "-x", "-o", ORIGIN, "nsec"], zones)
    assert r.returncode == 0, r.stderr
    assert "ZSKs: 1 active, 0 present, 0 revoked\n" in r.stderr


@pytest.mark.parametrize("args", [[], ["-n", "-s", "ab", "-t", "4"], ["-n", "-p", "-s", "cd"]],
                         ids=["nsec", "nsec3", "nsec3-optout"])
def test_zones_of_an_independent_signer_pass(zones, tmp_path, args):
    keys = sorted(p.name[:-len(".private")] for p in zones.iterdir() if p.suffix == ".private")
    for k in keys:
        for ext in (".key", ".private"):
            (tmp_path / (k + ext)).write_text((zones / (k + ext)).read_text())
    (tmp_path / "zone").write_text((zones / "zone").read_text())
    r = run(["ldns-signzone", *args, "-o", ORIGIN, "-f", "signed", "zone", *keys], tmp_path)
    assert r.returncode == 0, r.stderr
    r = run([program("tarn-audit"), "-o", ORIGIN, "signed"], tmp_path)
    assert r.returncode == 0, r.stderr
    assert "Zone fully signed:\n" in r.stderr


def test_signature_at_a_delegation_only_warns(zones, tmp_path):
    audit = program("tarn-audit")
    z = load(zones, "nsec")
    sig = node(z, "mail.example.").find_rdataset(dns.rdataclass.IN, dns.rdatatype.RRSIG,
                                                 dns.rdatatype.A)
    text = "NS " + sig[0].to_text().split(None, 1)[1]
    replace(z, "insecure.example.", 300, "RRSIG", text)
    z.to_file(str(tmp_path / "zone"), relativize=False)
    r = run([audit, "-o", ORIGIN, "zone"], tmp_path)
    assert r.returncode == 0, r.stderr
    assert "Warning: Found unexpected signatures for insecure.example./NS\n" in r.stderr


USAGE = "Usage:\n\ttarn-audit [options] zonefile [keys]\n\nVersion: "


@pytest.mark.parametrize("args,status,start", [
    ([], 1, USAGE),
    (["-h"], 0, USAGE),
    (["-Q", "nsec"], 1, "tarn-audit: invalid argument -Q\n" + USAGE),
    (["-v", "2x", "nsec"], 1, "tarn-audit: fatal: verbose level must be numeric\n"),
    (["-I", "bogus", "nsec"], 1, "tarn-audit: fatal: unknown file format: bogus\n\n"),
    (["-c", "bogus", "nsec"], 1, "tarn-audit: fatal: unknown class bogus\n"),
    (["-I", "raw", "-o", ORIGIN, "nsec"], 1,
     "Loading zone 'example.' from file 'nsec'\n"),
], ids=["none", "help", "unknown-option", "verbose", "format", "class", "raw-on-text"])
def test_usage_and_errors(zones, args, status, start):
    r = run([program("tarn-audit"), *args], zones)
    assert r.returncode == status, r.stderr
    assert r.stderr.startswith(start), r.stderr
    if "raw" in args:
        assert "tarn-audit: fatal: failed loading zone from 'nsec': " in r.stderr


def test_origin_defaults_to_the_file_name(zones, tmp_path):
    (tmp_path / "example.").write_text((zones / "nsec").read_text())
    r = run([program("tarn-audit"), "example."], tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stderr.startswith("Loading zone 'example.' from file 'example.'\n")
