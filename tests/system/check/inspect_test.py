"""tarn-inspect run as a user runs it: good zones, a table of bad ones under the
check modes, the out-of-zone target checks against a fixed address lookup,
dumps, and the command line."""
import os

import pytest

from checkenv import DATA, canonical, isolated
from conftest import BIN, program, run

OK_EXAMPLE = "zone example/IN: loaded serial 2024010101\nOK\n"


def inspect(*args, cwd=None):
    return run([program("tarn-inspect")] + list(args), cwd=cwd)


GOOD = [
    ("example", "example.db", 2024010101),
    ("2.0.192.in-addr.arpa", "reverse.db", 7),
    ("include.test", "include.db", 42),
    ("render.test", "render.db", 2024060101),
]


@pytest.mark.parametrize("origin,file,serial", GOOD)
def test_good_zones_local_checks(origin, file, serial):
    r = inspect("-i", "local", origin, file, cwd=DATA)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == f"zone {origin}/IN: loaded serial {serial}\nOK\n"


@pytest.mark.parametrize("origin,file,serial", GOOD)
def test_good_zones_full_checks(tmp_path, origin, file, serial):
    # The default mode looks the delegation's server up: the hosts file knows it
    # with exactly the glue's address and no other.
    hosts = ("192.0.2.53 ns.child.example.\n192.0.2.53 ns.child.render.test.\n"
             "198.51.100.2 mail2.example.net.\n")
    argv = isolated(tmp_path, [program("tarn-inspect"), origin, DATA / file], hosts=hosts)
    r = run(argv, cwd=DATA)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == f"zone {origin}/IN: loaded serial {serial}\nOK\n"


BASE = """$TTL 3600
@ IN SOA ns1 hostmaster 1 3600 900 604800 300
  IN NS ns1
ns1 IN A 192.0.2.1
"""
LOADED = ["zone example/IN: loaded serial 1", "OK"]
NOT_LOADED = "zone example/IN: not loaded due to errors."


def zl(text):
    """A line of the zone's log: the loader's messages name file and line."""
    return "zone example/IN: " + text


def failed(reason, file="bad.db"):
    return [zl(f"loading from master file {file} failed: {reason}"), NOT_LOADED]


