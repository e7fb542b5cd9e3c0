"""tarnd started as an operator starts it: its command line, the foreground start
with its log lines, reloads, the pid and session key files, a daemon's parent,
broken configurations at start and at reload, and the end on a signal.
"""
import os
import pathlib
import shutil
import signal
import stat
import time

import pytest

from conftest import ROOT, program, run

TARND_USAGE = (
    "usage: tarnd [-4|-6] [-c conffile] [-d debuglevel] [-E engine] [-f|-g]\n"
    "             [-n number_of_cpus] [-p port] [-s] [-t chrootdir] [-u username]\n"
    "             [-m {usage|trace|record|size|mctx}]\n")
PLUMED_USAGE = (
    "usage: plumed [-4|-6] [-c conffile | -C resolvconffile] [-d debuglevel]\n"
    "              [-f|-g] [-n number_of_cpus] [-p port] [-P listen-port] [-s]\n"
    "              [-t chrootdir] [-u username] [-i pidfile]\n"
    "              [-m {usage|trace|record|size|mctx}]\n")


def write_config(tmp_path, loopback, zones=("example",), extra_options="", extra=""):
    """A configuration serving the example zone (and copies of it) from tmp_path."""
    for zone in zones:
        text = (ROOT / "examples" / "example.db").read_text().replace("example.", zone + ".")
        (tmp_path / f"{zone}.db").write_text(text)
    zone_text = "".join(
        f'zone "{zone}" {{ type master; file "{zone}.db"; }};\n' for zone in zones)
    conf = tmp_path / "tarnd.conf"
    conf.write_text(
        "options {\n"
        f'\tdirectory "{tmp_path}";\n'
        f"\tlisten-on port 5300 {{ {loopback}; }};\n"
        "\tlisten-on-v6 { none; };\n"
        '\tpid-file "run/tarnd.pid";\n'
        '\tsession-keyfile "run/session.key";\n'
        "\trecursion no;\n"
        f"{extra_options}"
        "};\n" + zone_text + extra)
    return conf


# Passes the configuration check but fails when its view is configured.
BROKEN_ZONE = 'zone "s.test" { type static-stub; server-addresses { 192.0.2.1 port 5353; }; };\n'


def reload(p, text):
    """SIGHUP until one more line with text appears. A SIGHUP that comes while the
    previous reload is still finishing is dropped (by design), so it is sent again."""
    count = p.output().count(text) + 1
    deadline = time.monotonic() + 30
    while p.output().count(text) < count:
        assert time.monotonic() < deadline, f"no new {text!r}:\n" + p.output()
        os.kill(p.proc.pid, signal.SIGHUP)
        step = time.monotonic() + 2
        while p.output().count(text) < count and time.monotonic() < step:
            assert p.proc.poll() is None, p.output()
            time.sleep(0.05)


def wait_count(p, text, count, timeout=30):
    """Waits until text has appeared in count lines of p's output."""
    deadline = time.monotonic() + timeout
    while p.output().count(text) < count:
        assert time.monotonic() < deadline, f"{count} x {text!r} not seen:\n" + p.output()
        assert p.proc.poll() is None, p.output()
        time.sleep(0.05)


@pytest.mark.parametrize("args, status, message", [
    (["-4", "-6"], 1, "tarnd: cannot specify -4 and -6\n"),
    (["-c", "a.conf", "-C", "r.conf"], 1, "tarnd: cannot specify -c and -C\n"),
    (["-C", "r.conf", "-c", "a.conf"], 1, "tarnd: cannot specify -c and -C\n"),
    (["-p", "0"], 1, "tarnd: port '0' out of range\n"),
    (["-p", "65536"], 1, "tarnd: port '65536' out of range\n"),
    (["-p", "53x"], 1, "tarnd: port '53x' must be numeric\n"),
    (["-p", "-1"], 1, "tarnd: port '-1' out of range\n"),
    (["-n", "two"], 1, "tarnd: number of cpus 'two' must be numeric\n"),
    (["-d", "99999999999"], 1, "tarnd: debug level '99999999999' out of range\n"),
    (["-m", "usage,use"], 1, "tarnd: unrecognized flag 'use'\n"),
    (["-x", "anything"], 1, "tarnd: parsing options returned 120\n"),
    (["-F"], 1, TARND_USAGE + "tarnd: unknown option '-F'\n"),
    (["-q"], 1, TARND_USAGE + "tarnd: unknown option '-q'\n"),
    (["-?"], 0, TARND_USAGE),
    (["-g", "extra"], 1, TARND_USAGE + "tarnd: extra command line arguments\n"),
])
def test_command_line_refusals(args, status, message):
    r = run([program("tarnd")] + args, timeout=20)
    assert (r.returncode, r.stderr) == (status, message)
    assert r.stdout == ""


