"""tarn-render: text -> raw -> text round trips compared with dnspython's reading
of the input, the raw header's fields, the stricter checks of compile mode and
where its output and messages go."""
import struct
import time

import pytest

from checkenv import DATA, canonical
from conftest import program, run

ZONES = [
    ("example", "example.db", 2024010101),
    ("2.0.192.in-addr.arpa", "reverse.db", 7),
    ("include.test", "include.db", 42),
    ("render.test", "render.db", 2024060101),
]


def render(*args, cwd=None):
    return run([program("tarn-render"), "-i", "local"] + [str(a) for a in args], cwd=cwd)


def progress(origin, serial, path):
    return f"zone {origin}/IN: loaded serial {serial}\ndump zone to {path}...done\nOK\n"


def raw_header(path):
    data = path.read_bytes()
    fmt, version, dumptime = struct.unpack(">III", data[:12])
    fields = {"format": fmt, "version": version, "dumptime": dumptime}
    if version == 1:
        flags, sourceserial, lastxfrin = struct.unpack(">III", data[12:24])
        fields.update(flags=flags, sourceserial=sourceserial, lastxfrin=lastxfrin)
    return fields


@pytest.mark.parametrize("style", ["full", "relative"])
@pytest.mark.parametrize("origin,file,serial", ZONES)
def test_text_raw_text_round_trip(tmp_path, origin, file, serial, style):
    raw = tmp_path / "zone.raw"
    r = render("-F", "raw", "-o", raw, origin, DATA / file, cwd=DATA)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == progress(origin, serial, raw)
    assert raw_header(raw)["format"] == 2

    text = tmp_path / "zone.txt"
    r = render("-f", "raw", "-s", style, "-o", text, origin, raw)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == progress(origin, serial, text)
    assert canonical(text, origin) == canonical(DATA / file, origin)


def test_relative_style_writes_relative_names(tmp_path):
    out = tmp_path / "zone.txt"
    r = render("-s", "relative", "-o", out, "example", DATA / "example.db")
    assert r.returncode == 0
    text = out.read_text()
    assert "$ORIGIN example." in text
    assert "ns1.example." not in text
    assert canonical(out, "example") == canonical(DATA / "example.db", "example")


@pytest.mark.parametrize("serial_arg,value", [
    ("77", 77), ("0x10", 16), ("010", 8), ("4294967301", 5), ("0", 0)])
def test_raw_header_source_serial(tmp_path, serial_arg, value):
    raw = tmp_path / "zone.raw"
    before = int(time.time())
    r = render("-F", "raw=1", "-L", serial_arg, "-o", raw, "example", DATA / "example.db")
    assert r.returncode == 0, r.stdout + r.stderr
    header = raw_header(raw)
    assert header["format"] == 2
    assert header["version"] == 1
    assert header["flags"] & 0x2
    assert header["sourceserial"] == value
    assert header["lastxfrin"] == 0
    assert before - 5 <= header["dumptime"] <= int(time.time()) + 5
    # The file reads back.
    r = render("-f", "raw", "-o", tmp_path / "back.db", "example", raw)
    assert r.returncode == 0
    assert canonical(tmp_path / "back.db", "example") == canonical(DATA / "example.db",
                                                                   "example")


def test_raw_header_without_source_serial(tmp_path):
    raw = tmp_path / "zone.raw"
    assert render("-F", "raw", "-o", raw, "example", DATA / "example.db").returncode == 0
    header = raw_header(raw)
    assert header["version"] == 1
    assert header["flags"] & 0x2 == 0


def test_raw_version_0(tmp_path):
    raw = tmp_path / "zone.raw"
    r = render("-F", "raw=0", "-o", raw, "example", DATA / "example.db")
    assert r.returncode == 0
    header = raw_header(raw)
    assert (header["format"], header["version"]) == (2, 0)
    r = render("-f", "raw", "-o", tmp_path / "back.db", "example", raw)
    assert r.returncode == 0
    assert canonical(tmp_path / "back.db", "example") == canonical(DATA / "example.db",
                                                                   "example")


BASE = """$TTL 3600
@ IN SOA ns1 hostmaster 1 3600 900 604800 300
  IN NS ns1
ns1 IN A 192.0.2.1
"""


@pytest.mark.parametrize("extra,message", [
    # Check-names and name-server checks are fatal when compiling.
    ("bad_name IN A 192.0.2.5",
     "zone example/IN: bad.db:5: bad_name.example./A: bad owner name (check-names)"),
    ("sub IN NS 192.0.2.7.",
     "zone example/IN: bad.db:5: NS record '192.0.2.7.' appears to be an address"),
])
def test_compile_mode_is_stricter(tmp_path, extra, message):
    (tmp_path / "bad.db").write_text(BASE + extra + "\n")
    r = run([program("tarn-inspect"), "-i", "local", "example", "bad.db"], cwd=tmp_path)
    assert r.returncode == 0
    assert r.stdout.splitlines()[0] == message
    r = render("-o", "out.db", "example", "bad.db", cwd=tmp_path)
    assert r.returncode == 1
    assert r.stdout.splitlines()[0] == message
    assert r.stdout.splitlines()[-1] == "zone example/IN: not loaded due to errors."
    assert not (tmp_path / "out.db").exists()
    # Options undo the mode's bits.
    flag = "-k" if "check-names" in message else "-n"
    r = render(flag, "warn", "-o", "out.db", "example", "bad.db", cwd=tmp_path)
    assert r.returncode == 0
    assert (tmp_path / "out.db").exists()


@pytest.mark.parametrize("target", ["-", "/dev/stdout"])
def test_output_to_stdout(tmp_path, target):
    r = render("-o", target, "example", DATA / "example.db")
    assert r.returncode == 0
    # No progress line: nothing but the zone reaches standard output.
    assert r.stderr == "zone example/IN: loaded serial 2024010101\nOK\n"
    (tmp_path / "out.db").write_text(r.stdout)
    assert canonical(tmp_path / "out.db", "example") == canonical(DATA / "example.db", "example")


def test_quiet(tmp_path):
    r = render("-q", "-o", tmp_path / "out.db", "example", DATA / "example.db")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    assert canonical(tmp_path / "out.db", "example") == canonical(DATA / "example.db", "example")


def test_output_file_required():
    prog = program("tarn-render")
    r = render("example", DATA / "example.db")
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr.startswith("output file required, but not specified\nusage: tarn-render ")
    assert r.stderr.endswith(" -o filename zonename filename\n")
    assert prog


def test_output_file_cannot_be_opened(tmp_path):
    out = tmp_path / "missing-dir" / "out.db"
    r = render("-o", out, "example", DATA / "example.db")
    assert r.returncode == 1
    assert r.stdout == (f"zone example/IN: loaded serial 2024010101\n"
                        f"dump zone to {out}...done\n")
    assert r.stderr == f'could not open output file "{out}" for writing\n'


def test_debug_progress_lines(tmp_path):
    out = tmp_path / "out.db"
    r = render("-d", "-o", out, "example", DATA / "example.db")
    assert r.returncode == 0
    assert r.stderr == (f'loading "example" from "{DATA / "example.db"}" class "IN"\n'
                        f'dumping "example" to "{out}"\n')
