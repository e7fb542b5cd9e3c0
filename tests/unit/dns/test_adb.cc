// The address database: addresses from the cache and from its own fetches, the
// one event a find owes, cancel, round-trip times, lame marks and EDNS flags.
#include "resolver_fixture.h"

#include <umo/stdtime.h>

#include <dns/rdatalist.h>

namespace {

using namespace rtest;

// Gathers the types of the events sent to a find's task. The action may run on another thread than
// the test, so types is read and written with the lock held.
struct EventBox {
  std::mutex lock;
  std::condition_variable cv;
  std::vector<umo_eventtype_t> types;
  static void action(umo_task_t *, umo_event_t *ev) {
    auto *b = static_cast<EventBox *>(ev->ev_arg);
    // The type has to be copied out before the event is freed, since the event is not to be
    // touched after that.
    umo_eventtype_t t = ev->ev_type;
    umo_event_free(&ev);
    std::lock_guard<std::mutex> g(b->lock);
    b->types.push_back(t);
    b->cv.notify_all();
  }
  // Returns true once at least n events have come, false if the seconds run out first. Because
  // more than n also passes, a test that wants exactly one event waits a little longer and then
  // counts.
  bool wait(size_t n, int seconds = 5) {
    std::unique_lock<std::mutex> g(lock);
    return cv.wait_for(g, std::chrono::seconds(seconds), [&] { return types.size() >= n; });
  }
};

struct AdbTest : ResolverFixture {
  EventBox box;
  // Backs the name that zone points to, so both are members and live as long as the test.
  dns_fixedname_t fz;
  dns_name_t *zone = nullptr;

  void SetUp() override {
    ResolverFixture::SetUp();
    zone = dns_fixedname_init(&fz);
    ASSERT_EQ(dns_name_fromstring(zone, "example.", 0, nullptr), UMO_R_SUCCESS);
  }

  // The returned name lives in *f: it is good until f goes out of scope or is handed to another
  // call.
  dns_name_t *name(dns_fixedname_t *f, const char *text) {
    dns_name_t *n = dns_fixedname_init(f);
    EXPECT_EQ(dns_name_fromstring(n, text, 0, nullptr), UMO_R_SUCCESS);
    return n;
  }

  // Puts owner/type with the given rdata into the cache as glue.
  void cache(const char *owner, const RR &proto, std::vector<std::vector<uint8_t>> rdatas) {
    dns_fixedname_t f;
    dns_name_t *n = name(&f, owner);
    dns_rdatalist_t list;
    dns_rdatalist_init(&list);
    list.type = proto.type;
    list.rdclass = dns_rdataclass_in;
    list.ttl = 300;
    // Sized once before the loop, because the list links the elements by address and a growing
    // vector would move them.
    std::vector<dns_rdata_t> rd(rdatas.size());
    for (size_t i = 0; i < rdatas.size(); i++) {
      dns_rdata_init(&rd[i]);
      // Points into the rdatas parameter, which was passed by value and so lives until the set has
      // been added.
      rd[i].data = rdatas[i].data();
      rd[i].length = unsigned(rdatas[i].size());
      rd[i].rdclass = dns_rdataclass_in;
      rd[i].type = proto.type;
      UMO_LIST_APPEND(list.rdata, &rd[i], link);
    }
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    ASSERT_EQ(dns_rdatalist_tordataset(&list, &rds), UMO_R_SUCCESS);
    rds.trust = dns_trust_glue;
    dns_dbnode_t *node = nullptr;
    ASSERT_EQ(dns_db_findnode(view->cachedb, n, true, &node), UMO_R_SUCCESS);
    umo_stdtime_t now;
    // The real clock is used here because dns_adb_createfind gets 0 as its time and no made-up
    // one; the TTL of 300 keeps the set alive through a test.
    umo_stdtime_get(&now);
    ASSERT_EQ(dns_db_addrdataset(view->cachedb, node, nullptr, now, &rds, 0, nullptr),
              UMO_R_SUCCESS);
    dns_db_detachnode(view->cachedb, &node);
    dns_rdataset_disassociate(&rds);
  }