# (added records, options, expected lines, status); added records start at line 5.
# These checks belong to the loader; the address lookups are off (-i local).
LOADER_CASES = {
    "owner-name-warn": ("bad_name IN A 192.0.2.5", [],
                        [zl("bad.db:5: bad_name.example./A: bad owner name (check-names)")]
                        + LOADED, 0),
    "owner-name-fail": ("bad_name IN A 192.0.2.5", ["-k", "fail"],
                        [zl("bad.db:5: bad_name.example./A: bad owner name (check-names)")]
                        + failed("bad owner name (check-names)"), 1),
    "owner-name-ignore": ("bad_name IN A 192.0.2.5", ["-k", "ignore"], LOADED, 0),
    "cname-and-other": ("www IN CNAME ns1\nwww IN A 192.0.2.9", [],
                        failed("CNAME and other data"), 1),
    "mx-address-warn": ("@ IN MX 10 192.0.2.1.", [],
                        [zl("bad.db:5: warning: '192.0.2.1': MX is an address")] + LOADED, 0),
    "mx-address-fail": ("@ IN MX 10 192.0.2.1.", ["-m", "fail"],
                        [zl("bad.db:5: MX: MX is an address")] + failed("MX is an address"), 1),
    "mx-address-ignore": ("@ IN MX 10 192.0.2.1.", ["-m", "ignore"], LOADED, 0),
    "ns-address-warn": ("sub IN NS 192.0.2.7.", [],
                        [zl("bad.db:5: NS record '192.0.2.7.' appears to be an address")]
                        + LOADED, 0),
    "ns-address-fail": ("sub IN NS 192.0.2.7.", ["-n", "fail"],
                        [zl("bad.db:5: NS record '192.0.2.7.' appears to be an address")]
                        + failed("NS is an address"), 1),
    "ns-address-ignore": ("sub IN NS 192.0.2.7.", ["-n", "ignore"], LOADED, 0),
    "out-of-zone": ("x.other.net. IN A 192.0.2.1", [],
                    [zl("bad.db:5: ignoring out-of-zone data (x.other.net.)")] + LOADED, 0),
    "ttl-range": ("x 99999999999 IN A 192.0.2.1", [],
                  [zl("bad.db:5: '99999999999': TTL out of range")] + failed("bad ttl"), 1),
    "ttl-in-set": ("x IN A 192.0.2.1\nx 5 IN A 192.0.2.2", [],
                   [zl("bad.db:6: TTL set to prior TTL (3600)")] + LOADED, 0),
    "soa-not-at-top": ("x IN SOA ns1 hostmaster 1 2 3 4 5", [],
                       [zl("bad.db:5: SOA record not at top of zone (x.example.)")]
                       + failed("not at top of zone"), 1),
    "two-soa": ("@ IN SOA ns1 hostmaster 2 2 3 4 5", [],
                [zl("has 2 SOA records"), NOT_LOADED], 1),
    "wildcard-warn": ("foo.*.bar IN TXT x", [],
                      [zl("bad.db:5: warning: ownername 'foo.*.bar.example.' contains a "
                          "non-terminal wildcard")] + LOADED, 0),
    "wildcard-ignore": ("foo.*.bar IN TXT x", ["-W", "ignore"], LOADED, 0),
    # Values other than warn and ignore change nothing.
    "wildcard-other": ("foo.*.bar IN TXT x", ["-W", "fail"],
                       [zl("bad.db:5: warning: ownername 'foo.*.bar.example.' contains a "
                           "non-terminal wildcard")] + LOADED, 0),
    "unknown-type": ("x IN BOGUS 1", [],
                     [zl("bad.db:5: unknown RR type 'BOGUS'")] + failed("unknown class/type"),
                     1),
    "bad-rdata": ("x IN A 192.0.2", [],
                  [zl("bad.db:5: A: bad dotted quad")] + failed("bad dotted quad"), 1),
}


@pytest.mark.parametrize("case", sorted(LOADER_CASES))
def test_bad_zones_loader(tmp_path, case):
    extra, options, lines, status = LOADER_CASES[case]
    (tmp_path / "bad.db").write_text(BASE + extra + "\n")
    r = inspect("-i", "local", *options, "example", "bad.db", cwd=tmp_path)
    assert r.stdout.splitlines() == lines
    assert (r.returncode, r.stderr) == (status, "")


@pytest.mark.parametrize("content,lines", [
    ("$TTL 3600\nx IN A 192.0.2.1\n",
     [zl("bad.db: no SOA record at top of zone (example.)")] + failed("not at top of zone")),
    ("$TTL 3600\n@ IN SOA ns1 hostmaster 1 3600 900 604800 300\nns1 IN A 192.0.2.1\n",
     [zl("has no NS records"), NOT_LOADED]),
    ("", [zl("bad.db: no SOA record at top of zone (example.)")] + failed("not at top of zone")),
])
def test_bad_zones_apex(tmp_path, content, lines):
    (tmp_path / "bad.db").write_text(content)
    r = inspect("-i", "local", "example", "bad.db", cwd=tmp_path)
    assert r.stdout.splitlines() == lines
    assert r.returncode == 1


def test_missing_file(tmp_path):
    r = inspect("-i", "local", "example", "absent.db", cwd=tmp_path)
    assert r.returncode == 1
    assert r.stdout.splitlines() == [zl("absent.db: file not found")] + failed(
        "file not found", "absent.db")


# --- Out-of-zone targets, against the test's own address lookup ------------------------

MX_CNAME = zl("example/MX 'alias.example.net' (out of zone) is a CNAME "
                       "'real.example.net' (illegal)")
SRV_CNAME = zl("_sip._tcp.example/SRV 'alias.example.net' (out of zone) is a CNAME "
                        "'real.example.net' (illegal)")