def test_plumed_name_has_its_own_usage():
    r = run([program("plumed"), "-F"], timeout=20)
    assert (r.returncode, r.stderr) == (1, PLUMED_USAGE + "plumed: unknown option '-F'\n")
    r = run([program("tarnd"), "-l", "-?"], timeout=20)
    assert (r.returncode, r.stderr) == (0, PLUMED_USAGE)


def test_version_output():
    r = run([program("tarnd"), "-v"], timeout=20)
    assert r.returncode == 0 and r.stderr == ""
    lines = r.stdout.splitlines()
    assert len(lines) == 1 and lines[0].startswith("TARN ")
    r = run([program("tarnd"), "-V"], timeout=20)
    assert r.returncode == 0
    lines = r.stdout.splitlines()
    assert lines[0].startswith(lines[0].split(" <id:")[0] + " <id:") and " built by " in lines[0]
    assert lines[0].split(" <id:")[0] == run([program("tarnd"), "-v"]).stdout.strip()
    assert lines[1].startswith("compiled by ") and " version 0x" in lines[1]
    assert lines[2].startswith("using OpenSSL version: OpenSSL ")
    assert lines[3].startswith("using libxml2 version: ")


def test_foreground_start_reload_and_stop(start, tmp_path, loopback):
    conf = write_config(tmp_path, loopback)
    p = start([program("tarnd"), "-g", "-n", "2", "-c", conf, "-T", "bogus"])
    out = p.output()
    assert "unknown -T flag 'bogus" in out
    assert f"starting TARN " in out and f" -g -n 2 -c {conf} -T bogus" in out
    assert f"loading configuration from '{conf}'" in out
    assert "found " in out and "using 2 worker threads" in out
    assert "zone example/IN: loaded serial 2026122101" in out
    assert out.index("all zones loaded") < out.index("running")

    pidfile = tmp_path / "run" / "tarnd.pid"
    assert pidfile.read_text() == f"{p.proc.pid}\n"
    keyfile = tmp_path / "run" / "session.key"
    assert stat.S_IMODE(keyfile.stat().st_mode) == 0o600
    key = keyfile.read_text()
    assert key.startswith('key "local-ddns" {\n\talgorithm hmac-sha256;\n\tsecret "')
    assert key.endswith('";\n};\n')
    assert len(key.split('secret "')[1].split('"')[0]) == 44  # 32 bytes in base64

    pid_inode = pidfile.stat().st_ino
    reload(p, "reloading zones succeeded")
    out = p.output()
    assert "received SIGHUP signal to reload zones" in out
    assert "reloading configuration succeeded" in out
    # Unchanged settings keep the same secret, and the pid file is the same file
    # (never removed and written again, which would leave a moment without one).
    assert keyfile.read_text() == key
    assert pidfile.stat().st_ino == pid_inode

    assert p.stop(signal.SIGTERM) == 0
    out = p.output()
    assert "shutting down" in out and out.rstrip().endswith("exiting")
    assert not pidfile.exists()
    assert not keyfile.exists()


def test_sigint_also_stops_cleanly(start, tmp_path, loopback):
    conf = write_config(tmp_path, loopback)
    p = start([program("tarnd"), "-g", "-c", conf])
    assert p.stop(signal.SIGINT) == 0
    assert "exiting" in p.output()
    assert not (tmp_path / "run" / "tarnd.pid").exists()


@pytest.mark.parametrize("body, message", [
    ("options { directory \".\"\n};\n", "tarnd.conf:2: missing ';' before '}'"),
    ("options { no-such-option yes; };\n", "tarnd.conf:1: unknown option 'no-such-option'"),
    ('zone "a" { type master; };\n', "tarnd.conf:1: zone 'a': 'file' not specified"),
])
def test_broken_configuration_fails_the_start(tmp_path, body, message):
    conf = tmp_path / "tarnd.conf"
    conf.write_text(body)
    r = run([program("tarnd"), "-g", "-c", conf], cwd=tmp_path, timeout=30)
    assert r.returncode == 1
    out = r.stdout + r.stderr
    assert message in out
    assert "loading configuration: " in out
    assert out.rstrip().endswith("exiting (due to fatal error)")


def test_missing_configuration_file(tmp_path):
    r = run([program("tarnd"), "-g", "-c", tmp_path / "absent.conf"], cwd=tmp_path, timeout=30)
    assert r.returncode == 1
    out = r.stdout + r.stderr
    assert f"open: {tmp_path}/absent.conf: file not found" in out
    assert "loading configuration: file not found" in out


