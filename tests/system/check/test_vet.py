"""tarn-vet run as a user runs it: good and bad configurations with their exact
messages, printing with and without secrets, and loading the zones with the
check settings the configuration gives each of them."""
import shutil

import pytest

from checkenv import DATA
from conftest import program, run

SECRET = "aGVsbG8gd29ybGQgdGhpcyBpcyBhIHNlY3JldA=="
USAGE = "usage: tarn-vet [-h] [-j] [-p] [-v] [-z] [-t directory] [tarnd.conf]\n"


def vet(tmp_path, conf, *args):
    (tmp_path / "tarnd.conf").write_text(conf)
    return run([program("tarn-vet")] + list(args) + ["tarnd.conf"], cwd=tmp_path)


GOOD_CONF = f"""options {{
	directory ".";
	check-names master warn;
}};
key "update-key" {{
	algorithm hmac-sha256;
	secret "{SECRET}";
}};
zone "example" {{
	type master;
	file "example.db";
	allow-update {{ key "update-key"; }};
}};
zone "2.0.192.in-addr.arpa" {{
	type master;
	file "reverse.db";
}};
zone "other.test" {{
	type slave;
	masters {{ 192.0.2.1; }};
	file "other.bak";
}};
"""

VIEWS_CONF = """view "inside" {
	match-clients { 10.0.0.0/8; };
	zone "example" { type master; file "example.db"; };
};
view "outside" CH {
	zone "version.test" { type master; file "example.db"; };
};
"""


@pytest.fixture
def zones(tmp_path):
    for name in ("example.db", "reverse.db"):
        shutil.copy(DATA / name, tmp_path / name)
    return tmp_path


@pytest.mark.parametrize("conf", [GOOD_CONF, VIEWS_CONF, "", "options { };\n"])
def test_good_configurations(zones, conf):
    r = vet(zones, conf)
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")


# (configuration, expected stdout lines); every case exits with 1.
BAD_CONFS = {
    "syntax": ('options {\n\tdirectory "."\n};\n',
               ["tarnd.conf:3: missing ';' before '}'"]),
    "unknown-option": ("options {\n\tfrobnicate yes;\n};\n",
                       ["tarnd.conf:2: unknown option 'frobnicate'"]),
    "directory": ('options {\n\tdirectory "/nonexistent-dir";\n};\n',
                  ["tarnd.conf:2: change directory to '/nonexistent-dir' failed: "
                   "file not found"]),
    "include": ('include "absent.conf";\n', ["tarnd.conf:1: open: absent.conf: file not found"]),
    "no-type": ('zone "example" {\n\tfile "example.db";\n};\n',
                ["tarnd.conf:1: zone 'example' 'type' not specified"]),
    "no-file": ('zone "example" {\n\ttype master;\n};\n',
                ["tarnd.conf:1: zone 'example': 'file' not specified"]),
    "no-masters": ('zone "example" {\n\ttype slave;\n\tfile "s.bak";\n};\n',
                   ["tarnd.conf:1: zone 'example': missing 'masters' entry"]),
    "bad-secret": ('key "k" {\n\talgorithm hmac-sha256;\n\tsecret "!!";\n};\n',
                   ["tarnd.conf:3: key 'k': bad secret: bad base64 encoding"]),
    "zones-outside-views": ('view "v" {\n\tzone "a" { type master; file "example.db"; };\n};\n'
                            'zone "b" { type master; file "example.db"; };\n',
                            ["tarnd.conf:4: when using 'view' statements, all zones must be "
                             "in views"]),
}


@pytest.mark.parametrize("case", sorted(BAD_CONFS))
def test_bad_configurations(zones, case):
    conf, lines = BAD_CONFS[case]
    r = vet(zones, conf)
    assert r.stdout.splitlines() == lines
    assert (r.returncode, r.stderr) == (1, "")
    # Printing is only for configurations that pass.
    r = vet(zones, conf, "-p")
    assert r.stdout.splitlines() == lines
    assert r.returncode == 1


def test_print_keeps_secrets_only_without_x(zones):
    r = vet(zones, GOOD_CONF, "-p")
    assert r.returncode == 0
    assert f'secret "{SECRET}";' in r.stdout
    printed = r.stdout

    r = vet(zones, GOOD_CONF, "-p", "-x")
    assert r.returncode == 0
    assert SECRET not in r.stdout
    assert 'secret "????????";' in r.stdout
    # The same text with only the secret left out.
    assert r.stdout == printed.replace(SECRET, "????????")

    # The printed form is a configuration that passes and prints the same.
    r = vet(zones, printed, "-p")
    assert (r.returncode, r.stdout) == (0, printed)


def test_print_x_needs_p(zones):
    r = vet(zones, GOOD_CONF, "-x")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "tarn-vet: -x cannot be used without -p\n")


# --- Loading the zones -----------------------------------------------------------------