# (added records, options, expected lines, status)
TARGET_CASES = {
    "mx-good": ("@ IN MX 10 mail.example.net.", [], LOADED, 0),
    "mx-cname-warn": ("@ IN MX 10 alias.example.net.", [], [MX_CNAME] + LOADED, 0),
    "mx-cname-fail": ("@ IN MX 10 alias.example.net.", ["-M", "fail"], [MX_CNAME, NOT_LOADED],
                      1),
    "mx-cname-ignore": ("@ IN MX 10 alias.example.net.", ["-M", "ignore"], LOADED, 0),
    "srv-cname-warn": ("_sip._tcp IN SRV 0 0 5060 alias.example.net.", [], [SRV_CNAME] + LOADED,
                       0),
    "srv-cname-fail": ("_sip._tcp IN SRV 0 0 5060 alias.example.net.", ["-S", "fail"],
                       [SRV_CNAME, NOT_LOADED], 1),
    "srv-cname-ignore": ("_sip._tcp IN SRV 0 0 5060 alias.example.net.", ["-S", "ignore"],
                         LOADED, 0),
    # Reported, never fatal.
    "mx-no-address": ("@ IN MX 10 nowhere.example.net.", ["-M", "fail"],
                      [zl("example/MX 'nowhere.example.net' (out of zone) has no "
                                   "addresses records (A or AAAA)")] + LOADED, 0),
    "srv-no-address": ("_x._tcp IN SRV 0 0 1 nowhere.example.net.", [],
                       [zl("_x._tcp.example/SRV 'nowhere.example.net' (out of zone) "
                                    "has no addresses records (A or AAAA)")] + LOADED, 0),
    # One report per name and problem, also across MX and SRV and whatever the case.
    "once-per-name": ("@ IN MX 10 alias.example.net.\nm IN MX 10 ALIAS.example.NET.\n"
                      "_sip._tcp IN SRV 0 0 5060 nowhere.example.net.\n"
                      "m2 IN MX 10 nowhere.example.net.",
                      [],
                      [MX_CNAME,
                       zl("_sip._tcp.example/SRV 'nowhere.example.net' (out of zone) "
                                   "has no addresses records (A or AAAA)")] + LOADED, 0),
    # The glue the zone holds against what the lookup answers: one extra
    # address, two the zone lacks. Name-server problems never fail the load.
    "glue": ("child IN NS ns.child\nns.child IN A 192.0.2.99\nother IN NS NS.CHILD", [],
             [zl("child.example/NS 'ns.child.example' extra GLUE A record "
                          "(192.0.2.99)"),
              zl("child.example/NS 'ns.child.example' missing GLUE A record "
                          "(192.0.2.53)"),
              zl("child.example/NS 'ns.child.example' missing GLUE AAAA record "
                          "(2001:db8::53)")] + LOADED, 0),
    "glue-matches": ("child IN NS ns.child\nns.child IN A 192.0.2.53\n"
                     "ns.child IN AAAA 2001:db8::53", [], LOADED, 0),
    # A server of another zone needs no glue here.
    "ns-other-zone": ("sub IN NS mail.example.net.", [], LOADED, 0),
}


@pytest.mark.parametrize("case", sorted(TARGET_CASES))
def test_out_of_zone_targets(tmp_path, case):
    extra, options, lines, status = TARGET_CASES[case]
    (tmp_path / "bad.db").write_text(BASE + extra + "\n")
    r = run(isolated(tmp_path, [program("tarn-inspect")] + options + ["example", "bad.db"]),
            cwd=tmp_path)
    assert r.stdout.splitlines() == lines
    assert (r.returncode, r.stderr) == (status, "")


def test_lookup_failure_is_a_warning(tmp_path):
    (tmp_path / "bad.db").write_text(BASE + "@ IN MX 10 nowhere.example.net.\n")
    argv = isolated(tmp_path, [program("tarn-inspect"), "-M", "fail", "example", "bad.db"],
                    dns=True)
    r = run(argv, cwd=tmp_path)
    assert r.stdout.splitlines() == [
        zl("getaddrinfo(nowhere.example.net) failed: "
                    "Temporary failure in name resolution")] + LOADED
    assert r.returncode == 0