def test_reload_with_broken_file_keeps_running(start, tmp_path, loopback):
    conf = write_config(tmp_path, loopback, zones=("a.test", "b.test"))
    p = start([program("tarnd"), "-g", "-c", conf])
    good = conf.read_text()

    conf.write_text(good + "options {\n")
    reload(p, "reloading configuration failed: ")
    assert "reloading zones" not in p.output()
    assert p.proc.poll() is None

    # The old configuration is still in force; a good file then drops a zone.
    conf.write_text(good.replace('zone "b.test" { type master; file "b.test.db"; };\n', ""))
    reload(p, "reloading zones succeeded")
    assert "zone b.test/IN: (master) removed" in p.output()
    assert "zone a.test/IN: (master) removed" not in p.output()
    assert p.stop() == 0


def test_failed_reload_keeps_working_directory(start, tmp_path, loopback):
    conf = write_config(tmp_path, loopback)
    p = start([program("tarnd"), "-g", "-c", conf])
    other = tmp_path / "elsewhere"
    other.mkdir()
    text = conf.read_text().replace(f'directory "{tmp_path}";', f'directory "{other}";')
    conf.write_text(text + 'zone "bad" { type master; file "bad.db"; notify maybe; };\n')
    reload(p, "reloading configuration failed: ")
    assert os.readlink(f"/proc/{p.proc.pid}/cwd") == str(tmp_path)
    assert p.stop() == 0


def test_session_key_settings_follow_reloads(start, tmp_path, loopback):
    conf = write_config(tmp_path, loopback)
    p = start([program("tarnd"), "-g", "-c", conf])
    keyfile = tmp_path / "run" / "session.key"
    first = keyfile.read_text()

    text = conf.read_text()
    sha512 = text.replace("\trecursion no;\n", "\trecursion no;\n\tsession-keyalg hmac-sha512;\n")
    # A reload that fails after the new key was made leaves the file as the views
    # still in force know it.
    conf.write_text(sha512 + BROKEN_ZONE)
    reload(p, "reloading configuration failed: ")
    assert keyfile.read_text() == first

    conf.write_text(sha512)
    reload(p, "reloading zones succeeded")
    second = keyfile.read_text()
    assert "\talgorithm hmac-sha512;\n" in second and second != first
    assert len(second.split('secret "')[1].split('"')[0]) == 88  # 64 bytes

    conf.write_text(text.replace('session-keyfile "run/session.key"', "session-keyfile none"))
    reload(p, "reloading zones succeeded")
    assert not keyfile.exists()
    assert p.stop() == 0


def test_daemon_parent_waits_for_the_start(tmp_path, loopback):
    conf = write_config(tmp_path, loopback)
    r = run([program("tarnd"), "-T", "nosyslog", "-c", conf], cwd=tmp_path, timeout=60)
    assert r.returncode == 0
    pidfile = tmp_path / "run" / "tarnd.pid"
    pid = int(pidfile.read_text())
    try:
        assert os.path.exists(f"/proc/{pid}")
    finally:
        os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + 20
    while pidfile.exists() and time.monotonic() < deadline:
        time.sleep(0.1)
    assert not pidfile.exists()


def test_daemon_parent_fails_with_a_broken_start(tmp_path):
    conf = tmp_path / "tarnd.conf"
    conf.write_text("options { bogus; };\n")
    r = run([program("tarnd"), "-T", "nosyslog", "-c", conf], cwd=tmp_path, timeout=60)
    assert r.returncode == 1


LOGGING = (
    "logging {\n"
    '\tchannel main { file "server.log" versions 3 size 20k; print-severity yes;'
    " print-category yes; };\n"
    "\tcategory default { main; };\n"
    "\tcategory bogus { main; };\n"
    "};\n")


