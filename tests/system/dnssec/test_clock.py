"""tarn-clock: setting, removing and printing every timing slot of a key pair.

A run that is refused, or whose write fails half-way, leaves both key files
exactly as they were.
"""
import os
import resource
import signal
import subprocess
import time

import pytest

from conftest import program
from keyfiles import (ENV, KeyRecord, fatal, keytime, mint, pair, private_fields, snapshot, tool,
                      usage_version)

USAGE = (
    "Usage:\n"
    "    tarn-clock [options] keyfile\n\n"
    "Version: {version}\n"
    "General options:\n"
    "    -E engine:          specify OpenSSL engine\n"
    "    -f:                 force update of old-style keys\n"
    "    -K directory:       set key file location\n"
    "    -L ttl:             set default key TTL\n"
    "    -v level:           set level of verbosity\n"
    "    -h:                 help\n"
    "Timing options:\n"
    "    -P date/[+-]offset/none: set/unset key publication date\n"
    "    -A date/[+-]offset/none: set/unset key activation date\n"
    "    -R date/[+-]offset/none: set/unset key revocation date\n"
    "    -I date/[+-]offset/none: set/unset key inactivation date\n"
    "    -D date/[+-]offset/none: set/unset key deletion date\n"
    "Printing options:\n"
    "    -p C/P/A/R/I/D/all: print a particular time value or values\n"
    "    -u:                 print times in unix epoch format\n"
    "Output:\n"
    "     K<name>+<alg>+<new id>.key, K<name>+<alg>+<new id>.private\n"
)

SLOTS = ["Created", "Publish", "Activate", "Revoke", "Inactive", "Delete"]
LETTER = {"Publish": "P", "Activate": "A", "Revoke": "R", "Inactive": "I", "Delete": "D"}


@pytest.fixture
def key(tmp_path):
    """A KSK made now, with publication and activation dates of now."""
    return mint(tmp_path, "-a", "ECDSAP256SHA256", "-f", "KSK")


def written(base, directory="."):
    return f"{directory}/{base}.key\n{directory}/{base}.private\n"


def epoch_lines(tmp_path, base):
    p = tool("tarn-clock", "-p", "all", "-u", base, cwd=tmp_path)
    assert p.returncode == 0, p.stderr
    out = {}
    for line in p.stdout.splitlines():
        tag, _, value = line.partition(": ")
        out[tag] = None if value == "UNSET" else int(value)
    assert list(out) == SLOTS
    return out


@pytest.mark.parametrize("args,prefix", [([], ""), (["-h"], ""), (["-p", "X", "k"], ""),
                                         (["-Z", "k"], "tarn-clock: invalid argument -Z\n"),
                                         (["-P"], "tarn-clock: invalid argument -P\n")])
def test_usage(tmp_path, args, prefix):
    p = tool("tarn-clock", *args, cwd=tmp_path)
    assert p.returncode == 255 and p.stdout == ""
    assert p.stderr.startswith(prefix)
    usage = p.stderr[len(prefix):]
    assert usage == USAGE.format(version=usage_version(usage))


def test_print_without_changes(tmp_path, key):
    files = snapshot(tmp_path)
    created = keytime(private_fields(pair(tmp_path, key)[1])["Created"])
    p = tool("tarn-clock", "-p", "all", "-u", key, cwd=tmp_path)
    assert p.returncode == 0 and p.stderr == ""
    assert p.stdout == (f"Created: {created}\nPublish: {created}\nActivate: {created}\n"
                        "Revoke: UNSET\nInactive: UNSET\nDelete: UNSET\n")
    # Letters in any order print in slot order; blanks are ignored.
    p = tool("tarn-clock", "-p", "I A", "-u", key, cwd=tmp_path)
    assert p.stdout == f"Activate: {created}\nInactive: UNSET\n"
    # Without -u the time is ctime's local text (TZ=UTC here).
    p = tool("tarn-clock", "-p", "C", key, cwd=tmp_path)
    assert p.stdout == "Created: " + time.asctime(time.gmtime(created)) + "\n"
    p = tool("tarn-clock", "-p", "ALL", key, cwd=tmp_path)
    assert p.stdout.count("\n") == 6
    assert snapshot(tmp_path) == files


