"""Configuration loads as an operator meets them: several views holding zones of
every type, statements that fail the first load with their messages, reloads
that fail (the old configuration keeps answering) or add and remove zones, and
the built-in defaults that reach every view and zone unless a level sets them.
"""
import hashlib
import os
import signal
import time

import dns.flags
import dns.message
import dns.query
import dns.rcode
import pytest

from conftest import ROOT, free_port, program, run
from test_startup import reload

LOOPBACK = "127.0.0.1"  # of 127/8 only this address is an interface address
INSIDE = "127.0.0.1"    # the source addresses the views are matched on
OUTSIDE = "127.0.0.2"


def zone_text(origin, serial):
    text = (ROOT / "examples" / "example.db").read_text()
    return text.replace("$ORIGIN example.", f"$ORIGIN {origin}").replace(
        "2026122101", str(serial))


def write_config(tmp_path, port, body, options=""):
    conf = tmp_path / "tarnd.conf"
    conf.write_text(
        "options {\n"
        f'\tdirectory "{tmp_path}";\n'
        f"\tlisten-on port {port} {{ {LOOPBACK}; }};\n"
        "\tlisten-on-v6 { none; };\n"
        '\tpid-file "tarnd.pid";\n'
        '\tsession-keyfile "session.key";\n'
        f"{options}"
        "};\n" + body)
    return conf


def ask(port, name, rdtype="SOA", source=INSIDE, rd=False):
    q = dns.message.make_query(name, rdtype)
    if not rd:
        q.flags &= ~dns.flags.RD
    return dns.query.udp(q, LOOPBACK, port=port, source=source, timeout=3)


def serial(r):
    return r.answer[0][0].serial if r.answer else None


EVERY_TYPE = """\
view "inside" {
	match-clients { 127.0.0.1; };
	zone "example" { type master; file "inside.db"; };
	zone "inline.test" { type master; file "inline.db"; inline-signing yes; };
	zone "sl.test" { type slave; masters { 127.0.0.1 port %(dead)d; }; file "sl.db"; };
	zone "st.test" { type stub; masters { 127.0.0.1 port %(dead)d; }; };
	zone "ss.test" { type static-stub; server-addresses { 192.0.2.1; 2001:db8::1; };
		server-names { "ns.example"; }; };
	zone "." { type hint; file "root.hints"; };
	zone "hint.test" { type hint; file "root.hints"; };
	zone "fw.test" { type forward; forward only; forwarders { 192.0.2.53; }; };
};
view "outside" {
	match-clients { any; };
	recursion no;
	zone "example" { type master; file "outside.db"; };
	zone "." { type redirect; file "redirect.db"; };
};
"""


@pytest.fixture
def every_type(start, tmp_path):
    port = free_port(LOOPBACK)
    (tmp_path / "inside.db").write_text(zone_text("example.", 1001))
    (tmp_path / "outside.db").write_text(zone_text("example.", 2002))
    (tmp_path / "inline.db").write_text(zone_text("inline.test.", 3003))
    (tmp_path / "redirect.db").write_text(zone_text(".", 4004))
    (tmp_path / "root.hints").write_text(
        ".  3600000 NS a.root-servers.net.\na.root-servers.net. 3600000 A 198.41.0.4\n")
    conf = write_config(tmp_path, port, EVERY_TYPE % {"dead": free_port(LOOPBACK)})
    p = start([program("tarnd"), "-g", "-c", conf])
    return p, port, conf


def test_views_with_every_zone_type_load(every_type):
    p, port, _ = every_type
    out = p.output()
    assert out.index("all zones loaded") < out.index("running")
    assert "loading configuration: " not in out
    assert "ignoring non-root hint zone 'hint.test'" in out
    # Each view answers its own copy of the zone; the slave without a reachable
    # master holds no data yet, so nothing about it is answered with authority.
    for source, name, rcode, want, aa in [
        (INSIDE, "example.", dns.rcode.NOERROR, 1001, True),
        (OUTSIDE, "example.", dns.rcode.NOERROR, 2002, True),
        (OUTSIDE, "inline.test.", dns.rcode.REFUSED, None, False),
        (INSIDE, "sl.test.", None, None, False),
    ]:
        r = ask(port, name, source=source)
        if rcode is not None:
            assert r.rcode() == rcode, (source, name)
        assert (serial(r), bool(r.flags & dns.flags.AA)) == (want, aa), (source, name)
    assert p.stop() == 0


