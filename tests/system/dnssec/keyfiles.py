"""Helpers of the key-tool tests: running a tool, reading key file pairs back.

Key files are judged with dnspython (an independent implementation): the
record in a ".key" file is parsed by it and its key tag computed by it.
"""
import calendar
import os
import pathlib
import re
import stat
import time

import dns.dnssec
import dns.name
import dns.rdata
import dns.rdataclass
import dns.rdatatype
from dns.rdtypes.ANY.DNSKEY import DNSKEY

from conftest import program, run

ENV = dict(os.environ, TZ="UTC")


def tool(name, *args, cwd, input="", env=None):
    """Runs one of the tools; stdin is a pipe, so the tools stay quiet."""
    return run([program(name), *args], cwd=cwd, input=input, env=env or ENV)


def fatal(name, message):
    return f"{name}: fatal: {message}\n"


def snapshot(directory):
    """Every file below directory with its bytes and mode."""
    out = {}
    for p in sorted(pathlib.Path(directory).rglob("*")):
        if p.is_file():
            out[str(p.relative_to(directory))] = (p.read_bytes(), stat.S_IMODE(p.stat().st_mode))
    return out


class KeyRecord:
    """The record of a ".key" file."""

    def __init__(self, path):
        self.path = pathlib.Path(path)
        self.text = self.path.read_text()
        lines = [l for l in self.text.splitlines() if l and not l.startswith(";")]
        assert len(lines) == 1, self.text
        fields = lines[0].split()
        self.owner = dns.name.from_text(fields[0])
        i = 1
        self.ttl = None
        if fields[i].isdigit():
            self.ttl = int(fields[i])
            i += 1
        self.rdclass = dns.rdataclass.from_text(fields[i])
        self.rdtype = dns.rdatatype.from_text(fields[i + 1])
        # KEY has the DNSKEY format (and tag); dnspython knows only the latter.
        data = fields[i + 2:]
        if len(data) == 3:  # a null key: no key data, which dnspython's parser refuses
            self.rdata = DNSKEY(self.rdclass, dns.rdatatype.DNSKEY, int(data[0]), int(data[1]),
                                int(data[2]), b"")
        else:
            self.rdata = dns.rdata.from_text(self.rdclass, dns.rdatatype.DNSKEY, " ".join(data))
        self.comments = [l for l in self.text.splitlines() if l.startswith(";")]

    @property
    def tag(self):
        return dns.dnssec.key_id(self.rdata)


def private_fields(path):
    """The "Tag: value" lines of a ".private" file, in order."""
    out = {}
    for line in pathlib.Path(path).read_text().splitlines():
        if line.strip():
            tag, _, value = line.partition(":")
            out[tag.strip()] = value.strip()
    return out


def keytime(text):
    """A key-file time (YYYYMMDDHHMMSS, UTC) as seconds since the epoch."""
    return calendar.timegm(time.strptime(text, "%Y%m%d%H%M%S"))


BASE = re.compile(r"^K(.+)\+(\d{3})\+(\d{5})$")


def check_base(base, owner, alg):
    """The printed base name is K<owner with final dot>+<alg, 3 digits>+<tag, 5 digits>."""
    m = BASE.match(base)
    assert m, base
    assert m.group(1) == owner and int(m.group(2)) == alg, base
    return int(m.group(3))


def pair(directory, base):
    d = pathlib.Path(directory)
    return d / (base + ".key"), d / (base + ".private")


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def mint(directory, *args, name="example.com"):
    """Makes a key with tarn-mint; returns its base name."""
    p = tool("tarn-mint", *args, name, cwd=directory)
    assert p.returncode == 0, p.stderr
    return p.stdout.strip()


def rsa_bits(rdata):
    """Modulus length of an RSA DNSKEY (RFC 3110)."""
    key = rdata.key
    if key[0] == 0:
        elen = int.from_bytes(key[1:3], "big")
        modulus = key[3 + elen:]
    else:
        modulus = key[1 + key[0]:]
    return int.from_bytes(modulus, "big").bit_length()


def usage_version(text):
    """The product version the usage text names (a build setting)."""
    m = re.search(r"^Version: (.*)$", text, re.M)
    assert m, text
    return m.group(1)