# (option argument, expected time: offset from now, or absolute key-file text)
FORMS = [
    ("+1d", 86400),
    ("now+1w", 604800),
    ("now-1h", -3600),
    ("-30mi", -1800),
    ("now", 0),
    ("20300101", "20300101000000"),
    ("20300101120000", "20300101120000"),
    ("20300101+1h", "20300101010000"),
    ("20300101120000-1d", "20291231120000"),
]


@pytest.mark.parametrize("slot", ["Publish", "Activate", "Revoke", "Inactive", "Delete"])
def test_set_and_remove_each_slot(tmp_path, key, slot):
    letter = LETTER[slot]
    for form, want in FORMS:
        before = int(time.time())
        p = tool("tarn-clock", f"-{letter}", form, key, cwd=tmp_path)
        after = int(time.time())
        assert p.returncode == 0, (form, p.stderr)
        assert p.stdout == written(key)
        got = private_fields(pair(tmp_path, key)[1])[slot]
        if isinstance(want, str):
            assert got == want, form
        else:
            assert before + want <= keytime(got) <= after + want, form
        # The public file's comments follow.
        assert any(c.startswith(f"; {slot}: {got} (") for c in KeyRecord(pair(tmp_path, key)[0]).comments)
    assert epoch_lines(tmp_path, key)[slot] == keytime(got)
    p = tool("tarn-clock", f"-{letter}", "none", key, cwd=tmp_path)
    assert p.returncode == 0 and p.stdout == written(key)
    assert slot not in private_fields(pair(tmp_path, key)[1])
    assert epoch_lines(tmp_path, key)[slot] is None
    # The key itself is unchanged.
    assert KeyRecord(pair(tmp_path, key)[0]).rdata.flags == 257


REFUSALS = [
    (["-P", "now", "-P", "+1d"], "-P specified more than once"),
    (["-P", "none", "-P", "now"], "-P specified more than once"),
    (["-D", "+1d", "-D", "NONE"], "-D specified more than once"),
    (["-L", "NONE"], "TTL must be numeric"),
    (["-L", "-5"], "TTL -5 is out of range"),
    (["-i", "1d", "-A", "+12h"], "Time until activation is shorter than the\n\tprepublication interval."),
    (["-i", "1d", "-P", "+2d", "-A", "+2d"],
     "Activation and publication dates are closer together than the\n\tprepublication interval."),
    (["-D", "now+200y"], "time value now+200y is out of range"),
    (["-I", "now-100y"], "time value now-100y is out of range"),
    (["-R", "1d"], "time value 1d is invalid"),
    (["-A", "+1m"], "'+1m' ambiguous: use 'mi' for minutes or 'mo' for months"),
    (["-I", "+5dx"], "time value +5dx is invalid"),
    (["-v", "x"], "-v must be followed by a number"),
    (["-S", "{key}", "-P", "now"], "-S and -P cannot be used together"),
    (["-S", "{key}", "-A", "none"], "-S and -A cannot be used together"),
]


@pytest.mark.parametrize("args,message", REFUSALS, ids=[" ".join(r[0]) for r in REFUSALS])
def test_refusals_leave_the_pair_alone(tmp_path, key, args, message):
    files = snapshot(tmp_path)
    p = tool("tarn-clock", *[a.format(key=key) for a in args], key, cwd=tmp_path)
    assert p.returncode == 1
    assert p.stdout == ""
    assert p.stderr == fatal("tarn-clock", message)
    assert snapshot(tmp_path) == files