@pytest.mark.parametrize("body, message", [
    ('zone "ss.test" { type static-stub; server-addresses { 192.0.2.1 port 5353; }; };\n',
     "port is not configurable for static stub server-addresses"),
    ('zone "ss.test" { type static-stub; server-addresses { fe80::1%1; }; };\n',
     "scoped address is not allowed for static stub server-addresses"),
    ('zone "ss.test" { type static-stub; server-names { "ns.ss.test"; }; };\n',
     "server-name 'ns.ss.test' must not be a subdomain of zone name 'ss.test'"),
    ('zone "ss.test" { type static-stub; server-addresses { }; };\n',
     "No NS record is configured for a static-stub zone 'ss.test'"),
    ('zone "a.test" chaos { type master; file "a.db"; };\n',
     "zone 'a.test': wrong class for view '<default view>'"),
    ('trusted-keys { "a.test" 257 3 8 "AwEAAQ=="; };\n',
     "configuring trusted key for 'a.test': "),
    ('zone "fw.test" { type forward; forwarders port 0 { 192.0.2.1; }; };\n',
     "port '0' out of range"),
    ('zone "." { type hint; file "missing.hints"; };\n',
     "could not configure root hints from 'missing.hints': file not found"),
    # Port 0 would let the sockets pick any port; it is refused like "-p 0".
    ("options:\tport 0;\n", "port '0' out of range"),
    ('options:\tdnssec-lookaside "." trust-anchor "dlv..test";\n',
     "dnssec-lookaside trust-anchor 'dlv..test' is not a valid name"),
])
def test_broken_statement_fails_the_first_load(tmp_path, body, message):
    (tmp_path / "a.db").write_text(zone_text("a.test.", 1))
    options = ""
    if body.startswith("options:"):
        options, body = body[len("options:"):], ""
    conf = write_config(tmp_path, free_port(LOOPBACK), body, options)
    r = run([program("tarnd"), "-g", "-c", conf], cwd=tmp_path, timeout=30)
    out = r.stdout + r.stderr
    assert r.returncode == 1, out
    assert message in out
    assert "loading configuration: " in out
    assert out.rstrip().endswith("exiting (due to fatal error)")


def test_reloads_keep_old_config_on_failure_and_follow_zone_changes(start, tmp_path):
    port = free_port(LOOPBACK)
    for name, n in (("a.test", 1), ("b.test", 2), ("c.test", 3)):
        (tmp_path / f"{name}.db").write_text(zone_text(name + ".", n))
    zone = 'zone "%s" { type master; file "%s.db"; };\n'
    good = zone % ("a.test", "a.test") + zone % ("b.test", "b.test")
    conf = write_config(tmp_path, port, good, "\trecursion no;\n")
    p = start([program("tarnd"), "-g", "-c", conf])

    conf.write_text(conf.read_text() + 'zone "c.test" { type bogus; };\n')
    reload(p, "reloading configuration failed: ")
    for name, want in (("a.test.", 1), ("b.test.", 2), ("c.test.", None)):
        assert serial(ask(port, name)) == want, name

    conf.write_text(conf.read_text().replace('zone "c.test" { type bogus; };\n', "")
                    .replace(zone % ("b.test", "b.test"), zone % ("c.test", "c.test")))
    reload(p, "reloading zones succeeded")
    # A new zone answers once its load is done; until then it is not served.
    p.wait_for("zone c.test/IN: loaded serial 3", timeout=10)
    assert "zone b.test/IN: (master) removed" in p.output()
    for name, rcode, want in (("a.test.", dns.rcode.NOERROR, 1),
                              ("b.test.", dns.rcode.REFUSED, None),
                              ("c.test.", dns.rcode.NOERROR, 3)):
        r = ask(port, name)
        assert (r.rcode(), serial(r)) == (rcode, want), name
    assert p.stop() == 0