@pytest.mark.parametrize("mode,lines,status", [
    ("full", [MX_CNAME, NOT_LOADED], 1),
    ("full-sibling", [MX_CNAME, NOT_LOADED], 1),
    ("local", LOADED, 0),
    ("local-sibling", LOADED, 0),
    ("none", LOADED, 0),
])
def test_integrity_modes(tmp_path, mode, lines, status):
    (tmp_path / "bad.db").write_text(BASE + "@ IN MX 10 alias.example.net.\n")
    argv = isolated(tmp_path, [program("tarn-inspect"), "-M", "fail", "-i", mode, "example",
                               "bad.db"])
    r = run(argv, cwd=tmp_path)
    assert r.stdout.splitlines() == lines
    assert r.returncode == status


# --- Dumps -------------------------------------------------------------------------------

def test_dump_to_stdout(tmp_path):
    r = inspect("-i", "local", "-D", "example", DATA / "example.db")
    assert r.returncode == 0
    # Messages and OK go to standard error, so that only the zone is on stdout.
    assert r.stderr == OK_EXAMPLE
    (tmp_path / "out.db").write_text(r.stdout)
    assert canonical(tmp_path / "out.db", "example") == canonical(DATA / "example.db", "example")


def test_dump_quiet_to_stdout(tmp_path):
    r = inspect("-q", "-i", "local", "-D", "example", DATA / "example.db")
    assert (r.returncode, r.stderr) == (0, "")
    (tmp_path / "out.db").write_text(r.stdout)
    assert canonical(tmp_path / "out.db", "example") == canonical(DATA / "example.db", "example")


def test_dump_to_file_in_check_mode(tmp_path):
    r = inspect("-i", "local", "-o", tmp_path / "out.db", "example", DATA / "example.db")
    # Check mode never prints the dump progress line.
    assert (r.returncode, r.stdout, r.stderr) == (0, OK_EXAMPLE, "")
    assert canonical(tmp_path / "out.db", "example") == canonical(DATA / "example.db", "example")


@pytest.mark.parametrize("args,content", [
    (["-q", "-i", "local", "example", "bad.db"], BASE + "x IN BOGUS 1\n"),
    (["-q", "-i", "local", "-D", "example", "bad.db"], BASE + "x IN BOGUS 1\n"),
    # A class or zone name that does not convert fails before the file is read.
    (["-i", "local", "-c", "NOCLASS", "example", "bad.db"], BASE),
    (["-i", "local", "bad..name", "bad.db"], BASE),
])
def test_failing_loads_print_nothing(tmp_path, args, content):
    (tmp_path / "bad.db").write_text(content)
    r = inspect(*args, cwd=tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "")


