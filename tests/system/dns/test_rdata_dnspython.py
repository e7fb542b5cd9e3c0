"""Record data of every type against dnspython, an independent implementation.

For each record of the corpus:
  1. our wire form of the presentation text equals dnspython's;
  2. our text of dnspython's wire form equals dnspython's text (unbroken base64
     and hex), up to the documented differences below;
  3. dnspython reads our text back to the same wire form.
Types dnspython has no format for are compared through the generic RFC 3597 form
and checked against hand-made wire data.

The library is driven through tarn-test-rdata (tests/tools/rdata-conv.cc).
"""
import os
import pathlib
import re
import subprocess

import dns.rdata
import dns.rdataclass
import dns.rdatatype
import pytest

BUILD = pathlib.Path(os.environ.get("TARN_BUILD", "/work/main/build/debug"))
DRIVER = BUILD / "bin" / "tarn-test-rdata"

B64 = "AwEAAcMnWBKLuvG/LwnPVykcmpvnntwxfshHlHRhlY0F3oz8AMcuF8gw9McCw+BoC2YxWaiTpNPuxjSNhUlBtcbqaZ8="
HASH = "2t7b4g4vsa5smi47k61mv5bv1a22bojr"

def generic(hexwire):
    return "\\# %d %s" % (len(hexwire) // 2, hexwire)


# Records dnspython can only take in the generic form (it wants a word for the
# empty key or MAC): gss-tsig. with no key; hmac-sha256. with no MAC, BADKEY.
TKEY_NOKEY = generic("086773732d7473696700" "6553f100" "65554280" "0003" "0000" "0000" "0000")
TSIG_NOMAC = generic("0b686d61632d73686132353600" "00006553f100" "012c" "0000" "1234" "0011" "0000")

CORPUS = [
    ("IN", "A", "192.0.2.1"),
    ("IN", "A", "0.0.0.0"),
    ("CH", "A", "host.example. 1234"),
    ("IN", "NS", "ns1.example.com."),
    ("IN", "NS", "."),
    ("IN", "CNAME", "Alias.Example."),
    ("IN", "SOA", "ns1.example. hostmaster.example. 2024010101 7200 3600 1209600 300"),
    ("IN", "SOA", "a. b\\.c.example. 4294967295 0 0 0 0"),
    ("IN", "WKS", "192.0.2.5 6 21 23 25 80"),
    ("IN", "WKS", "192.0.2.5 17 53 65535"),
    ("IN", "WKS", "192.0.2.5 6"),
    ("IN", "PTR", "host.example."),
    ("IN", "HINFO", '"PC-Intel-700mhz" "Linux 2.4"'),
    ("IN", "HINFO", '"" ""'),
    ("IN", "MX", "10 mail.example."),
    ("IN", "MX", "0 ."),
    ("IN", "TXT", '"hello world"'),
    ("IN", "TXT", '"a" "b c" ""'),
    ("IN", "TXT", '"quote \\" backslash \\\\ semicolon ; tab \\009 high \\255"'),
    ("IN", "TXT", '"' + "x" * 255 + '"'),
    ("IN", "RP", "admin.example. txt.example."),
    ("IN", "RP", ". ."),
    ("IN", "AFSDB", "1 afs.example."),
    ("IN", "X25", '"311061700956"'),
    ("IN", "ISDN", '"150862028003217" "004"'),
    ("IN", "ISDN", '"150862028003217"'),
    ("IN", "RT", "10 relay.example."),
    ("IN", "NSAP", "0x47000580005a0000000001e133ffffff00016100"),
    ("IN", "NSAP-PTR", "nsap.example."),
    ("IN", "PX", "10 map.example. x400.example."),
    ("IN", "GPOS", '"-32.6882" "116.8652" "10.0"'),
    ("IN", "AAAA", "2001:db8::1"),
    ("IN", "AAAA", "::ffff:192.0.2.1"),
    ("IN", "LOC", "52 22 23.000 N 4 53 32.000 E -2.00m"),
    ("IN", "LOC", "42 21 54.500 N 71 6 18.000 W -24.00m 30.00m 10000.00m 10.00m"),
    ("IN", "LOC", "0 0 0.000 S 180 0 0.000 W 42849672.95m 1.00m 1.00m 1.00m"),
    ("IN", "LOC", "90 0 0.000 N 0 0 0.000 E 0.00m 90000000.00m 0.00m 0.00m"),
    ("IN", "SRV", "0 5 5060 sipserver.example."),
    ("IN", "NAPTR", '100 10 "S" "SIP+D2U" "" _sip._udp.example.'),
    ("IN", "NAPTR", '100 50 "a" "z3950+N2L+N2C" "!^urn:cid:.+@([^\\\\.]+\\\\.)(.*)$!\\\\2!i" .'),
    ("IN", "KX", "10 kx.example."),
    ("IN", "CERT", "PGP 0 0 " + B64),
    ("IN", "CERT", "65000 12345 RSASHA256 " + B64),
    ("IN", "CERT", "IPKIX 1 7 " + B64),
    ("IN", "CERT", "URI 1 DSANSEC3SHA1 " + B64),
    ("IN", "DNAME", "target.example."),
    ("IN", "APL", "1:192.168.32.0/21 !1:192.168.38.0/28"),
    ("IN", "APL", "1:224.0.0.0/4 2:ff00::/8 !2:2001:db8::1/128 1:0.0.0.0/0"),
    ("IN", "DS", "60485 5 1 2BB183AF5F22588179A53B0A98631FAD1A292118"),
    ("IN", "DS", "12345 8 2 " + "AB" * 32),
    ("IN", "SSHFP", "2 1 123456789ABCDEF67890123456789ABCDEF67890"),
    ("IN", "IPSECKEY", "10 0 2 . " + B64),
    ("IN", "IPSECKEY", "10 1 2 192.0.2.38 " + B64),
    ("IN", "IPSECKEY", "10 2 2 2001:db8:0:8002::2000:1 " + B64),
    ("IN", "IPSECKEY", "10 3 2 mygateway.example.com. " + B64),
    ("IN", "RRSIG", "A 8 3 86400 20300101000000 20240101000000 2642 example. " + B64),
    ("IN", "RRSIG", "TYPE65000 13 0 0 20240101000000 19700101000000 65535 . " + B64),
    ("IN", "NSEC", "host.example. A MX RRSIG NSEC TYPE1234"),
    ("IN", "NSEC", "Upper.Example. NS SOA RRSIG NSEC DNSKEY TYPE65535"),
    ("IN", "DNSKEY", "257 3 8 " + B64),
    ("IN", "DNSKEY", "256 3 13 " + B64),
    ("IN", "DHCID", "AAIBY2/AuCccgoJbsaxcQc9TUapptP69lOjxfNuVAA2kjEA="),
    ("IN", "NSEC3", "1 1 12 AABBCCDD " + HASH + " A RRSIG"),
    ("IN", "NSEC3", "1 0 0 - " + HASH),
    ("IN", "NSEC3", "1 0 65535 - " + HASH + " NS SOA MX TXT AAAA RRSIG DNSKEY NSEC3PARAM TYPE4000"),
    ("IN", "NSEC3PARAM", "1 0 12 AABBCCDD"),
    ("IN", "NSEC3PARAM", "1 1 0 -"),
    ("IN", "TLSA", "3 1 1 " + "0D" * 32),
    ("IN", "SMIMEA", "3 0 0 " + "C0FFEE" * 10),
    ("IN", "HIP", "2 200100107B1A74DF365639CC39F1D578 " + B64),
    ("IN", "HIP", "2 200100107B1A74DF365639CC39F1D578 " + B64 + " rvs1.example.com. rvs2.example.com."),
    ("IN", "CDS", "0 0 0 00"),
    ("IN", "CDNSKEY", "257 3 8 " + B64),
    ("IN", "OPENPGPKEY", B64),
    ("IN", "CSYNC", "66 3 A NS AAAA"),
    ("IN", "ZONEMD", "2018031900 1 1 " + "FE" * 48),
    ("IN", "SPF", '"v=spf1 +mx a:colo.example.org/28 -all"'),
    ("ANY", "TKEY", "gss-tsig. 1700000000 1700086400 3 0 " + B64),
    ("ANY", "TKEY", "gss-tsig. 1700000000 1700086400 3 18 " + B64 + " AAAA"),
    ("ANY", "TKEY", TKEY_NOKEY),
    ("ANY", "TSIG", "hmac-sha256. 1700000000 300 32 " + "A" * 43 + "= 4660 NOERROR 0"),
    ("ANY", "TSIG", TSIG_NOMAC),
    ("ANY", "TSIG", "hmac-md5.sig-alg.reg.int. 281474976710655 65535 16 " + "B" * 20 + "AA== 1 BADTIME 6 AAAAAAAA"),
    ("IN", "URI", '10 1 "ftp://ftp1.example.com/public"'),
    ("IN", "URI", '1 0 "http://example.com/a%20b"'),
    ("IN", "CAA", '0 issue "ca.example.net"'),
    ("IN", "CAA", '128 tbs "Unknown \\"quoted\\" value"'),
    ("IN", "CAA", '0 iodef ""'),
    ("IN", "DLV", "60485 5 1 2BB183AF5F22588179A53B0A98631FAD1A292118"),
    ("IN", "TYPE65280", "\\# 4 0a000001"),
    ("CLASS3456", "TYPE3456", "\\# 0"),
    ("IN", "A", "\\# 4 c0000201"),
    ("IN", "MX", "\\# 5 000a016100"),
]

# Types dnspython (2.3) has no format for, checked against hand-made wire data:
# (class, type, our text, wire hex).
OWN_FORMAT = [
    ("HS", "A", "10.1.2.3", "0a010203"),
    ("IN", "MD", "md.example.", "026d64076578616d706c6500"),
    ("IN", "MF", "mf.example.", "026d66076578616d706c6500"),
    ("IN", "MB", "mb.example.", "026d62076578616d706c6500"),
    ("IN", "MG", "mg.example.", "026d67076578616d706c6500"),
    ("IN", "MR", "mr.example.", "026d72076578616d706c6500"),
    ("IN", "MINFO", "rm.example. em.example.", "02726d076578616d706c650002656d076578616d706c6500"),
    ("IN", "NULL", "\\# 3 010203", "010203"),
    ("IN", "KEY", "512 255 1 AQID", "0200ff01010203"),
    ("IN", "KEY", "49152 3 3", "c0000303"),
    ("IN", "SIG", "NXT 1 2 3600 20240201000000 20240101000000 1 example. AQID",
     "001e01020000 0e10 65badf00 65920080 0001 076578616d706c6500 010203"),
    ("IN", "NXT", "next.example. A NS SOA NXT", "046e657874076578616d706c6500 6200 0002"),
    ("IN", "A6", "0 2001:db8::1", "00 20010db8000000000000000000000001"),
    ("IN", "A6", "64 ::1:2:3:4 prefix.example.", "40 0001000200030004 06707265666978076578616d706c6500"),
    ("IN", "A6", "128 prefix.example.", "80 06707265666978076578616d706c6500"),
    ("IN", "KEYDATA", "20240101000000 20240102000000 19700101000000 257 3 8 AQID",
     "65920080 65935200 00000000 0101 03 08 010203"),
    ("IN", "TA", "1 2 3 ABCD", "0001 02 03 abcd"),
]

# Where our text differs from dnspython's on purpose:
#   type: (reason, function normalising both texts before comparing)
def _lower(s):
    return s.lower()


DIFFERENCES = {
    "DS": ("hex digits in upper case, the master-file convention", _lower),
    "CDS": ("hex digits in upper case", _lower),
    "DLV": ("hex digits in upper case", _lower),
    "SSHFP": ("hex digits in upper case", _lower),
    "TLSA": ("hex digits in upper case", _lower),
    "SMIMEA": ("hex digits in upper case", _lower),
    "ZONEMD": ("hex digits in upper case", _lower),
    "NSEC3": ("salt in upper-case hex (the hash stays lower-case base32hex)", _lower),
    "NSEC3PARAM": ("salt in upper-case hex", _lower),
    "HIP": ("HIT in upper-case hex", _lower),
    "TYPE65280": ("generic hex in upper case", _lower),
    "TYPE3456": ("no blank after \\# 0 when there is no data", str.rstrip),
    "GPOS": ("fields written as quoted character strings, as RFC 1712 has them",
             lambda s: s.replace('"', "")),
    "WKS": ("no blank after the protocol when no port is set", str.rstrip),
    "CERT": ("algorithms 6 and 7 written NSEC3DSA and NSEC3RSASHA1",
             lambda s: s.replace("RSASHA1NSEC3SHA1", "NSEC3RSASHA1").replace("DSANSEC3SHA1", "NSEC3DSA")),
    "TKEY": ("an empty key is left out instead of leaving a trailing blank", str.rstrip),
    "TSIG": ("an empty MAC is left out instead of leaving two blanks",
             lambda s: s.replace("  ", " ")),
}

# Only the text comparison is made for these: dnspython cannot read its own text
# of an empty TKEY key or TSIG MAC back (it expects a word there), and it does not
# know the NSEC3DSA / NSEC3RSASHA1 spellings this system writes for algorithms 6
# and 7 (this system reads dnspython's spellings too).
NO_READBACK = {
    ("ANY", "TKEY", TKEY_NOKEY),
    ("ANY", "TSIG", TSIG_NOMAC),
    ("IN", "CERT", "IPKIX 1 7 " + B64),
    ("IN", "CERT", "URI 1 DSANSEC3SHA1 " + B64),
}


def run_driver(lines, wire=False):
    if not DRIVER.exists():
        pytest.skip(f"{DRIVER} is not built")
    argv = [str(DRIVER)] + (["-w"] if wire else [])
    out = subprocess.run(argv, input="".join(l + "\n" for l in lines), capture_output=True,
                         text=True, timeout=60, check=True)
    result = out.stdout.split("\n")[:-1]
    assert len(result) == len(lines), out.stderr
    return result


def dnspython_rdata(cls, typ, text):
    return dns.rdata.from_text(dns.rdataclass.from_text(cls), dns.rdatatype.from_text(typ), text)


def test_text_to_wire_matches_dnspython():
    ours = run_driver([f"{c} {t} {x}" for c, t, x in CORPUS])
    wrong = []
    for (c, t, x), hexwire in zip(CORPUS, ours):
        expected = dnspython_rdata(c, t, x).to_wire().hex()
        if hexwire != expected:
            wrong.append(f"{c} {t} {x}: ours {hexwire} theirs {expected}")
    assert not wrong, "\n".join(wrong)


def test_wire_to_text_matches_dnspython():
    rdatas = [dnspython_rdata(c, t, x) for c, t, x in CORPUS]
    ours = run_driver([f"{c} {t} {rd.to_wire().hex()}" for (c, t, _), rd in zip(CORPUS, rdatas)],
                      wire=True)
    wrong = []
    for (c, t, x), rd, text in zip(CORPUS, rdatas, ours):
        # dnspython's text of the wire form (not of its parse of our corpus text).
        rd = dns.rdata.from_wire(rd.rdclass, rd.rdtype, rd.to_wire(), 0, len(rd.to_wire()))
        try:
            theirs = rd.to_text(chunksize=0)
        except TypeError:  # TSIG and TKEY never split
            theirs = rd.to_text()
        norm = DIFFERENCES.get(t, (None, lambda s: s))[1]
        if norm(text) != norm(theirs):
            wrong.append(f"{c} {t}: ours {text!r} theirs {theirs!r}")
            continue
        if (c, t, x) in NO_READBACK:
            continue
        # dnspython reads our text back to the same data.
        back = dns.rdata.from_text(rd.rdclass, rd.rdtype, text)
        if back.to_wire() != rd.to_wire():
            wrong.append(f"{c} {t}: {text!r} reads back differently")
    assert not wrong, "\n".join(wrong)


def test_types_without_dnspython_format():
    lines = [f"{c} {t} {x}" for c, t, x, _ in OWN_FORMAT]
    ours = run_driver(lines)
    for (c, t, x, w), hexwire in zip(OWN_FORMAT, ours):
        expected = w.replace(" ", "")
        assert hexwire == expected, f"{c} {t} {x}"
        # dnspython's generic reader agrees on the bytes.
        number = "TYPE65533" if t == "KEYDATA" else t
        generic = dnspython_rdata(c, number, f"\\# {len(expected) // 2} {expected}")
        assert generic.to_wire().hex() == expected
    texts = run_driver([f"{c} {t} {w.replace(' ', '')}" for c, t, _, w in OWN_FORMAT], wire=True)
    for (c, t, x, _), text in zip(OWN_FORMAT, texts):
        assert text == x, f"{c} {t}"


# Text that both implementations refuse (the reason is ours).
BAD = [
    ("IN", "A", "192.0.2"),
    ("IN", "A", "192.0.2.256"),
    ("IN", "AAAA", "2001:db8::1::2"),
    ("IN", "MX", "65536 mail.example."),
    ("IN", "MX", "10"),
    ("IN", "TXT", '"' + "x" * 256 + '"'),
    ("IN", "DS", "1 2 3 XYZ"),
    ("IN", "DNSKEY", "257 3 8 AQI"),
    ("IN", "NSEC3PARAM", "1 0 12 ABC"),
    ("IN", "NSEC", "next.example. A NOTATYPE"),
    ("IN", "CAA", "0 is-sue \"x\""),
    ("IN", "SOA", "ns. admin. 1 2 3 4"),
    ("IN", "A", "\\# 3 c00002"),
    ("IN", "A", "\\# 5 c000020101"),
    ("IN", "LOC", "91 0 0.000 N 0 0 0.000 E 0m"),
    ("IN", "SRV", "1 2 3"),
]


def test_bad_text_refused_by_both():
    ours = run_driver([f"{c} {t} {x}" for c, t, x in BAD])
    for (c, t, x), out in zip(BAD, ours):
        assert out.startswith("ERR "), f"{c} {t} {x}: {out}"
        with pytest.raises(Exception):
            dnspython_rdata(c, t, x).to_wire()