  // Asks for the addresses of server on behalf of the zone example. and type A, with the events
  // going to box. The port 5300 given here is what the tests expect after the '#' in addrs. A
  // target is needed by the alias test alone.
  umo_result_t find(const char *server, unsigned int options, dns_adbfind_t **out,
                    dns_name_t *target = nullptr) {
    dns_fixedname_t f;
    return dns_adb_createfind(view->adb, task, EventBox::action, &box, name(&f, server), zone,
                              dns_rdatatype_a, options, 0, target, 5300, out);
  }

  // Keeps the order of the find's list, which the round-trip test depends on; a test that does not
  // care about order sorts the result.
  std::vector<std::string> addrs(dns_adbfind_t *f) {
    std::vector<std::string> out;
    for (dns_adbaddrinfo_t *ai = UMO_LIST_HEAD(f->list); ai != nullptr;
         ai = UMO_LIST_NEXT(ai, publink)) {
      char buf[UMO_SOCKADDR_FORMATSIZE];
      umo_sockaddr_format(&ai->sockaddr, buf, sizeof(buf));
      out.push_back(buf);
    }
    return out;
  }
};

// Gives the four bytes in network order, which is also the rdata of an A record. The text must be
// a valid dotted quad.
std::vector<uint8_t> v4(const char *a) {
  std::vector<uint8_t> b(4);
  inet_pton(AF_INET, a, b.data());
  return b;
}

TEST_F(AdbTest, CachedGlueAnswersAtOnceWithTheCallersPort) {
  serve(1, [](const Query &) { return std::nullopt; });
  start();
  cache("ns.example.", A("x.", "0.0.0.0"), {v4("192.0.2.1"), v4("192.0.2.2")});
  dns_adbfind_t *f = nullptr;
  ASSERT_EQ(find("ns.example.", DNS_ADBFIND_INET | DNS_ADBFIND_WANTEVENT | DNS_ADBFIND_GLUEOK, &f),
            UMO_R_SUCCESS);
  auto got = addrs(f);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"192.0.2.1#5300", "192.0.2.2#5300"}));
  EXPECT_EQ(f->query_pending, 0u);
  EXPECT_FALSE(f->options & DNS_ADBFIND_WANTEVENT);  // no event will come
  dns_adb_destroyfind(&f);
  EXPECT_EQ(f, nullptr);
}

TEST_F(AdbTest, RoundTripTimesOrderTheAddresses) {
  serve(1, [](const Query &) { return std::nullopt; });
  start();
  cache("ns.example.", A("x.", "0.0.0.0"), {v4("192.0.2.1"), v4("192.0.2.2")});
  dns_adbfind_t *f = nullptr;
  ASSERT_EQ(find("ns.example.", DNS_ADBFIND_INET | DNS_ADBFIND_GLUEOK, &f), UMO_R_SUCCESS);
  for (dns_adbaddrinfo_t *ai = UMO_LIST_HEAD(f->list); ai != nullptr;
       ai = UMO_LIST_NEXT(ai, publink)) {
    // Both sides are in network byte order, so the raw 32-bit values can be compared without
    // conversion.
    bool first = ai->sockaddr.type.sin.sin_addr.s_addr == *(uint32_t *)v4("192.0.2.1").data();
    // Ten samples of the full factor set the time outright.
    dns_adb_adjustsrtt(view->adb, ai, first ? 900000 : 1000, 10);
    EXPECT_EQ(ai->srtt, first ? 900000u : 1000u);
    // Smoothing: 7/10 old, 3/10 new.
    dns_adb_adjustsrtt(view->adb, ai, first ? 100000 : 11000, 3);
    EXPECT_EQ(ai->srtt, first ? (900000u * 7 + 100000u * 3) / 10 : (1000u * 7 + 11000u * 3) / 10);
  }
  // The times belong to the address database and not to the find, so they must still count in the
  // next find.
  dns_adb_destroyfind(&f);
  ASSERT_EQ(find("ns.example.", DNS_ADBFIND_INET | DNS_ADBFIND_GLUEOK, &f), UMO_R_SUCCESS);
  // Not sorted on purpose: 4000 has to come before 660000.
  EXPECT_EQ(addrs(f), (std::vector<std::string>{"192.0.2.2#5300", "192.0.2.1#5300"}));
  dns_adb_destroyfind(&f);
}