def test_file_arguments(tmp_path, key):
    files = snapshot(tmp_path)
    for args, message in [([], "The key file name was not specified"),
                          ([key, key], "Extraneous arguments")]:
        p = tool("tarn-clock", "-P", "now", *args, cwd=tmp_path)
        assert (p.returncode, p.stderr) == (1, fatal("tarn-clock", message))
    p = tool("tarn-clock", "-P", "now", "Knothere.+013+00001", cwd=tmp_path)
    assert p.returncode == 1
    assert p.stderr.startswith("tarn-clock: fatal: Invalid keyfile Knothere.+013+00001: ")
    # A public key file alone is not a key tarn-clock can schedule.
    os.mkdir(tmp_path / "pub")
    os.link(pair(tmp_path, key)[0], tmp_path / "pub" / (key + ".key"))
    p = tool("tarn-clock", "-P", "now", "pub/" + key, cwd=tmp_path)
    assert p.returncode == 1 and p.stderr.startswith(f"tarn-clock: fatal: Invalid keyfile {key}: ")
    files["pub/" + key + ".key"] = files[key + ".key"]
    assert snapshot(tmp_path) == files

    # The ".key" and ".private" names, or the base name, all name the pair.
    for arg in (key + ".key", key + ".private", key, key + "."):
        p = tool("tarn-clock", "-p", "P", "-u", arg, cwd=tmp_path)
        assert p.returncode == 0 and p.stdout.startswith("Publish: "), (arg, p.stderr)


def test_directory_part_and_K(tmp_path):
    (tmp_path / "keys").mkdir()
    base = mint(tmp_path, "-K", "keys", "-a", "ECDSAP256SHA256")
    p = tool("tarn-clock", "-I", "+1d", "keys/" + base, cwd=tmp_path)
    assert p.returncode == 0, p.stderr
    assert p.stdout == written(base, "keys")
    p = tool("tarn-clock", "-K", "keys", "-D", "+2d", base + ".private", cwd=tmp_path)
    assert p.returncode == 0, p.stderr
    assert p.stdout == written(base, "keys")
    assert sorted(os.listdir(tmp_path)) == ["keys"]
    fields = private_fields(pair(tmp_path / "keys", base)[1])
    # Each run counts from its own "now": the two may be a second or two apart.
    assert 86400 <= keytime(fields["Delete"]) - keytime(fields["Inactive"]) <= 86402


def test_ttl(tmp_path, key):
    p = tool("tarn-clock", "-L", "1h", key, cwd=tmp_path)
    assert p.returncode == 0 and p.stdout == written(key)
    assert KeyRecord(pair(tmp_path, key)[0]).ttl == 3600
    p = tool("tarn-clock", "-L", "none", key, cwd=tmp_path)
    assert p.returncode == 0 and p.stdout == written(key)
    assert KeyRecord(pair(tmp_path, key)[0]).ttl is None


def test_warnings(tmp_path):
    zsk = mint(tmp_path, "-a", "ECDSAP256SHA256", name="zsk.example")
    p = tool("tarn-clock", "-I", "+1w", "-D", "+1d", zsk, cwd=tmp_path)
    assert p.returncode == 0 and p.stdout == written(zsk)
    warning = ("tarn-clock: warning: Key is scheduled to be deleted before it is\n"
               "\tscheduled to be inactive.\n")
    assert p.stderr == warning
    # The key keeps both dates, so the warning comes with every later run too, once.
    p = tool("tarn-clock", "-p", "D", zsk, cwd=tmp_path)
    assert p.stderr == warning
    p = tool("tarn-clock", "-D", "+2w", zsk, cwd=tmp_path)
    assert p.stderr == ""
    p = tool("tarn-clock", "-I", "+3w", zsk, cwd=tmp_path)
    assert p.stderr == warning

    desc = "zsk.example/ECDSAP256SHA256/%d" % int(zsk[-5:])
    p = tool("tarn-clock", "-R", "+1d", zsk, cwd=tmp_path)
    assert p.returncode == 0
    assert p.stderr == warning + (
        f"tarn-clock: warning: Key {desc} is not flagged as a KSK, but -R was used.  "
        "Revoking a ZSK is legal, but undefined.\n")


