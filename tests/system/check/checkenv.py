"""Helpers of the checker tests.

The zone checks look out-of-zone names up with the system's resolver. To keep
the answers fixed and off the network, a test runs the checker in a mount
namespace of its own in which /etc/hosts, /etc/nsswitch.conf and
/etc/resolv.conf are files the test wrote. Where no such namespace can be made
(no unshare, no privilege), the tests that need it are skipped.
"""
import contextlib
import functools
import os
import pathlib
import subprocess

import dns.zone
import pytest

from conftest import ROOT

DATA = ROOT / "tests" / "data" / "check"

# Absolute names (the checks look every name up with a final dot); the first
# name on a line is the canonical one, the others are aliases.
HOSTS = """\
127.0.0.1 localhost
192.0.2.53 ns.child.example.
2001:db8::53 ns.child.example.
198.51.100.1 real.example.net. alias.example.net.
198.51.100.2 mail.example.net.
198.51.100.3 srv.example.net.
"""

_WRAP = ('for f in hosts nsswitch.conf resolv.conf; do '
         'mount --bind "$0/$f" "/etc/$f" || exit 97; done; exec "$@"')


@functools.lru_cache(maxsize=None)
def _can_isolate():
    try:
        r = subprocess.run(["unshare", "-m", "sh", "-c", "mount --bind /etc/hosts /etc/hosts"],
                           capture_output=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return r.returncode == 0


def isolated(tmp_path, argv, dns=False, hosts=HOSTS):
    """argv run with the test's own address lookup: the hosts file only, or with
    dns=True also a resolver that cannot be reached (every lookup the hosts file
    does not answer then fails temporarily)."""
    if not _can_isolate():
        pytest.skip("no private mount namespace for a fixed address lookup")
    etc = pathlib.Path(tmp_path) / "etc"
    etc.mkdir(exist_ok=True)
    (etc / "hosts").write_text(hosts)
    (etc / "nsswitch.conf").write_text("hosts: files dns\n" if dns else "hosts: files\n")
    (etc / "resolv.conf").write_text("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
    return ["unshare", "-m", "sh", "-c", _WRAP, str(etc)] + [str(a) for a in argv]


def canonical(path, origin):
    """The zone as dnspython reads it: one line per record, names absolute, in
    a fixed order (names, types and record texts sorted)."""
    path = pathlib.Path(path).resolve()
    # $INCLUDE names are relative to the including file's directory.
    with _chdir(path.parent):
        zone = dns.zone.from_file(str(path), origin, relativize=False, check_origin=True)
    lines = []
    for name in sorted(zone.nodes):
        node = zone.nodes[name]
        for rds in sorted(node.rdatasets, key=lambda r: (r.rdtype, r.covers)):
            for rd in sorted(rd.to_text() for rd in rds):
                lines.append(f"{name} {rds.ttl} {rds.rdclass.name} {rds.rdtype.name} {rd}")
    return lines


@contextlib.contextmanager
def _chdir(directory):
    old = os.getcwd()
    os.chdir(directory)
    try:
        yield
    finally:
        os.chdir(old)