NAMES_DB = """$TTL 3600
@ IN SOA ns1 hostmaster 1 3600 900 604800 300
  IN NS ns1
  IN MX 10 nowhere.invalid.
ns1 IN A 192.0.2.1
bad_name IN A 192.0.2.5
foo.*.bar IN TXT x
"""
ZONE = 'zone "example" { type master; file "names.db"; };\n'
NAME_WARNING = "zone example/IN: names.db:6: bad_name.example./A: bad owner name (check-names)"
WILDCARD = ("zone example/IN: names.db:7: warning: ownername 'foo.*.bar.example.' contains a "
            "non-terminal wildcard")
LOADED = "zone example/IN: loaded serial 1"
# The first fatal problem ends the load.
FAILED = [NAME_WARNING,
          "zone example/IN: loading from master file names.db failed: bad owner name "
          "(check-names)",
          "zone example/IN: not loaded due to errors."]
REPORT = "/example/IN: bad owner name (check-names)\n"

# (configuration, stdout lines, stderr, status). Check settings come from the
# zone, then its view, then the global options; check-names defaults to fail.
# The out-of-zone MX target is never looked up under -z.
LOAD_CASES = {
    "defaults": (ZONE, FAILED, "_default" + REPORT, 1),
    "global-warn": ("options { check-names master warn; };\n" + ZONE,
                    [NAME_WARNING, WILDCARD, LOADED], "", 0),
    "zone-beats-global": ("options { check-names master ignore; };\n"
                          'zone "example" { type master; file "names.db"; check-names fail; };\n',
                          FAILED, "_default" + REPORT, 1),
    "view-beats-global": ("options { check-names master fail; };\n"
                          'view "v" { check-names master ignore;\n' + ZONE + "};\n",
                          [WILDCARD, LOADED], "", 0),
    "no-master-entry": ("options { check-names slave ignore; };\n" + ZONE, FAILED,
                        "_default" + REPORT, 1),
    "wildcard-off": ("options { check-names master ignore; check-wildcard no; };\n" + ZONE,
                     [LOADED], "", 0),
    "view-name-in-error": ('view "inside" {\n' + ZONE + "};\n", FAILED, "inside" + REPORT, 1),
}


@pytest.mark.parametrize("case", sorted(LOAD_CASES))
def test_load_zones(tmp_path, case):
    conf, lines, stderr, status = LOAD_CASES[case]
    (tmp_path / "names.db").write_text(NAMES_DB)
    r = vet(tmp_path, conf, "-z")
    assert r.stdout.splitlines() == lines
    assert (r.stderr, r.returncode) == (stderr, status)
    # Without -z the zone files are not read.
    r = vet(tmp_path, conf)
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")


def test_load_zones_all_views_after_a_failure(zones):
    conf = ('view "a" { zone "example" { type master; file "absent.db"; }; };\n'
            'view "b" { zone "example" { type master; file "example.db"; }; };\n')
    r = vet(zones, conf, "-z")
    assert r.returncode == 1
    assert r.stderr == "a/example/IN: file not found\n"
    assert r.stdout.splitlines()[-1] == "zone example/IN: loaded serial 2024010101"


def test_load_raw_zone(zones):
    r = run([program("tarn-render"), "-q", "-i", "local", "-F", "raw", "-o", "example.raw",
             "example", "example.db"], cwd=zones)
    assert r.returncode == 0
    conf = 'zone "example" { type master; file "example.raw"; masterfile-format raw; };\n'
    r = vet(zones, conf, "-z")
    assert (r.returncode, r.stdout, r.stderr) == (
        0, "zone example/IN: loaded serial 2024010101\n", "")


@pytest.mark.parametrize("conf,status", [
    ('zone "." { type hint; file "root.hints"; };\n', 0),
    ('zone "." { type hint; file "absent.hints"; };\n', 1),
    # Zones served from a database and zones of other types load nothing.
    ('zone "example" { type master; database "rbt"; };\n', 0),
    ('zone "example" { type forward; forwarders { 192.0.2.1; }; };\n', 0),
])
def test_load_other_zone_types(tmp_path, conf, status):
    (tmp_path / "root.hints").write_text(
        ".\t3600000\tIN\tNS\tA.ROOT-SERVERS.NET.\n"
        "A.ROOT-SERVERS.NET.\t3600000\tIN\tA\t198.41.0.4\n")
    r = vet(tmp_path, conf, "-z")
    assert r.returncode == status
    assert r.stderr == ""


# --- Command line ----------------------------------------------------------------------

@pytest.mark.parametrize("args,stderr", [
    (["-h"], USAGE),
    (["-?"], USAGE),
    (["-q"], "tarn-vet: invalid argument -q\n" + USAGE),
    (["-t"], "tarn-vet: invalid argument -t\n" + USAGE),
    (["a.conf", "b.conf"], USAGE),
    (["-t", "/nonexistent-dir"], "umo_dir_chroot: file not found\n"),
])
def test_command_line(tmp_path, args, stderr):
    r = run([program("tarn-vet")] + args, cwd=tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", stderr)


def test_empty_file_name_means_default(tmp_path):
    r = run([program("tarn-vet"), ""], cwd=tmp_path)
    assert r.returncode == 1
    assert r.stdout == "open: /usr/local/etc/tarnd.conf: file not found\n"


def test_version():
    r = run([program("tarn-vet"), "-v"])
    assert r.returncode == 0
    assert len(r.stdout.strip()) > 0