def test_journal_merged_only_with_j(tmp_path):
    writer = BIN / "tarn-test-journal"
    if not writer.exists():
        pytest.skip("tarn-test-journal (the journal-writing driver) is not built")
    v1 = (DATA / "journal-v1.db").read_text()
    (tmp_path / "zone.db").write_text(v1)
    (tmp_path / "v2.db").write_text(v1.replace(" 1 3600", " 2 3600").replace("192.0.2.10",
                                                                             "192.0.2.11"))
    r = run([writer, "zone.db.jnl", "example", "zone.db", "v2.db"], cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    r = inspect("-i", "local", "example", "zone.db", cwd=tmp_path)
    assert (r.returncode, r.stdout) == (0, "zone example/IN: loaded serial 1\nOK\n")
    r = inspect("-i", "local", "-j", "-D", "example", "zone.db", cwd=tmp_path)
    assert r.returncode == 0
    assert r.stderr.splitlines()[-2:] == ["zone example/IN: loaded serial 2", "OK"]
    (tmp_path / "out.db").write_text(r.stdout)
    assert canonical(tmp_path / "out.db", "example") == canonical(tmp_path / "v2.db", "example")


# --- Command line ------------------------------------------------------------------------

USAGE_TAIL = ("[-djqvD] [-c class] [-f inputformat] [-F outputformat] [-t directory] "
              "[-w directory] [-k (ignore|warn|fail)] [-n (ignore|warn|fail)] "
              "[-m (ignore|warn|fail)] [-r (ignore|warn|fail)] "
              "[-i (full|full-sibling|local|local-sibling|none)] [-M (ignore|warn|fail)] "
              "[-S (ignore|warn|fail)] [-W (ignore|warn)] [-o filename] zonename filename\n")
USAGE = "usage: tarn-inspect " + USAGE_TAIL


@pytest.mark.parametrize("args,stderr", [
    (["-f", "binary", "example", "f"], "unknown file format: binary\n"),
    (["-F", "binary", "example", "f"], "unknown file format: binary\n"),
    (["-F", "raw=2", "example", "f"], "unknown raw format version\n"),
    (["-F", "raw=", "example", "f"], "unknown raw format version\n"),
    (["-F", "raw=1x", "example", "f"], "unknown raw format version\n"),
    (["-i", "partial", "example", "f"], "invalid argument to -i: partial\n"),
    (["-k", "Warn", "example", "f"], "invalid argument to -k: Warn\n"),
    (["-m", "x", "example", "f"], "invalid argument to -m: x\n"),
    (["-n", "x", "example", "f"], "invalid argument to -n: x\n"),
    (["-r", "x", "example", "f"], "invalid argument to -r: x\n"),
    (["-M", "x", "example", "f"], "invalid argument to -M: x\n"),
    (["-S", "x", "example", "f"], "invalid argument to -S: x\n"),
    (["-T", "fail", "example", "f"], "invalid argument to -T: fail\n"),
    (["-s", "compact", "example", "f"], "unknown or unsupported style: compact\n"),
    (["-L", "12x", "example", "f"], "source serial number must be numeric"),
    (["-t", "/nonexistent-dir", "example", "f"],
     "umo_dir_chroot: /nonexistent-dir: file not found\n"),
    (["-w", "/nonexistent-dir", "example", "f"],
     "umo_dir_chdir: /nonexistent-dir: file not found\n"),
    (["-X", "example", "f"], "tarn-inspect: invalid argument -X\n" + USAGE),
    (["example", "f", "-c"], USAGE),
    (["-c"], "tarn-inspect: invalid argument -c\n" + USAGE),
    (["-h"], USAGE),
    (["-?"], USAGE),
    (["example"], USAGE),
    (["example", "f", "g"], USAGE),
])
def test_command_line_errors(tmp_path, args, stderr):
    r = inspect(*args, cwd=tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", stderr)


def test_input_format_with_version_is_raw(tmp_path):
    r = run([program("tarn-render"), "-i", "local", "-F", "raw", "-o", tmp_path / "z.raw",
             "example", DATA / "example.db"])
    assert r.returncode == 0, r.stderr
    r = inspect("-i", "local", "-f", "RAW=whatever", "example", tmp_path / "z.raw")
    assert (r.returncode, r.stdout) == (0, OK_EXAMPLE)
    assert r.stderr == "WARNING: input format raw, version ignored\n"


@pytest.mark.parametrize("name,mode", [
    ("lt-tarn-inspect", "check"),
    ("TARN-INSPECT.EXE", "check"),
    ("tarn-render.exe", "compile"),
    ("lt-TARN-RENDER", "compile"),
])
def test_mode_follows_program_name(tmp_path, name, mode):
    link = tmp_path / "sub" / name
    link.parent.mkdir()
    os.symlink(program("tarn-inspect"), link)
    r = run([link, "-i", "local", "example", DATA / "example.db"])
    if mode == "check":
        assert (r.returncode, r.stdout) == (0, OK_EXAMPLE)
    else:
        assert r.returncode == 1
        base = name[3:] if name.startswith("lt-") else name
        assert r.stderr == ("output file required, but not specified\n"
                            f"usage: {base} " + USAGE_TAIL.replace("[-o filename]",
                                                                   "-o filename"))


def test_unknown_program_name_stops(tmp_path):
    link = tmp_path / "zonecheck"
    os.symlink(program("tarn-inspect"), link)
    r = run([link, "-v"])
    assert r.returncode != 0
    assert r.stdout == ""
    assert r.stderr != ""


def test_version():
    r = inspect("-v")
    assert r.returncode == 0
    assert r.stdout.endswith("\n") and len(r.stdout.strip()) > 0
