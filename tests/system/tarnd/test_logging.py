"""The logging statement in force (tarnd started with -f, not -g): file channels
with their versions and size limit, the null channel, the print options, and
categories routed to the channels named for them.
"""
import re

from conftest import ROOT, free_port, program
from test_startup import wait_for_file_text

LOGGING = """\
logging {
	channel main { file "main.log" versions 2 size 2k; print-time yes; print-severity yes;
		print-category yes; severity debug 3; };
	channel plain { file "general.log"; severity info; };
	channel categorised { file "category.log"; print-category yes; severity info; };
	channel nothing { null; };
	category default { main; };
	category general { plain; categorised; };
	category network { nothing; };
};
"""

TIME = r"\d\d-[A-Z][a-z]{2}-\d{4} \d\d:\d\d:\d\d\.\d{3} "

# file, a line that must be there (regular expression), text that must not be.
EXPECTED = [
    ("general.log", r"running", "zone example/IN: loaded serial"),
    ("category.log", r"general: running", "debug"),
    ("main.log", TIME + r"zone: info: zone example/IN: loaded serial 2026122101", "running"),
    ("main.log", TIME + r"zone: debug 1: zone example/IN: starting load", "listening on"),
    # The file that was over its size when the channel opened was rolled once;
    # the oldest version beyond the two kept is gone.
    ("main.log.0", r"before", "zero"),
    ("main.log.1", r"zero", "one"),
]


def test_channels_and_categories(start, tmp_path):
    port = free_port("127.0.0.1")
    (tmp_path / "example.db").write_text((ROOT / "examples" / "example.db").read_text())
    (tmp_path / "main.log").write_text("before\n" * 400)
    (tmp_path / "main.log.0").write_text("zero\n")
    (tmp_path / "main.log.1").write_text("one\n")
    conf = tmp_path / "tarnd.conf"
    conf.write_text(
        f'options {{ directory "{tmp_path}"; listen-on port {port} {{ 127.0.0.1; }};\n'
        '\tlisten-on-v6 { none; }; pid-file "tarnd.pid"; session-keyfile "session.key";\n'
        "\trecursion no; };\n"
        'zone "example" { type master; file "example.db"; };\n' + LOGGING)
    p = start([program("tarnd"), "-f", "-d", "3", "-T", "nosyslog", "-c", conf], ready=None)
    wait_for_file_text(tmp_path / "general.log", "running")
    wait_for_file_text(tmp_path / "category.log", "running")
    assert p.stop() == 0
    wait_for_file_text(tmp_path / "general.log", "exiting")

    for name, line, absent in EXPECTED:
        text = (tmp_path / name).read_text(errors="replace")
        assert re.search("^" + line + "$", text, re.M), (name, line, text[:2000])
        assert absent not in text, (name, absent)
    assert not (tmp_path / "main.log.2").exists()
    assert (tmp_path / "main.log").stat().st_size <= 2048 + 512
    # The plain channel writes the message alone.
    assert "exiting" in (tmp_path / "general.log").read_text().splitlines()