# Where an option is set (nowhere: the built-in default; globally; in the view;
# in the zone) and what a query from each view then shows.
DEFAULTS = [
    # option text, level, view "one" sees, view "two" sees
    ("", None, "glue", "glue"),
    ("minimal-responses yes;", "options", "noglue", "noglue"),
    ("minimal-responses yes;", "one", "noglue", "glue"),
    ("allow-query { none; };", "options", "refused", "refused"),
    ("allow-query { none; };", "two", "glue", "refused"),
    ("allow-query { none; };", "zone", "refused", "glue"),
]


@pytest.mark.parametrize("option, level, one, two", DEFAULTS)
def test_defaults_reach_every_view_and_zone(start, tmp_path, option, level, one, two):
    port = free_port(LOOPBACK)
    (tmp_path / "example.db").write_text(zone_text("example.", 7))
    at = {lvl: (option if level == lvl else "") for lvl in ("options", "one", "two", "zone")}
    body = (
        f'view "one" {{ match-clients {{ {INSIDE}; }}; recursion no; {at["one"]}\n'
        f'\tzone "example" {{ type master; file "example.db"; {at["zone"]} }};\n}};\n'
        f'view "two" {{ match-clients {{ any; }}; recursion no; {at["two"]}\n'
        '\tzone "example" { type master; file "example.db"; };\n};\n')
    conf = write_config(tmp_path, port, body, "\t" + at["options"] + "\n")
    p = start([program("tarnd"), "-g", "-c", conf])
    for source, want in ((INSIDE, one), (OUTSIDE, two)):
        r = ask(port, "www.example.", "A", source=source)
        if r.rcode() == dns.rcode.REFUSED:
            seen = "refused"
        else:
            seen = "glue" if r.additional else "noglue"
        assert seen == want, source
    assert p.stop() == 0