def test_revoked_key_warnings(tmp_path, key):
    p = tool("tarn-retire", key, cwd=tmp_path)
    assert p.returncode == 0, p.stderr
    revoked = p.stdout.strip()
    desc = "example.com/ECDSAP256SHA256/%d" % int(revoked[-5:])
    p = tool("tarn-clock", "-R", "+1d", revoked, cwd=tmp_path)
    assert p.returncode == 0
    assert p.stderr == (f"tarn-clock: warning: Key {desc} is already revoked; changing the "
                        "revocation date will not affect this.\n")
    p = tool("tarn-clock", "-R", "none", revoked, cwd=tmp_path)
    assert p.returncode == 0
    assert p.stderr == (f"tarn-clock: warning: Key {desc} is already revoked; removing the "
                        "revocation date will not affect this.\n")
    assert "Revoke" not in private_fields(pair(tmp_path, revoked)[1])


def test_prepublication(tmp_path, key):
    before = int(time.time())
    p = tool("tarn-clock", "-i", "1d", "-A", "+2d", key, cwd=tmp_path)
    after = int(time.time())
    assert p.returncode == 0, p.stderr
    fields = private_fields(pair(tmp_path, key)[1])
    assert before + 86400 <= keytime(fields["Publish"]) <= after + 86400
    assert keytime(fields["Activate"]) - keytime(fields["Publish"]) == 86400
    p = tool("tarn-clock", "-i", "1d", "-P", "+3d", key, cwd=tmp_path)
    assert p.returncode == 0, p.stderr
    fields = private_fields(pair(tmp_path, key)[1])
    assert keytime(fields["Activate"]) - keytime(fields["Publish"]) == 86400


def test_successor(tmp_path):
    old = mint(tmp_path, "-a", "ECDSAP256SHA256", "-I", "+10d", name="s.example")
    new = mint(tmp_path, "-a", "ECDSAP256SHA256", "-G", name="s.example")
    inactive = keytime(private_fields(pair(tmp_path, old)[1])["Inactive"])
    files = snapshot(tmp_path)
    p = tool("tarn-clock", "-S", old, new, cwd=tmp_path)
    assert p.returncode == 1
    assert p.stderr == fatal("tarn-clock", "Predecessor will become inactive before the\n\t"
                             "prepublication period ends.  Either change its inactivation date,"
                             "\n\tor use the -i option to set a shorter prepublication interval.")
    assert snapshot(tmp_path) == files

    p = tool("tarn-clock", "-S", old, "-i", "5d", new, cwd=tmp_path)
    assert p.returncode == 0, p.stderr
    assert p.stderr == ("tarn-clock: warning: Predecessor has no removal date;\n\t"
                        "it will remain in the zone indefinitely after rollover.\n")
    assert p.stdout == written(new)
    fields = private_fields(pair(tmp_path, new)[1])
    assert keytime(fields["Activate"]) == inactive
    assert keytime(fields["Publish"]) == inactive - 5 * 86400

    # Predecessor checks.
    other_alg = mint(tmp_path, "-a", "ECDSAP384SHA384", "-G", name="s.example")
    other_name = mint(tmp_path, "-a", "ECDSAP256SHA256", "-G", name="t.example")
    ksk = mint(tmp_path, "-a", "ECDSAP256SHA256", "-G", "-f", "KSK", name="s.example")
    noact = mint(tmp_path, "-a", "ECDSAP256SHA256", "-G", name="s.example")
    noinact = mint(tmp_path, "-a", "ECDSAP256SHA256", name="s.example")
    oldfmt = mint(tmp_path, "-a", "ECDSAP256SHA256", "-C", name="s.example")
    files = snapshot(tmp_path)
    for pred, target, message in [
        (old, other_alg, "Key algorithm mismatch"),
        (old, other_name, "Key name mismatch"),
        (old, ksk, "Key flags mismatch"),
        (noact, new, "Predecessor has no activation date. You must set one before\n\t"
                     "generating a successor."),
        (noinact, new, "Predecessor has no inactivation date. You must set one before\n\t"
                       "generating a successor."),
        (oldfmt, new, "Predecessor has incompatible format version 1.2\n\t"),
    ]:
        p = tool("tarn-clock", "-S", pred, "-i", "5d", target, cwd=tmp_path)
        assert p.returncode == 1
        # The predecessor is judged before the key is read.
        warn = ("tarn-clock: warning: Predecessor has no removal date;\n\t"
                "it will remain in the zone indefinitely after rollover.\n") if pred == old else ""
        assert p.stderr == warn + fatal("tarn-clock", message), (pred, target)
    assert snapshot(tmp_path) == files


