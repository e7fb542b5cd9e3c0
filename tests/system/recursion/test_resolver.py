"""tarnd as a validating resolver on the loopback hierarchy, judged against
unbound: both get the same seeded corpus (the zones' names and types, names
that do not exist, wildcards, CNAME chains across zones, DS at the cuts, the
bogus and unreachable zones, a few with CD) and must agree on RCODE, AD and the
answer section (records and signatures; TTLs differ with the time in cache).
"""
import concurrent.futures

import dns.flags
import dns.message
import dns.rcode
import dns.rdatatype
import pytest

from hierarchy import (STATUS_TABLE, Query, TarndResolver, answer_set,  # noqa: F401
                       corpus, hierarchy, resolve, unbound)


@pytest.fixture(scope="module")
def resolver(hierarchy, tmp_path_factory):
    r = TarndResolver(hierarchy, tmp_path_factory.mktemp("resolver"))
    yield r
    r.stop()


def view(r):
    if not isinstance(r, dns.message.Message):
        return ("no answer: " + type(r).__name__,)
    answer = frozenset((rrset.name.to_text(), rrset.rdtype, rrset.covers,
                        frozenset(rd.to_text() for rd in rrset)) for rrset in r.answer)
    return (dns.rcode.to_text(r.rcode()), bool(r.flags & dns.flags.AD), answer)


def show(v):
    if len(v) == 1:
        return v[0]
    rrsets = sorted(f"{n} {dns.rdatatype.to_text(c) + '/' if c else ''}"
                    f"{dns.rdatatype.to_text(t)}" for n, t, c, _ in v[2])
    return f"{v[0]} AD={v[1]} [{', '.join(rrsets)}]"


@pytest.mark.parametrize("name,rdtype,cd,rcode,ad,rrsets", STATUS_TABLE)
def test_status_of_each_zone(resolver, name, rdtype, cd, rcode, ad, rrsets):
    r = resolve(resolver, Query(name, rdtype, cd))
    assert isinstance(r, dns.message.Message), f"no reply: {r!r}"
    assert (dns.rcode.to_text(r.rcode()), bool(r.flags & dns.flags.AD)) == (rcode, ad)
    assert len(answer_set(r)) == rrsets


def test_truncated_reply_is_asked_again_over_tcp(hierarchy, resolver):
    tcp = hierarchy.scripted["tcp"]
    before = dict(tcp.asked)
    r = resolve(resolver, Query("mail.tcp.ex.", "A", False))
    assert isinstance(r, dns.message.Message) and dns.rcode.to_text(r.rcode()) == "NOERROR"
    assert tcp.asked["udp"] > before["udp"] and tcp.asked["tcp"] > before["tcp"]


def test_tarnd_resolves_like_unbound(hierarchy, unbound, resolver):
    queries = corpus(hierarchy)
    # A resolver that does not answer at all fails here at once, not after
    # every query of the corpus has timed out.
    probe = resolve(resolver, Query("www.secure.ex.", "A", False))
    assert isinstance(probe, dns.message.Message), "tarnd does not answer recursive queries"
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        ours = list(pool.map(lambda q: view(resolve(resolver, q)), queries))
        theirs = list(pool.map(lambda q: view(resolve(unbound, q)), queries))
    assert resolver.proc.proc.poll() is None, "tarnd stopped:\n" + resolver.proc.output()
    wrong = [f"{q.name} {q.rdtype}{' +cd' if q.cd else ''}: unbound {show(u)}, tarnd {show(t)}"
             for q, t, u in zip(queries, ours, theirs) if t != u]
    assert not wrong, f"{len(wrong)} of {len(queries)} differ:\n" + "\n".join(wrong[:40])