TEST_F(AdbTest, LameMarksHideAnAddressForItsZoneOnly) {
  serve(1, [](const Query &) { return std::nullopt; });
  start();
  cache("ns.example.", A("x.", "0.0.0.0"), {v4("192.0.2.1")});
  dns_adbfind_t *f = nullptr;
  ASSERT_EQ(find("ns.example.", DNS_ADBFIND_INET | DNS_ADBFIND_GLUEOK, &f), UMO_R_SUCCESS);
  ASSERT_EQ(addrs(f).size(), 1u);
  umo_stdtime_t now;
  umo_stdtime_get(&now);
  // The mark holds for this zone and type A until a minute from now, the same pair that the find
  // helper asks with.
  ASSERT_EQ(dns_adb_marklame(view->adb, UMO_LIST_HEAD(f->list), zone, dns_rdatatype_a, now + 60),
            UMO_R_SUCCESS);
  // The flag is passed both as the bits and as the mask, so no other flag of the address changes.
  dns_adb_changeflags(view->adb, UMO_LIST_HEAD(f->list), DNS_ADBADDR_NOEDNS0, DNS_ADBADDR_NOEDNS0);
  dns_adb_destroyfind(&f);

  ASSERT_EQ(find("ns.example.", DNS_ADBFIND_INET | DNS_ADBFIND_GLUEOK, &f), UMO_R_SUCCESS);
  // Leaving out the lame address is no failure: the find succeeds with an empty list.
  EXPECT_TRUE(addrs(f).empty());
  dns_adb_destroyfind(&f);
  ASSERT_EQ(find("ns.example.", DNS_ADBFIND_INET | DNS_ADBFIND_GLUEOK | DNS_ADBFIND_RETURNLAME,
                 &f),
            UMO_R_SUCCESS);
  ASSERT_EQ(addrs(f).size(), 1u);
  EXPECT_TRUE(UMO_LIST_HEAD(f->list)->flags & DNS_ADBADDR_LAME);
  EXPECT_TRUE(UMO_LIST_HEAD(f->list)->flags & DNS_ADBADDR_NOEDNS0);  // remembered too
  dns_adb_destroyfind(&f);
  // For another zone the server is fine.
  dns_fixedname_t fo, fs;
  // Called directly because the helper is tied to example.; the two names are in use at once and
  // so need separate storage.
  ASSERT_EQ(dns_adb_createfind(view->adb, task, EventBox::action, &box, name(&fs, "ns.example."),
                               name(&fo, "other."), dns_rdatatype_a,
                               DNS_ADBFIND_INET | DNS_ADBFIND_GLUEOK, 0, nullptr, 53, &f),
            UMO_R_SUCCESS);
  EXPECT_EQ(addrs(f).size(), 1u);
  dns_adb_destroyfind(&f);
  // A flush forgets what was learned.
  dns_adb_flush(view->adb);
  // The glue is still in the cache, so the address comes back, now without RETURNLAME, which shows
  // that the lame mark went too.
  ASSERT_EQ(find("ns.example.", DNS_ADBFIND_INET | DNS_ADBFIND_GLUEOK, &f), UMO_R_SUCCESS);
  ASSERT_EQ(addrs(f).size(), 1u);
  EXPECT_FALSE(UMO_LIST_HEAD(f->list)->flags & DNS_ADBADDR_NOEDNS0);
  dns_adb_destroyfind(&f);
}

TEST_F(AdbTest, AnAliasNameGivesItsTarget) {
  serve(1, [](const Query &) { return std::nullopt; });
  start();
  RR proto = CNAME("x.", "ns.example.");
  cache("alias.example.", proto, {proto.rdata});
  dns_adbfind_t *f = nullptr;
  dns_fixedname_t ft;
  dns_name_t *target = dns_fixedname_init(&ft);
  // With an alias the target is filled in and no find is handed out, so there is nothing to
  // destroy.
  EXPECT_EQ(find("alias.example.", DNS_ADBFIND_INET | DNS_ADBFIND_WANTEVENT, &f, target),
            DNS_R_ALIAS);
  EXPECT_EQ(f, nullptr);
  char buf[DNS_NAME_FORMATSIZE];
  dns_name_format(target, buf, sizeof(buf));
  EXPECT_STREQ(buf, "ns.example.");
}