def test_force_upgrades_old_format(tmp_path):
    old = mint(tmp_path, "-a", "ECDSAP256SHA256", "-C", name="old.example")
    desc = "old.example/ECDSAP256SHA256/%d" % int(old[-5:])
    files = snapshot(tmp_path)
    p = tool("tarn-clock", "-P", "+1d", old, cwd=tmp_path)
    assert p.returncode == 1
    assert p.stderr == fatal("tarn-clock", f"Key {desc} has incompatible format version 1.2, "
                             "use -f to force upgrade to new version.")
    assert snapshot(tmp_path) == files

    before = int(time.time())
    p = tool("tarn-clock", "-f", old, cwd=tmp_path)
    after = int(time.time())
    assert p.returncode == 0, p.stderr
    assert p.stdout == written(old)
    fields = private_fields(pair(tmp_path, old)[1])
    assert fields["Private-key-format"] == "v1.3"
    # A key that had no dates at all: created, published and activated now.
    for slot in ("Created", "Publish", "Activate"):
        assert before <= keytime(fields[slot]) <= after

    # An old key upgraded together with a date keeps only what was asked for.
    old2 = mint(tmp_path, "-a", "ECDSAP256SHA256", "-C", name="old2.example")
    p = tool("tarn-clock", "-f", "-P", "+1d", old2, cwd=tmp_path)
    assert p.returncode == 0, p.stderr
    fields = private_fields(pair(tmp_path, old2)[1])
    assert "Activate" not in fields and "Created" in fields


def test_force_keeps_a_schedule(tmp_path):
    """-f on a key that already has dates never puts it into service."""
    standby = mint(tmp_path, "-a", "ECDSAP256SHA256", "-P", "+10d", "-A", "+20d")
    files = snapshot(tmp_path)
    p = tool("tarn-clock", "-f", standby, cwd=tmp_path)
    assert p.returncode == 0, p.stderr
    assert p.stdout == "" and snapshot(tmp_path) == files

    # A newer minor version asks for a downgrade, which -f does, keeping the dates.
    pub, priv = pair(tmp_path, standby)
    priv.write_text(priv.read_text().replace("v1.3", "v1.4"))
    fields = private_fields(priv)
    desc = "example.com/ECDSAP256SHA256/%d" % int(standby[-5:])
    p = tool("tarn-clock", "-p", "P", standby, cwd=tmp_path)
    assert p.returncode == 1
    assert p.stderr == fatal("tarn-clock", f"Key {desc} has incompatible format version 1.4, "
                             "use -f to force downgrade to current version.")
    p = tool("tarn-clock", "-f", standby, cwd=tmp_path)
    assert p.returncode == 0 and p.stdout == written(standby)
    after = private_fields(priv)
    assert after["Private-key-format"] == "v1.3"
    for slot in ("Created", "Publish", "Activate"):
        assert after[slot] == fields[slot]


def test_failed_write_keeps_the_old_pair(tmp_path, key):
    """A write that fails (here: the file size limit) leaves no half-written key."""
    files = snapshot(tmp_path)

    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (64, 64))

    p = subprocess.run([program("tarn-clock"), "-P", "+1d", "-D", "+1w", key], cwd=tmp_path,
                       env=ENV, capture_output=True, text=True, timeout=60, preexec_fn=limit)
    assert p.returncode == 1
    desc = "example.com/ECDSAP256SHA256/%d" % int(key[-5:])
    assert p.stderr.startswith(f"tarn-clock: fatal: Failed to write key {desc}: "), p.stderr
    assert p.stdout == ""
    assert snapshot(tmp_path) == files