def wait_for_file_text(path, text, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if path.exists() and text in path.read_text(errors="replace"):
            return path.read_text(errors="replace")
        time.sleep(0.1)
    raise AssertionError(f"{text!r} not in {path}")


def test_logging_statement_routes_messages(start, tmp_path, loopback):
    conf = write_config(tmp_path, loopback, extra=LOGGING)
    p = start([program("tarnd"), "-f", "-T", "nosyslog", "-c", conf], ready=None)
    log = tmp_path / "server.log"
    text = wait_for_file_text(log, "running")
    assert "general: notice: running" in text
    assert not (tmp_path / "tarnd.run").exists()  # default_debug writes debug messages only
    assert p.stop() == 0
    assert wait_for_file_text(log, "exiting").rstrip().endswith("exiting")


def test_logging_statement_only_checked_with_g(start, tmp_path, loopback):
    conf = write_config(tmp_path, loopback, extra=LOGGING)
    p = start([program("tarnd"), "-g", "-c", conf])
    out = p.output()
    assert "not using config file logging statement for logging due to -g option" in out
    line = conf.read_text().splitlines().index("\tcategory bogus { main; };") + 1
    assert f"{conf}:{line}: unknown logging category 'bogus' ignored" in out
    assert not (tmp_path / "server.log").exists()
    assert not (tmp_path / "tarnd.run").exists()
    assert p.stop() == 0


def test_unusable_log_file_fails_the_start(tmp_path, loopback):
    (tmp_path / "server.log").mkdir()
    conf = write_config(tmp_path, loopback, extra=LOGGING)
    r = run([program("tarnd"), "-g", "-c", conf], cwd=tmp_path, timeout=30)
    assert r.returncode == 1
    out = r.stdout + r.stderr
    assert "umo_file_isplainfile 'server.log' failed: invalid file\n" in out
    assert "checking logging configuration failed: invalid file" in out


needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="needs root")


@pytest.fixture
def open_dir(tmp_path):
    """A directory every user can read and enter (tmp_path itself is private)."""
    d = pathlib.Path("/tmp") / f"tarnd-{os.getpid()}-{tmp_path.name}"
    d.mkdir(mode=0o755)
    d.chmod(0o755)
    yield d
    shutil.rmtree(d, ignore_errors=True)


@needs_root
def test_user_switch_keeps_zones_and_files(start, open_dir, loopback):
    conf = write_config(open_dir, loopback)
    p = start([program("tarnd"), "-g", "-u", "nobody", "-c", conf])
    assert "zone example/IN: loaded serial 2026122101" in p.output()
    status = pathlib.Path(f"/proc/{p.proc.pid}/status").read_text()
    uid_line = next(line for line in status.splitlines() if line.startswith("Uid:"))
    assert uid_line.split()[1:] == ["65534"] * 4
    run_dir = open_dir / "run"
    for path in (run_dir, run_dir / "tarnd.pid", run_dir / "session.key"):
        assert path.stat().st_uid == 65534, path
    assert p.stop() == 0
    assert not (run_dir / "tarnd.pid").exists()
    assert not (run_dir / "session.key").exists()


@needs_root
def test_chroot(start, open_dir, loopback):
    (open_dir / "example.db").write_text((ROOT / "examples" / "example.db").read_text())
    (open_dir / "tarnd.conf").write_text(
        'options { directory "/"; pid-file "/run/tarnd.pid"; session-keyfile "/run/s.key"; '
        f"listen-on port 5300 {{ {loopback}; }}; }};\n"
        'zone "example" { type master; file "example.db"; };\n')
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    p = start([program("tarnd"), "-g", "-t", open_dir, "-c", "/tarnd.conf"], env=env)
    assert "zone example/IN: loaded serial 2026122101" in p.output()
    assert os.readlink(f"/proc/{p.proc.pid}/root") == str(open_dir)
    assert (open_dir / "run" / "tarnd.pid").read_text() == f"{p.proc.pid}\n"
    assert p.stop() == 0
    assert not (open_dir / "run" / "tarnd.pid").exists()


def test_chroot_path_in_config_name_is_warned():
    r = run([program("tarnd"), "-t", "/nonexistent-root", "-c", "/nonexistent-root/etc/tarnd.conf",
             "-g"], timeout=20)
    assert "tarnd: config filename (-c /nonexistent-root/etc/tarnd.conf) contains chroot path " \
           "(-t /nonexistent-root)\n" in r.stderr
    assert r.returncode == 1  # the chroot itself then fails
    r = run([program("tarnd"), "-t", "/nonexistent-root", "-c", "/nonexistent-rootx.conf", "-g"],
            timeout=20)
    assert "contains chroot path" not in r.stderr


def test_failed_start_leaves_no_files(tmp_path, loopback):
    # The zone fails only when its view is built, so this start fails after the
    # pid file and the session key were written.
    conf = write_config(tmp_path, loopback, extra=BROKEN_ZONE)
    r = run([program("tarnd"), "-g", "-c", conf], cwd=tmp_path, timeout=30)
    assert r.returncode == 1
    assert (r.stdout + r.stderr).rstrip().endswith("exiting (due to fatal error)")
    assert not (tmp_path / "run" / "tarnd.pid").exists()
    assert not (tmp_path / "run" / "session.key").exists()