TEST_F(AdbTest, UnknownNameIsFetchedAndTheEventComesOnce) {
  serve(1, [](const Query &q) -> std::optional<Reply> {
    Reply r;
    // Type 1 is A and type 2 is NS. Whatever else the resolver asks gets an empty answer with an
    // SOA, which is a proper denial and ends the query.
    if (q.qname == "ns.example." && q.qtype == 1) r.answer.push_back(A(q.qname, "192.0.2.5"));
    else if (q.qname == "." && q.qtype == 2) r.answer.push_back(NS(".", "a.root.test."));
    else r.authority.push_back(SOA(".", 300, 300));
    return r;
  });
  start();
  dns_adbfind_t *f = nullptr;
  ASSERT_EQ(find("ns.example.", DNS_ADBFIND_INET | DNS_ADBFIND_WANTEVENT, &f), UMO_R_SUCCESS);
  EXPECT_TRUE(f->query_pending & DNS_ADBFIND_INET);
  EXPECT_TRUE(f->options & DNS_ADBFIND_WANTEVENT);
  EXPECT_TRUE(addrs(f).empty());
  ASSERT_TRUE(box.wait(1));
  // Gives a second, unwanted event time to arrive; wait(1) returns at the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard<std::mutex> g(box.lock);
    ASSERT_EQ(box.types.size(), 1u);
    EXPECT_EQ(box.types[0], DNS_EVENT_ADBMOREADDRESSES);
  }
  dns_adb_destroyfind(&f);
  // Found again, now at once.
  ASSERT_EQ(find("ns.example.", DNS_ADBFIND_INET | DNS_ADBFIND_WANTEVENT, &f), UMO_R_SUCCESS);
  EXPECT_EQ(addrs(f), std::vector<std::string>{"192.0.2.5#5300"});
  EXPECT_EQ(f->query_pending, 0u);
  dns_adb_destroyfind(&f);
  // Still one after two finds, so the second was served without a new fetch.
  EXPECT_EQ(counter(dns_resstatscounter_gluefetchv4), 1u);
}

TEST_F(AdbTest, CanceledFindStillGetsItsOneEvent) {
  serve(1, [](const Query &) { return std::nullopt; });
  start();
  dns_adbfind_t *f = nullptr;
  ASSERT_EQ(find("ns.example.", DNS_ADBFIND_INET | DNS_ADBFIND_WANTEVENT, &f), UMO_R_SUCCESS);
  ASSERT_TRUE(f->options & DNS_ADBFIND_WANTEVENT);
  // The server does not reply, so the fetch is still open when it is canceled. Canceling does not
  // free the find; that is left to dns_adb_destroyfind once the event is in.
  dns_adb_cancelfind(f);
  dns_adb_cancelfind(f);  // twice is harmless
  ASSERT_TRUE(box.wait(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard<std::mutex> g(box.lock);
    ASSERT_EQ(box.types.size(), 1u);
    EXPECT_EQ(box.types[0], DNS_EVENT_ADBCANCELED);
  }
  dns_adb_destroyfind(&f);
  // Without a fetch allowed nothing is owed.
  ASSERT_EQ(find("ns2.example.", DNS_ADBFIND_INET | DNS_ADBFIND_WANTEVENT | DNS_ADBFIND_NOFETCH,
                 &f),
            UMO_R_SUCCESS);
  EXPECT_FALSE(f->options & DNS_ADBFIND_WANTEVENT);
  EXPECT_EQ(f->query_pending, 0u);
  dns_adb_destroyfind(&f);
  char *text = nullptr;
  size_t len = 0;
  FILE *mem = open_memstream(&text, &len);
  dns_adb_dump(view->adb, mem);
  // The stream has to be closed before text is read, since open_memstream sets the pointer and
  // length on flush or close. The buffer then belongs to the caller, hence the free.
  fclose(mem);
  EXPECT_NE(std::string(text).find("ns.example."), std::string::npos);
  free(text);
}

}  // namespace
