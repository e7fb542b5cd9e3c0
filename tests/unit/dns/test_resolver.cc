// The resolver against scripted servers on loopback: iteration and the cache,
// shared contexts and their limits, cancel, negative answers, EDNS fall-back,
// lame servers, unreachable servers, forwarding and the time limit.
#include "resolver_fixture.h"

#include <set>

#include <dns/ncache.h>
#include <dns/peer.h>
#include <dst/dst.h>

namespace {

using namespace rtest;

struct ResolverTest : ResolverFixture {
  // Root at .1 delegating example. to .2, which answers from `zone`.
  Server *root = nullptr;
  Server *auth = nullptr;
  // Both servers are set up before start(). Tests that need another layout call serve() and
  // start() themselves and may leave `auth` null.
  void hierarchy(Handler zone) {
    root = serve(1, delegating("example.", net + "2"));
    auth = serve(2, std::move(zone));
    start();
  }
};

Handler example_zone(int delay_ms = 0) {
  return [delay_ms](const Query &q) -> std::optional<Reply> {
    // The delay applies to each query and holds the answer back on the server's side, which leaves
    // a fetch open long enough for others to join it.
    if (delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    Reply r;
    // The order of the branches matters. An A question for www is taken here, so the later branch
    // that names www again sees only its other types and answers "no data". A name matched by no
    // branch gets rcode 3, NXDOMAIN.
    if (q.qname == "www.example." && q.qtype == 1) {
      r.answer.push_back(A("www.example.", "192.0.2.1"));
    } else if (q.qname == "alias.example.") {
      r.answer.push_back(CNAME("alias.example.", "www.example."));
    } else if (q.qname == "www.example." || q.qname == "example.") {
      // The two numbers are the TTL and the minimum of the SOA. A negative answer may be kept for
      // the smaller of them, here 300 seconds.
      r.authority.push_back(SOA("example.", 3600, 300));  // no data
    } else {
      r.rcode = 3;
      r.authority.push_back(SOA("example.", 3600, 300));
    }
    return r;
  };
}

TEST_F(ResolverTest, IteratesFromTheHintsAndStartsLaterFetchesAtTheCachedCut) {
  hierarchy(example_zone());
  Done d = result_of("www.example.", dns_rdatatype_a);
  EXPECT_EQ(d.result, UMO_R_SUCCESS);
  EXPECT_EQ(d.type, dns_rdatatype_a);
  EXPECT_EQ(d.count, 1u);
  EXPECT_TRUE(d.had_db);
  EXPECT_EQ(d.found, "www.example.");
  // Taken before the second fetch, so the comparison below shows whether that fetch added a query
  // at the root.
  size_t at_root = root->count("alias.example.");
  EXPECT_EQ(root->count("www.example."), 1u);
  // The delegation is in the cache now: the root is not asked again.
  Done c = result_of("alias.example.", dns_rdatatype_a);
  EXPECT_EQ(c.result, DNS_R_CNAME);  // handed back for the caller to follow
  EXPECT_EQ(c.type, dns_rdatatype_cname);
  EXPECT_EQ(root->count("alias.example."), at_root);
  EXPECT_EQ(auth->count("alias.example."), 1u);
  // At least three: www at the root, www at the zone's server, alias at the zone's server. It is a
  // lower bound because the resolver may send queries of its own, such as priming.
  EXPECT_GE(counter(dns_resstatscounter_queryv4), 3u);
  // Equal counters mean that no query was left without a response.
  EXPECT_EQ(counter(dns_resstatscounter_queryv4), counter(dns_resstatscounter_responsev4));
  // Every query left from a port of its own.
  std::set<in_port_t> ports;
  size_t n = 0;
  for (Server *s : {root, auth})
    for (const Query &q : s->queries()) {
      ports.insert(q.from_port);
      n++;
    }
  // A set drops duplicates, so its size equals the number of queries only if no port was used
  // twice.
  EXPECT_EQ(ports.size(), n);
}

TEST_F(ResolverTest, DnameAboveTheNameIsHandedBack) {
  hierarchy([](const Query &q) -> std::optional<Reply> {
    Reply r;
    // Type 39 is DNAME, and its rdata is the target name in wire form, which putname appends. The
    // CNAME below is what a server derives from it: x.dn.example. becomes x.other.example.
    RR dname{"dn.example.", 39, 300, {}};
    putname(dname.rdata, "other.example.");
    r.answer.push_back(dname);
    r.answer.push_back(CNAME(q.qname, "x.other.example."));
    return r;
  });
  Done d = result_of("x.dn.example.", dns_rdatatype_a);
  // The result tells the caller to do the rewriting. The name found is the owner of the DNAME, not
  // the name that was asked, and the CNAME beside it is not what comes back.
  EXPECT_EQ(d.result, DNS_R_DNAME);
  EXPECT_EQ(d.type, dns_rdatatype_dname);
  EXPECT_EQ(d.found, "dn.example.");
}

TEST_F(ResolverTest, NegativeAnswersAreCachedWithTheirLimits) {
  hierarchy(example_zone());
  // The limit lies below what the zone allows, so the expected TTL is the smaller of 300 and 60.
  view->maxncachettl = 60;  // below the SOA minimum (300)
  struct {
    const char *name;
    dns_rdatatype_t type;
    umo_result_t result;
  } cases[] = {
      {"nx.example.", dns_rdatatype_a, DNS_R_NCACHENXDOMAIN},
      {"www.example.", dns_rdatatype_txt, DNS_R_NCACHENXRRSET},
  };
  for (auto &c : cases) {
    Done d = result_of(c.name, c.type);
    EXPECT_EQ(d.result, c.result) << c.name;
    EXPECT_TRUE(d.attributes & DNS_RDATASETATTR_NEGATIVE) << c.name;
    EXPECT_EQ(d.ttl, 60u) << c.name;
  }
  // The cache answers now, with no server asked.
  dns_fixedname_t f;
  dns_name_t *n = dns_fixedname_init(&f);
  ASSERT_EQ(dns_name_fromstring(n, "nx.example.", 0, nullptr), UMO_R_SUCCESS);
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  EXPECT_EQ(dns_view_simplefind(view, n, dns_rdatatype_a, 0, 0, false, &rds, nullptr),
            DNS_R_NCACHENXDOMAIN);
  // A negative entry can be bound to the rdataset as well, so the release depends on the
  // association and not on the result. Left bound, it would keep hold of cache data.
  if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
  // One for nx.example.; the TXT question was "no data" and is not counted here, and the lookup in
  // the cache asked no server.
  EXPECT_EQ(counter(dns_resstatscounter_nxdomain), 1u);
}

TEST_F(ResolverTest, ZeroNoSoaTtlKeepsDenialsOfSoaQuestionsOutOfTheCache) {
  hierarchy(example_zone());
  // Set on the running resolver before the first fetch, as the TTL is decided when the answer is
  // processed.
  dns_resolver_setzeronosoattl(view->resolver, true);
  Done d = result_of("nx.example.", dns_rdatatype_soa);
  EXPECT_EQ(d.result, DNS_R_NCACHENXDOMAIN);
  // The client still gets the denial, but with a TTL of 0; the lookup below confirms that nothing
  // was stored for it.
  EXPECT_EQ(d.ttl, 0u);
  dns_fixedname_t f;
  dns_name_t *n = dns_fixedname_init(&f);
  ASSERT_EQ(dns_name_fromstring(n, "nx.example.", 0, nullptr), UMO_R_SUCCESS);
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  EXPECT_EQ(dns_view_simplefind(view, n, dns_rdatatype_soa, 0, 0, false, &rds, nullptr),
            UMO_R_NOTFOUND);
  // Other types are cached as usual.
  Done a = result_of("nx.example.", dns_rdatatype_a);
  EXPECT_EQ(a.result, DNS_R_NCACHENXDOMAIN);
  EXPECT_GT(a.ttl, 0u);
}

TEST_F(ResolverTest, WithTrustAnchorsAnswersGoThroughTheValidator) {
  hierarchy(example_zone());
  // No anchor covers example.: provably insecure, so the answers stand.
  view->enablevalidation = true;
  // Creates the table of trust anchors, which stays empty here. Without an anchor at or above the
  // name no signatures can be demanded, so unsigned data is accepted as insecure.
  ASSERT_EQ(dns_view_initsecroots(view, mctx), UMO_R_SUCCESS);
  Done d = result_of("www.example.", dns_rdatatype_a);
  EXPECT_EQ(d.result, UMO_R_SUCCESS);
  EXPECT_EQ(d.type, dns_rdatatype_a);
  // (The root priming fetch runs beside it and is validated too: let it end.)
  uint64_t validated = counter(dns_resstatscounter_val);
  // Waits until the counter has stood still for 20 rounds of 10 ms, at most 200 rounds or about
  // two seconds. Any change sets `stable` back to 0. Without this, a late validation could change
  // the number between the checks below.
  for (int i = 0, stable = 0; i < 200 && stable < 20; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    uint64_t now = counter(dns_resstatscounter_val);
    stable = now == validated ? stable + 1 : 0;
    validated = now;
  }
  EXPECT_GE(validated, 1u);
  // Each validation that ran has to end well, the ones outside this fetch included.
  EXPECT_EQ(counter(dns_resstatscounter_valsuccess), validated);
  // Without validation (CD) the validator is not asked.
  Done c = result_of("alias.example.", dns_rdatatype_a, DNS_FETCHOPT_NOVALIDATE);
  EXPECT_EQ(c.result, DNS_R_CNAME);
  EXPECT_EQ(counter(dns_resstatscounter_val), validated);
}

TEST_F(ResolverTest, ClientsShareOneContextWithinTheirLimits) {
  // With answers held for 300 ms, the fetches below meet while the first context is still open. If
  // the answer came sooner, they would start new contexts or be answered apart, and the limits
  // would not be reached.
  hierarchy(example_zone(300));
  // Start and maximum are both 2, so the limit has no room to grow during the test.
  dns_resolver_setclientsperquery(view->resolver, 2, 2);
  umo_sockaddr_t c1, c2;
  in_addr a;
  inet_pton(AF_INET, "192.0.2.100", &a);
  umo_sockaddr_fromin(&c1, &a, 1000);
  // The same address with another port makes a different client, so c1 and c2 can both use id 7.
  umo_sockaddr_fromin(&c2, &a, 1001);
  ASSERT_EQ(fetch("www.example.", dns_rdatatype_a, 0, &c1, 7), UMO_R_SUCCESS);
  // Address, port and id all match a client already waiting, so this is taken as a retransmission
  // and not as a new client.
  EXPECT_EQ(fetch("www.example.", dns_rdatatype_a, 0, &c1, 7), DNS_R_DUPLICATE);
  ASSERT_EQ(fetch("www.example.", dns_rdatatype_a, 0, &c2, 7), UMO_R_SUCCESS);
  // c1 and c2 with id 7 fill the two places. A new id makes this a third client, and it is turned
  // away.
  EXPECT_EQ(fetch("www.example.", dns_rdatatype_a, 0, &c2, 8), DNS_R_DROP);
  // The library's own fetches (a validator's, say) name no client: they join a
  // full context and do not count against the clients.
  ASSERT_EQ(fetch("www.example.", dns_rdatatype_a, 0, nullptr, 0), UMO_R_SUCCESS);
  ASSERT_EQ(fetch("www.example.", dns_rdatatype_a, 0, nullptr, 0), UMO_R_SUCCESS);
  EXPECT_EQ(fetch("www.example.", dns_rdatatype_a, 0, &c2, 9), DNS_R_DROP);
  // Other options make another context.
  ASSERT_EQ(fetch("www.example.", dns_rdatatype_a, DNS_FETCHOPT_NOEDNS0, &c2, 8), UMO_R_SUCCESS);
  // Five fetches were accepted: c1, c2, two without a client, and one with the other options. The
  // three that were refused give no event.
  ASSERT_TRUE(col.wait(5));
  // Leaves time for a surplus event to arrive before the events are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::lock_guard<std::mutex> g(col.lock);
  ASSERT_EQ(col.done.size(), 5u);  // exactly one event per fetch
  for (Done &d : col.done) EXPECT_EQ(d.result, UMO_R_SUCCESS);
  EXPECT_EQ(auth->count("www.example.", 1), 2u);  // one per context
}

TEST_F(ResolverTest, CancelGivesTheEventAtOnceAndOnlyOnce) {
  root = serve(1, [](const Query &) { return std::nullopt; });  // never answers
  start();
  dns_fetch_t *f1 = nullptr;
  ASSERT_EQ(fetch("www.example.", dns_rdatatype_a, 0, nullptr, 0, &f1), UMO_R_SUCCESS);
  // The same question with the same options, so both fetches wait on one context. Canceling the
  // first must not end the second.
  ASSERT_EQ(fetch("www.example.", dns_rdatatype_a), UMO_R_SUCCESS);
  // From this thread, not the resolver's.
  dns_resolver_cancelfetch(f1);
  // The server stays silent, so an event this early can come only from the cancel.
  ASSERT_TRUE(col.wait(1, 2));
  {
    std::lock_guard<std::mutex> g(col.lock);
    EXPECT_EQ(col.done[0].result, UMO_R_CANCELED)
        << "sockfail " << counter(dns_resstatscounter_dispsockfail) << " sent "
        << counter(dns_resstatscounter_queryv4) << " other "
        << counter(dns_resstatscounter_othererror) << " timeout "
        << counter(dns_resstatscounter_querytimeout);
  }
  // The other client still waits; shutting the view down ends it, canceled too.
  dns_view_detach(&view);
  ASSERT_TRUE(col.wait(2, 5));
  // A second event for either fetch would arrive in this pause and make the size differ from 2.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard<std::mutex> g(col.lock);
  ASSERT_EQ(col.done.size(), 2u);
  EXPECT_EQ(col.done[1].result, UMO_R_CANCELED);
}

TEST_F(ResolverTest, ManyFetchesCanceledWhileRunningEachGetOneEvent) {
  // The zone's server holds its answers until the cancels are done (a fetch
  // must not be canceled after its event was handled and it was destroyed).
  auto release = std::make_shared<std::atomic<bool>>(false);
  Handler zone = example_zone();
  // The flag is captured through a shared pointer and the zone by value, since the handler is
  // stored in the server and must not depend on locals of the test.
  hierarchy([release, zone](const Query &q) {
    while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return zone(q);
  });
  std::vector<dns_fetch_t *> fetches;
  // 40 fetches over 20 names, so fetch i and fetch i + 20 ask the same question. Both cannot be
  // multiples of 3, so of each pair at most one is canceled: h0 loses fetch 0, while fetch 20 goes
  // on waiting.
  for (int i = 0; i < 40; i++) {
    std::string n = "h" + std::to_string(i % 20) + ".example.";
    dns_fetch_t *f = nullptr;
    ASSERT_EQ(fetch(n.c_str(), dns_rdatatype_a, 0, nullptr, 0, &f), UMO_R_SUCCESS);
    fetches.push_back(f);
  }
  // Cancel every third from another thread while the contexts work.
  std::thread canceler([&] {
    for (size_t i = 0; i < fetches.size(); i += 3) {
      dns_resolver_cancelfetch(fetches[i]);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Joined before the answers are released, so the cancels are all done while the fetches are
  // still pending and their pointers valid.
  canceler.join();
  *release = true;
  ASSERT_TRUE(col.wait(fetches.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::lock_guard<std::mutex> g(col.lock);
  EXPECT_EQ(col.done.size(), fetches.size());
  // The h names do not exist in the zone, so a fetch that was not canceled ends in NXDOMAIN.
  for (Done &d : col.done)
    EXPECT_TRUE(d.result == DNS_R_NCACHENXDOMAIN || d.result == UMO_R_CANCELED) << d.result;
}

TEST_F(ResolverTest, FormerrToEdnsFallsBackToPlainDns) {
  hierarchy([](const Query &q) -> std::optional<Reply> {
    Reply r;
    if (q.edns) {
      r.rcode = 1;  // FORMERR: an old server
      return r;
    }
    r.answer.push_back(A(q.qname, "192.0.2.9"));
    return r;
  });
  Done d = result_of("www.example.", dns_rdatatype_a);
  EXPECT_EQ(d.result, UMO_R_SUCCESS);
  // Counted once for the address; the later fetch goes straight to plain DNS and does not fail
  // again.
  EXPECT_EQ(counter(dns_resstatscounter_edns0fail), 1u);
  auto qs = auth->queries();
  ASSERT_EQ(qs.size(), 2u);
  EXPECT_TRUE(qs[0].edns);
  EXPECT_FALSE(qs[1].edns);
  // The address is remembered as plain DNS.
  result_of("other.example.", dns_rdatatype_a);
  // queries() is read again because the earlier list does not grow with new queries. One more
  // query, without EDNS, means that no further try with EDNS was made.
  qs = auth->queries();
  ASSERT_EQ(qs.size(), 3u);
  EXPECT_FALSE(qs[2].edns);
}

TEST_F(ResolverTest, ServerThatDropsEdnsIsAskedInPlainDnsAfterItsTimeout) {
  hierarchy([](const Query &q) -> std::optional<Reply> {
    if (q.edns) return std::nullopt;  // a firewall eating EDNS
    Reply r;
    r.answer.push_back(A(q.qname, "192.0.2.8"));
    return r;
  });
  Done d = result_of("www.example.", dns_rdatatype_a);
  EXPECT_EQ(d.result, UMO_R_SUCCESS);
  auto qs = auth->queries();
  ASSERT_EQ(qs.size(), 2u);
  EXPECT_TRUE(qs[0].edns);
  EXPECT_FALSE(qs[1].edns);
  // The one timeout is that of the EDNS query; the plain one was answered.
  EXPECT_EQ(counter(dns_resstatscounter_querytimeout), 1u);
}

TEST_F(ResolverTest, ReferralUpwardsIsLameAndEndsInServfail) {
  hierarchy([](const Query &) -> std::optional<Reply> {
    Reply r;
    r.aa = false;
    // A server for example. that points to the root leads away from the answer. Following it would
    // send the resolver round in a circle, so it has to be treated as lame.
    r.authority.push_back(NS(".", "a.root.test."));  // "ask the root"
    return r;
  });
  Done d = result_of("www.example.", dns_rdatatype_a);
  EXPECT_EQ(d.result, DNS_R_SERVFAIL);
  EXPECT_EQ(counter(dns_resstatscounter_lame), 1u);
  EXPECT_EQ(auth->count("www.example."), 1u);
  // Marked lame for example. (lame-ttl): not asked again for the zone.
  Done again = result_of("ftp.example.", dns_rdatatype_a);
  EXPECT_EQ(again.result, DNS_R_SERVFAIL);
  // Counted over all names: the second fetch ends in SERVFAIL without sending the server anything.
  EXPECT_EQ(auth->count(), 1u);
}

TEST_F(ResolverTest, WithoutLameTtlNoMarksAreKept) {
  hierarchy([](const Query &) -> std::optional<Reply> {
    Reply r;
    r.aa = false;
    r.authority.push_back(NS(".", "a.root.test."));
    return r;
  });
  // With a lifetime of 0 the mark is not kept, so both fetches reach the server, where the test
  // above sees one query.
  dns_resolver_setlamettl(view->resolver, 0);
  result_of("www.example.", dns_rdatatype_a);
  result_of("ftp.example.", dns_rdatatype_a);
  EXPECT_EQ(auth->count(), 2u);
}

TEST_F(ResolverTest, TruncatedAnswerIsAskedAgainOverTcp) {
  hierarchy([](const Query &q) -> std::optional<Reply> {
    Reply r;
    // Over UDP the reply has TC set and no records, so the address can have come only from the TCP
    // exchange.
    r.tc = !q.tcp;
    if (q.tcp) r.answer.push_back(A(q.qname, "192.0.2.7"));
    return r;
  });
  Done d = result_of("www.example.", dns_rdatatype_a);
  EXPECT_EQ(d.result, UMO_R_SUCCESS);
  auto qs = auth->queries();
  ASSERT_EQ(qs.size(), 2u);
  EXPECT_FALSE(qs[0].tcp);
  EXPECT_TRUE(qs[1].tcp);
  EXPECT_EQ(counter(dns_resstatscounter_truncated), 1u);
}

TEST_F(ResolverTest, ForwardOnlyAsksTheForwarderWithRecursionDesired) {
  root = serve(1, [](const Query &) { return std::nullopt; });
  Server *fwd = serve(3, [](const Query &q) -> std::optional<Reply> {
    Reply r;
    r.aa = false;
    r.answer.push_back(A(q.qname, "192.0.2.3"));
    return r;
  });
  start();
  umo_sockaddr_t sa;
  in_addr a;
  inet_pton(AF_INET, (net + "3").c_str(), &a);
  // Forwarders are given with a port; the scripted servers listen on the fixture's `port`, not on
  // 53.
  umo_sockaddr_fromin(&sa, &a, port);
  // The link has to be initialized before the address can be put on a list.
  UMO_LINK_INIT(&sa, link);
  umo_sockaddrlist_t list;
  UMO_LIST_INIT(list);
  UMO_LIST_APPEND(list, &sa, link);
  dns_fixedname_t f;
  dns_name_t *n = dns_fixedname_init(&f);
  ASSERT_EQ(dns_name_fromstring(n, "example.", 0, nullptr), UMO_R_SUCCESS);
  ASSERT_EQ(dns_fwdtable_add(view->fwdtable, n, &list, dns_fwdpolicy_only), UMO_R_SUCCESS);
  Done d = result_of("www.example.", dns_rdatatype_a);
  EXPECT_EQ(d.result, UMO_R_SUCCESS);
  auto qs = fwd->queries();
  ASSERT_EQ(qs.size(), 1u);
  // 0x0100 is RD. A forwarder is expected to do the recursion, unlike the servers met during
  // iteration.
  EXPECT_TRUE(qs[0].flags & 0x0100);
  // The silent root would show a query here if the resolver had turned to iteration.
  EXPECT_EQ(root->count(), 0u);
}

TEST_F(ResolverTest, ForwardFirstFallsBackToIterationWhenTheForwarderFails) {
  hierarchy(example_zone());
  Server *fwd = serve(3, [](const Query &) -> std::optional<Reply> {
    Reply r;
    r.rcode = 5;  // REFUSED
    return r;
  });
  umo_sockaddr_t sa;
  in_addr a;
  inet_pton(AF_INET, (net + "3").c_str(), &a);
  umo_sockaddr_fromin(&sa, &a, port);
  UMO_LINK_INIT(&sa, link);
  umo_sockaddrlist_t list;
  UMO_LIST_INIT(list);
  UMO_LIST_APPEND(list, &sa, link);
  // Entered at the root name, so it applies to all names; the test above covers example. alone.
  ASSERT_EQ(dns_fwdtable_add(view->fwdtable, dns_rootname, &list, dns_fwdpolicy_first),
            UMO_R_SUCCESS);
  Done d = result_of("www.example.", dns_rdatatype_a);
  EXPECT_EQ(d.result, UMO_R_SUCCESS);
  // Counted by name, so that other queries of the resolver do not disturb the numbers. One here
  // and one at the zone's server show a single try with the forwarder, then the normal path.
  EXPECT_EQ(fwd->count("www.example."), 1u);
  EXPECT_EQ(auth->count("www.example."), 1u);
}

TEST_F(ResolverTest, DualStackServerIsTheLastResort) {
  root = serve(1, [](const Query &) -> std::optional<Reply> {
    Reply r;
    r.rcode = 5;
    return r;
  });
  Server *alt = serve(4, example_zone());
  start();
  umo_sockaddr_t sa;
  in_addr a;
  inet_pton(AF_INET, (net + "4").c_str(), &a);
  umo_sockaddr_fromin(&sa, &a, port);
  // The alternate is given by address, so the name stays null and the port is already in the
  // address.
  ASSERT_EQ(dns_resolver_addalternate(view->resolver, &sa, nullptr, 0), UMO_R_SUCCESS);
  Done d = result_of("www.example.", dns_rdatatype_a);
  EXPECT_EQ(d.result, UMO_R_SUCCESS);
  EXPECT_GE(root->count("www.example."), 1u);
  // The root refuses and gives no delegation, so the answer can come only from the alternate
  // server.
  EXPECT_EQ(alt->count("www.example."), 1u);
}

TEST_F(ResolverTest, SilentServersEndTheFetchAtTheTimeLimit) {
  root = serve(1, [](const Query &) { return std::nullopt; });
  start();
  dns_resolver_settimeout(view->resolver, 1);
  EXPECT_EQ(dns_resolver_gettimeout(view->resolver), 1u);
  Done d = result_of("www.example.", dns_rdatatype_a);
  // Only the failure is checked, not which code it ends with.
  EXPECT_NE(d.result, UMO_R_SUCCESS);
  EXPECT_GE(root->count(), 1u);
}

TEST_F(ResolverTest, ServerSilentInPlainDnsIsSkippedByLaterFetches) {
  hierarchy([](const Query &) { return std::nullopt; });
  // Asked without EDNS from the start: its one try is the plain one.
  Done d = result_of("www.example.", dns_rdatatype_a, DNS_FETCHOPT_NOEDNS0);
  EXPECT_EQ(d.result, DNS_R_SERVFAIL);
  EXPECT_EQ(auth->count(), 1u);
  // The next question for the zone fails at once instead of waiting again.
  Done again = result_of("ftp.example.", dns_rdatatype_a);
  EXPECT_EQ(again.result, DNS_R_SERVFAIL);
  // Still one query in total, so the second failure came from what was remembered about the
  // server.
  EXPECT_EQ(auth->count(), 1u);
}

TEST_F(ResolverTest, OnAValidatingViewTheNsSetBesideAnAnswerIsNoAnswerOfItsOwn) {
  hierarchy([](const Query &q) -> std::optional<Reply> {
    Reply r;
    r.answer.push_back(A(q.qname, "192.0.2.9"));
    // This set was not asked for; it comes in the authority section beside the answer. On a
    // validating view a cache entry must not be given out as an answer before it was validated.
    r.authority.push_back(NS("example.", "ns.example."));
    return r;
  });
  view->enablevalidation = true;
  ASSERT_EQ(dns_view_initsecroots(view, mctx), UMO_R_SUCCESS);
  Done d = result_of("www.example.", dns_rdatatype_a);
  ASSERT_EQ(d.result, UMO_R_SUCCESS);
  struct {
    const char *name;
    dns_rdatatype_t type;
    bool answered;
  } cases[] = {
      {"www.example.", dns_rdatatype_a, true},   // validated (insecure)
      {"example.", dns_rdatatype_ns, false},     // nobody validated it
  };
  for (auto &c : cases) {
    dns_fixedname_t f;
    dns_name_t *n = dns_fixedname_init(&f);
    ASSERT_EQ(dns_name_fromstring(n, c.name, 0, nullptr), UMO_R_SUCCESS);
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    umo_result_t r = dns_view_simplefind(view, n, c.type, 0, 0, false, &rds, nullptr);
    // Compares two truth values: whether the lookup succeeded and whether it should have. The
    // exact code of a failed lookup is left open and appears only in the message.
    EXPECT_EQ(r == UMO_R_SUCCESS, c.answered) << c.name << ": " << umo_result_totext(r);
    if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
  }
}

TEST_F(ResolverTest, BogusServerIsNeverAsked) {
  hierarchy(example_zone());
  dns_peerlist_t *peers = nullptr;
  ASSERT_EQ(dns_peerlist_new(mctx, &peers), UMO_R_SUCCESS);
  umo_netaddr_t na;
  in_addr a;
  inet_pton(AF_INET, (net + "2").c_str(), &a);
  umo_netaddr_fromin(&na, &a);
  dns_peer_t *p = nullptr;
  ASSERT_EQ(dns_peer_new(mctx, &na, &p), UMO_R_SUCCESS);
  dns_peer_setbogus(p, true);
  dns_peerlist_addpeer(peers, p);
  // Gives up the test's own reference once the peer is on the list.
  dns_peer_detach(&p);
  // The view takes over the reference from dns_peerlist_new, so the test does not detach the list.
  view->peers = peers;
  Done d = result_of("www.example.", dns_rdatatype_a);
  // The bogus address is the only server the delegation names, so with it ruled out nobody is left
  // to ask.
  EXPECT_EQ(d.result, DNS_R_SERVFAIL);
  EXPECT_EQ(auth->count(), 0u);
}

TEST_F(ResolverTest, SettingsAndAlgorithms) {
  hierarchy(example_zone());
  dns_resolver_t *res = view->resolver;
  dns_resolver_setudpsize(res, 100);
  // Sizes are brought into the range 512 to 4096: 100 is raised to the lower end, and 9000 below
  // is cut to the upper one.
  EXPECT_EQ(dns_resolver_getudpsize(res), 512u);
  dns_resolver_setudpsize(res, 9000);
  EXPECT_EQ(dns_resolver_getudpsize(res), 4096u);
  dns_resolver_setzeronosoattl(res, true);
  EXPECT_TRUE(dns_resolver_getzeronosoattl(res));
  dns_fixedname_t f1, f2;
  dns_name_t *zone = dns_fixedname_init(&f1), *below = dns_fixedname_init(&f2);
  ASSERT_EQ(dns_name_fromstring(zone, "example.", 0, nullptr), UMO_R_SUCCESS);
  ASSERT_EQ(dns_name_fromstring(below, "a.b.example.", 0, nullptr), UMO_R_SUCCESS);
  // What the crypto layer offers, less what was disabled at or above the name.
  bool rsa = dst_algorithm_supported(8), ec = dst_algorithm_supported(13);
  // Compared with what the crypto layer reports and not with true, because support may depend on
  // how that library was built.
  EXPECT_EQ(dns_resolver_algorithm_supported(res, below, 8), rsa);
  ASSERT_EQ(dns_resolver_disable_algorithm(res, zone, 8), UMO_R_SUCCESS);
  // Disabled at example., the algorithm is off for that name and for a.b.example. below it, while
  // the root, which lies above, keeps it.
  EXPECT_FALSE(dns_resolver_algorithm_supported(res, below, 8));
  EXPECT_FALSE(dns_resolver_algorithm_supported(res, zone, 8));
  EXPECT_EQ(dns_resolver_algorithm_supported(res, dns_rootname, 8), rsa);
  EXPECT_EQ(dns_resolver_algorithm_supported(res, below, 13), ec);
  dns_resolver_reset_algorithms(res);
  EXPECT_EQ(dns_resolver_algorithm_supported(res, below, 8), rsa);
  EXPECT_FALSE(dns_resolver_algorithm_supported(res, below, 12));  // never supported
  EXPECT_FALSE(dns_resolver_getmustbesecure(res, below));
  dns_resolver_setmustbesecure(res, zone, true);
  EXPECT_TRUE(dns_resolver_getmustbesecure(res, below));
  // The closest setting at or above a name decides: example. says true, but the entry at
  // a.b.example. itself overrides it.
  dns_resolver_setmustbesecure(res, below, false);
  EXPECT_FALSE(dns_resolver_getmustbesecure(res, below));
  uint32_t cur, min, max;
  dns_resolver_setclientsperquery(res, 10, 100);
  dns_resolver_getclientsperquery(res, &cur, &min, &max);
  EXPECT_EQ(cur, 10u);
  EXPECT_EQ(max, 100u);
}

}  // namespace
