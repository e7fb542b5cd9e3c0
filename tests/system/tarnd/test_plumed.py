"""plumed without a configuration file builds its configuration from a resolver
file. That file is often written from data that came over the network, so a
search line must never add statements: each hostile line below is either
dropped or copied as one escaped name, the server still starts, and it listens
on nothing more than with a plain file.
"""
import os
import re

import pytest

from conftest import program
from test_startup import reload

PLAIN = "nameserver 127.0.0.1\nsearch example.test\n"


def listening_inodes(pid):
    """Listeners of pid: TCP sockets in LISTEN, and UDP sockets on a port outside
    the ephemeral range (where the resolver's query sockets live)."""
    low, high = map(int, open("/proc/sys/net/ipv4/ip_local_port_range").read().split())
    owned = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        m = re.fullmatch(r"socket:\[(\d+)\]", target)
        if m:
            owned.add(m.group(1))
    found = set()
    for table, listen_only in (("tcp", True), ("tcp6", True), ("udp", False), ("udp6", False)):
        try:
            lines = open(f"/proc/{pid}/net/{table}").read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if fields[9] not in owned:
                continue
            port = int(fields[1].rsplit(":", 1)[1], 16)
            if (fields[3] == "0A") if listen_only else not low <= port <= high:
                found.add((table, fields[1]))
    return found


def start_plumed(start, tmp_path, resolv_text):
    resolv = tmp_path / "resolv.conf"
    resolv.write_text(resolv_text)
    return start([program("plumed"), "-g", "-d", "1", "-C", "resolv.conf",
                  "-i", str(tmp_path / "plumed.pid")], cwd=tmp_path)


def generated_search(out):
    """The search entries of the configuration text the debug log shows."""
    # The log writes the text as one line, its newlines as \010.
    text = out.split("configuration from ", 1)[1].replace("\\010", "\n")
    block = text.split("plume {", 1)[1].split("\n};", 1)[0]
    return re.findall(r'^\t\t"(.*)";$', block, re.M)


@pytest.mark.parametrize("line, search", [
    ('search a";};statistics-channels{inet 127.0.0.1 port 8053;};plume{search{"b\n', None),
    ('search x\\";};};zone "leak"{type master;file "/etc/hostname";};plume{search{"y\n',
     ['x\\"\\;}\\;}\\;zone.', '\\"leak\\"{type.', "master\\;file.",
      '\\"/etc/hostname\\"\\;}\\;plume{search{\\"y.']),
    # Pasted as it is, the escaped backslash would end the quoted string.
    ("search ok.test evil\\\\\";options{listen-on{any;};};#\n",
     ["ok.test.", 'evil\\\\\\"\\;options{listen-on{any\\;}\\;}\\;#.']),
    ("search semi;colon.test brace}.test\n", ["semi\\;colon.test.", "brace}.test."]),
    ("search " + "a" * 64 + ".test\n", []),
    ("search " + ".".join(["abcdefghi"] * 30) + "\n", []),
    # A line far over the reader's line length keeps at most eight names.
    ("search " + " ".join(f"n{i}.test" for i in range(2000)) + "\n",
     [f"n{i}.test." for i in range(8)]),
    ("search good.test\n", ["good.test."]),
])
def test_hostile_search_lines(start, tmp_path, line, search):
    plain = start_plumed(start, tmp_path, PLAIN)
    baseline = listening_inodes(plain.proc.pid)
    assert plain.stop() == 0

    p = start_plumed(start, tmp_path, "nameserver 127.0.0.1\n" + line)
    out = p.output()
    entries = generated_search(out)
    if search is not None:
        assert entries == search
    # Whatever got through is one name per entry, each quote escaped.
    for entry in entries:
        assert re.fullmatch(r'(?:[^"\\\s]|\\.)+', entry), entry
    assert "statistics-channels" not in out.split("plume {", 1)[0].split("configuration from ")[1]
    assert len(listening_inodes(p.proc.pid)) == len(baseline)
    assert p.stop() == 0


def test_relative_resolver_file_is_made_absolute(start, tmp_path):
    # A reload must find the same file whatever the working directory is then.
    p = start_plumed(start, tmp_path, PLAIN)
    assert f"loading configuration from '{tmp_path}/resolv.conf'" in p.output()
    assert p.stop() == 0


def test_relative_configuration_file_is_found_after_a_directory_change(start, tmp_path):
    # plumed with its own file, named relative to the start directory, whose
    # "directory" option moves the working directory: a reload still finds it.
    other = tmp_path / "elsewhere"
    other.mkdir()
    (tmp_path / "plumed.conf").write_text(
        f'options {{ directory "{other}"; pid-file "plumed.pid"; session-keyfile none; }};\n')
    p = start([program("plumed"), "-g", "-c", "plumed.conf"], cwd=tmp_path)
    reload(p, "reloading configuration succeeded")
    assert "reloading configuration failed" not in p.output()
    assert p.stop() == 0