@pytest.mark.parametrize("flush, dumped", [("yes", True), ("no", False)])
def test_flush_zones_on_shutdown(start, tmp_path, flush, dumped):
    # The journal replayed at load leaves the zone changed against its file; the
    # dump would come only after its delay, so at once only the flush writes it.
    port = free_port(LOOPBACK)
    (tmp_path / "old.db").write_text(zone_text("example.", 1))
    (tmp_path / "new.db").write_text(zone_text("example.", 2) + "extra IN A 127.0.0.9\n")
    r = run([program("tarn-test-journal"), tmp_path / "example.db.jnl", "example.",
             tmp_path / "old.db", tmp_path / "new.db"], cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    (tmp_path / "example.db").write_text((tmp_path / "old.db").read_text())
    conf = write_config(tmp_path, port, 'zone "example" { type master; file "example.db"; };\n',
                        f"\tflush-zones-on-shutdown {flush};\n\trecursion no;\n")
    p = start([program("tarnd"), "-g", "-c", conf])
    assert serial(ask(port, "example.")) == 2
    assert p.stop() == 0
    text = (tmp_path / "example.db").read_text()
    assert ("extra" in text) == dumped
    assert (text == zone_text("example.", 1)) == (not dumped)


ROOT_KSK = ("AwEAAaz/tAm8yTn4Mfeh5eyI96WSVexTBAvkMgJzkKTOiW1vkIbzxeF3+/4RgWOq7HrxRixHlFlExOLAJr5e"
            "mLvN7SWXgnLh4+B5xQlNVz8Og8kvArMtNROxVQuCaSnIDdD5LKyWbRd2n9WGe2R8PzgCmr3EgVLrjyBxWezF"
            "0jLHwVN8efS3rCj/EWgvIWgb9tarpVUDK/b58Da+sqqls3eNbuv7pr+eoZG+SrDK6nWeL3c6H5Apxz7LjVc1"
            "uTIdsIXxuOLYA4/ilBmSVIzuDWfdRUfhHdY6+cn8HFRm+2hM8AnXGXws9555KrUB5qihylGa8subX2Nn6UwN"
            "R1AkUTV74bU=")


@pytest.mark.parametrize("validation, keys, count", [
    # An anchor of an algorithm the key layer lacks is skipped; the ones after it
    # in the same statement are still loaded.
    ("yes", f'trusted-keys {{ "a.test" 257 3 12 "{ROOT_KSK}"; "b.test" 257 3 8 "{ROOT_KSK}"; }};\n'
            f'managed-keys {{ "c.test" initial-key 257 3 12 "{ROOT_KSK}"; '
            f'"d.test" initial-key 257 3 8 "{ROOT_KSK}"; }};\n', 2),
    ("yes", "", 0),
    # "auto" adds the built-in root anchors.
    ("auto", "", 2),
    ("auto", f'trusted-keys {{ "b.test" 257 3 8 "{ROOT_KSK}"; }};\n', 3),
])
def test_trust_anchors_reach_the_view(start, tmp_path, validation, keys, count):
    conf = write_config(tmp_path, free_port(LOOPBACK), keys,
                        f"\tdnssec-validation {validation};\n")
    p = start([program("tarnd"), "-g", "-d", "1", "-c", conf])
    out = p.output()
    assert f"view _default: {count} trust anchors" in out
    assert ("skipping trusted key for 'a.test'" in out) == ("a.test" in keys)
    assert ("skipping managed key for 'c.test'" in out) == ("c.test" in keys)
    assert ("using built-in root key for view _default" in out) == (validation == "auto")
    assert p.stop() == 0


@pytest.mark.parametrize("change, message", [
    ("", "reusing existing cache"),
    ("\tdnssec-validation no;\n",
     "cache cannot be reused for view _default due to configuration parameter mismatch"),
])
def test_cache_kept_across_reload_only_when_settings_allow(start, tmp_path, change, message):
    port = free_port(LOOPBACK)
    conf = write_config(tmp_path, port, "")
    p = start([program("tarnd"), "-g", "-d", "3", "-c", conf])
    write_config(tmp_path, port, "", change)
    reload(p, "reloading configuration succeeded")
    assert message in p.output()
    assert p.stop() == 0


@pytest.mark.parametrize("options, zones, lines", [
    # Global forwarders are the root's entry of every view; forward zones and
    # zones with their own forwarders add entries of their own.
    ("\tforwarders { 192.0.2.1; 192.0.2.2 port 5353; };\n", "",
     ["view _default: forwarding for '.' to 2 servers, policy first"]),
    ("\tforwarders { 192.0.2.1; };\n\tforward only;\n", "",
     ["view _default: forwarding for '.' to 1 servers, policy only"]),
    ("", 'zone "fw.test" { type forward; forward only; forwarders { 192.0.2.1; }; };\n',
     ["view _default: forwarding for 'fw.test.' to 1 servers, policy only"]),
    ("", 'zone "off.test" { type forward; forward first; forwarders { }; };\n',
     ["no forwarders seen; disabling forwarding",
      "view _default: forwarding for 'off.test.' to 0 servers, policy none"]),
    ("", 'zone "m.test" { type master; file "m.db"; forwarders { 192.0.2.9; }; };\n',
     ["view _default: forwarding for 'm.test.' to 1 servers, policy first"]),
])
def test_forwarding_entries(start, tmp_path, options, zones, lines):
    (tmp_path / "m.db").write_text(zone_text("m.test.", 1))
    conf = write_config(tmp_path, free_port(LOOPBACK), zones, options)
    p = start([program("tarnd"), "-g", "-d", "1", "-c", conf])
    out = p.output()
    for line in lines:
        assert line in out
    assert out.count("view _default: forwarding for ") == len(
        [x for x in lines if "forwarding for" in x])
    assert p.stop() == 0


@pytest.mark.parametrize("body, directory, files", [
    ("", None, {"_default": "managed-keys.tarn"}),
    ('view "inside" { };\nview "Other" { };\n', "keys",
     {name: "keys/" + hashlib.sha256(name.encode()).hexdigest() + ".mkeys"
      for name in ("inside", "Other")}),
])
def test_managed_keys_zone_per_view(start, tmp_path, body, directory, files):
    options = ""
    if directory:
        (tmp_path / directory).mkdir()
        options = f'\tmanaged-keys-directory "{tmp_path / directory}";\n'
    conf = write_config(tmp_path, free_port(LOOPBACK), body, options)
    p = start([program("tarnd"), "-g", "-c", conf])
    for view, name in files.items():
        path = f"{tmp_path}/{name}" if directory else name
        assert f"set up managed keys zone for view {view}, file '{path}'" in p.output()
    # A reload keeps the zone: it is not set up again.
    reload(p, "reloading configuration succeeded")
    assert p.output().count("set up managed keys zone for view ") == len(files)
    assert p.stop() == 0

