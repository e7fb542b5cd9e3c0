"""The loopback hierarchy judged by an independent validating resolver.

unbound, with the root's KSK as its only trust anchor, must find every zone as
the fixture means it: secure names with AD, insecure ones (unsigned delegation,
opt-out span, the server reached only over TCP) without, the zone whose
signatures expired and the record whose signature does not match SERVFAIL, and
the servers that never answer or refuse SERVFAIL too. A seeded corpus checks
RCODE, AD and the answer records of every query against the zone data.
"""
import collections
import concurrent.futures

import dns.flags
import dns.message
import dns.query
import dns.rcode
import pytest

from hierarchy import (STATUS_TABLE, Query, answer_set, corpus, expect,  # noqa: F401
                       hierarchy, resolve, tarnd_served, unbound)


def view(r):
    assert isinstance(r, dns.message.Message), f"no reply: {r!r}"
    return (dns.rcode.to_text(r.rcode()), bool(r.flags & dns.flags.AD))


@pytest.mark.parametrize("name,rdtype,cd,rcode,ad,rrsets", STATUS_TABLE)
def test_status_of_each_zone(hierarchy, unbound, name, rdtype, cd, rcode, ad, rrsets):
    q = Query(name, rdtype, cd)
    r = resolve(unbound, q)
    assert view(r) == (rcode, ad)
    assert len(answer_set(r)) == rrsets
    # The hand-written row and the fixture's own reckoning agree.
    e = expect(hierarchy, q)
    assert (e.rcode, e.ad, len(e.answer)) == (rcode, ad, rrsets)


def check_corpus(hierarchy, server, queries):
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        replies = list(pool.map(lambda q: resolve(server, q), queries))
    wrong = []
    seen = collections.Counter()
    for q, r in zip(queries, replies):
        e = expect(hierarchy, q)
        seen[(e.rcode, e.ad)] += 1
        if not isinstance(r, dns.message.Message):
            wrong.append(f"{q.name} {q.rdtype}: no reply ({type(r).__name__})")
            continue
        got = (dns.rcode.to_text(r.rcode()), bool(r.flags & dns.flags.AD), answer_set(r))
        if got != (e.rcode, e.ad, e.answer):
            wrong.append(f"{q.name} {q.rdtype}{' +cd' if q.cd else ''}: expected "
                         f"{e.rcode} AD={e.ad} {sorted(e.answer)}, got {got[0]} AD={got[1]} "
                         f"{sorted(got[2])}")
    return seen, wrong


def test_truncated_reply_is_asked_again_over_tcp(hierarchy, unbound):
    tcp = hierarchy.scripted["tcp"]
    before = dict(tcp.asked)
    r = resolve(unbound, Query("mail.tcp.ex.", "A", False))
    assert isinstance(r, dns.message.Message) and dns.rcode.to_text(r.rcode()) == "NOERROR"
    assert tcp.asked["udp"] > before["udp"] and tcp.asked["tcp"] > before["tcp"]


def test_corpus_against_the_zone_data(hierarchy, unbound):
    queries = corpus(hierarchy)
    assert len(queries) >= 500
    assert queries == corpus(hierarchy)
    seen, wrong = check_corpus(hierarchy, unbound,
                               [q for q in queries if not tarnd_served(q)])
    # Every kind of outcome is in the corpus.
    for outcome in [("NOERROR", True), ("NOERROR", False), ("NXDOMAIN", True),
                    ("NXDOMAIN", False), ("SERVFAIL", False)]:
        assert seen[outcome] > 0, outcome
    assert not wrong, f"{len(wrong)} of {len(queries)}:\n" + "\n".join(wrong[:30])


def test_zones_served_by_tarnd_validate(hierarchy, unbound):
    """The same judgement for the names in the zones tarnd serves: its negative
    and wildcard answers must carry the proofs a validator needs."""
    queries = [q for q in corpus(hierarchy) if tarnd_served(q)]
    assert len(queries) > 50
    _, wrong = check_corpus(hierarchy, unbound, queries)
    assert not wrong, f"{len(wrong)} of {len(queries)}:\n" + "\n".join(wrong[:30])
