// The cache: expiry against explicit times, the trust rules for replacing sets,
// the find filters, negative entries made from real negative answers, delegations
// and DNAMEs found by walking up, eviction under a small size, flushing names and
// trees, and rdatasets that outlive the cache they came from.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <umo/buffer.h>
#include <umo/lex.h>
#include <umo/mem.h>
#include <umo/task.h>
#include <umo/timer.h>

#include <dns/cache.h>
#include <dns/cachedb.h>
#include <dns/compress.h>
#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/ncache.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/soa.h>

namespace {

// The base of the explicit times. Tests pass T0 plus some seconds as the current time, so entries
// age without any waiting.
constexpr umo_stdtime_t T0 = 1000000;

// An rdataset built from text records, owning its storage.
struct rrset {
  // The parts hang together by address: rds refers to list, list links the elements of rdata, and
  // these point into wire. Once built, an rrset must therefore not be copied or moved, nor its
  // vectors resized.
  dns_rdatalist_t list;
  std::vector<std::vector<unsigned char>> wire;
  std::vector<dns_rdata_t> rdata;
  dns_rdataset_t rds;
  // Initialised at once so that the destructor can ask whether the set is bound even if build was
  // not called.
  rrset() { dns_rdataset_init(&rds); }
  ~rrset() {
    if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
  }
};

// Gives a test its own memory context and a new cache in it, so a leak shows up in the test that
// caused it. The helpers add and find work through db, while flushing, cleaning and size limits go
// through cache; both are references to the same data.
class Cache : public ::testing::Test {
 protected:
  umo_mem_t *mctx = nullptr;
  dns_cache_t *cache = nullptr;
  dns_db_t *db = nullptr;

  void SetUp() override {
    ASSERT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS);
    // No task or timer manager is passed, so no timed cleaning can run in between; tests that want
    // it call dns_cache_clean with a time of their choice.
    ASSERT_EQ(dns_cache_create3(mctx, mctx, nullptr, nullptr, dns_rdataclass_in, "test", "rbt", 0,
                                nullptr, &cache),
              UMO_R_SUCCESS);
    dns_cache_attachdb(cache, &db);
    ASSERT_TRUE(dns_db_iscache(db));
  }
  void TearDown() override {
    // The null checks are for a test that has already dropped these references itself.
    if (db != nullptr) dns_db_detach(&db);
    if (cache != nullptr) dns_cache_detach(&cache);
    // An rdataset or node still held by a test would count here, so tests let go of what they have
    // bound before they end.
    EXPECT_EQ(umo_mem_inuse(mctx), 0u);  // nothing of the cache is left
    umo_mem_destroy(&mctx);
  }

  // The name is stored in *f, so a second call with the same f overwrites the first name.
  dns_name_t *name(dns_fixedname_t *f, const char *text) {
    dns_name_t *n = dns_fixedname_init(f);
    EXPECT_EQ(dns_name_fromstring(n, text, 0, nullptr), UMO_R_SUCCESS);
    return n;
  }

  // Turns texts, one record in each, into a bound rdataset in s without touching the cache. Every
  // text goes through a lexer into wire form, is linked into the rdatalist, and the list is
  // finally bound to s->rds. Relative names would be taken under the root.
  void build(rrset *s, const char *type, dns_ttl_t ttl, dns_trust_t trust,
             std::vector<const char *> data) {
    dns_rdatatype_t rtype;
    EXPECT_EQ(dns_rdatatype_fromstring(&rtype, type), UMO_R_SUCCESS);
    dns_rdatalist_init(&s->list);
    s->list.rdclass = dns_rdataclass_in;
    s->list.type = rtype;
    s->list.ttl = ttl;
    // Both vectors get their full size before the loop, because the loop hands out addresses of
    // their elements.
    s->wire.resize(data.size());
    s->rdata.resize(data.size());
    for (size_t i = 0; i < data.size(); i++) {
      umo_lex_t *lex = nullptr;
      EXPECT_EQ(umo_lex_create(mctx, 1024, &lex), UMO_R_SUCCESS);
      // The lexer reads this copy in place, so it has to live until the lexer is destroyed.
      std::string text = data[i];
      umo_buffer_t src;
      umo_buffer_init(&src, text.data(), unsigned(text.size()));
      umo_buffer_add(&src, unsigned(text.size()));
      EXPECT_EQ(umo_lex_openbuffer(lex, &src), UMO_R_SUCCESS);
      // The room for one record in wire form; a longer one would make the conversion below fail.
      s->wire[i].resize(1024);
      umo_buffer_t target;
      umo_buffer_init(&target, s->wire[i].data(), 1024);
      dns_rdata_init(&s->rdata[i]);
      EXPECT_EQ(dns_rdata_fromtext(&s->rdata[i], dns_rdataclass_in, rtype, lex, dns_rootname, 0,
                                   mctx, &target, nullptr),
                UMO_R_SUCCESS)
          << data[i];
      umo_lex_destroy(&lex);
      // A signature set is told apart by the type it covers as well as its own. A text starting
      // with "CNAME 8 2" gives CNAME here; without it the cache could not pair the signature with
      // its set.
      if (rtype == dns_rdatatype_rrsig) s->list.covers = dns_rdata_covers(&s->rdata[i]);
      UMO_LIST_APPEND(s->list.rdata, &s->rdata[i], link);
    }
    EXPECT_EQ(dns_rdatalist_tordataset(&s->list, &s->rds), UMO_R_SUCCESS);
    // Set after binding, since the trust is a field of the rdataset and not of the list.
    s->rds.trust = trust;
  }

  // Adds one set at the given time, creating the name if needed, and returns the database's result
  // for the test to judge. The set built here is destroyed on return, so whatever is found later
  // is the cache's own copy. If added is given, it receives the text of the set that the cache
  // reports back, or an empty string.
  umo_result_t add(const char *owner, const char *type, dns_ttl_t ttl, dns_trust_t trust,
                   std::vector<const char *> data, umo_stdtime_t now = T0,
                   unsigned int options = 0, std::string *added = nullptr) {
    rrset s;
    build(&s, type, ttl, trust, data);
    dns_fixedname_t f;
    dns_dbnode_t *node = nullptr;
    EXPECT_EQ(dns_db_findnode(db, name(&f, owner), true, &node), UMO_R_SUCCESS);
    dns_rdataset_t out;
    dns_rdataset_init(&out);
    umo_result_t result = dns_db_addrdataset(db, node, nullptr, now, &s.rds, options, &out);
    // Has to be read before the set is let go in the next step.
    if (added != nullptr) *added = dns_rdataset_isassociated(&out) ? text(&out) : "";
    if (dns_rdataset_isassociated(&out)) dns_rdataset_disassociate(&out);
    dns_db_detachnode(db, &node);
    return result;
  }

  // "ttl trust data, data" of a bound rdataset.
  std::string text(dns_rdataset_t *rds) {
    // Trust is printed as its number. In the expected strings 4 is glue, 5 is answer, 6 is
    // authauthority and 8 is secure.
    std::string s = std::to_string(rds->ttl) + " " + std::to_string(rds->trust);
    const char *sep = " ";
    // Starts again at the first record on every call, so the same set can be printed more than
    // once.
    for (umo_result_t r = dns_rdataset_first(rds); r == UMO_R_SUCCESS; r = dns_rdataset_next(rds)) {
      dns_rdata_t rdata = DNS_RDATA_INIT;
      dns_rdataset_current(rds, &rdata);
      char buf[2048];
      umo_buffer_t b;
      umo_buffer_init(&b, buf, sizeof(buf));
      EXPECT_EQ(dns_rdata_totext(&rdata, nullptr, &b), UMO_R_SUCCESS);
      // The length comes from the buffer because the text in it is not null-terminated.
      s += sep + std::string(buf, umo_buffer_usedlength(&b));
      sep = ", ";
    }
    return s;
  }

  // Plain strings, so that a test can keep a result without holding a reference into the cache.
  struct found {
    umo_result_t result;
    std::string name, data, sig;
  };
  // Runs one lookup and copies out what it returned, then drops the node and both sets. This way a
  // test can flush or clean straight afterwards and its counts are not disturbed by leftover
  // references.
  found find(const char *qname, const char *type, umo_stdtime_t now = T0,
             unsigned int options = 0) {
    dns_fixedname_t f, ff;
    dns_rdatatype_t rtype;
    EXPECT_EQ(dns_rdatatype_fromstring(&rtype, type), UMO_R_SUCCESS);
    dns_name_t *fname = dns_fixedname_init(&ff);
    dns_rdataset_t rds, sig;
    dns_rdataset_init(&rds);
    dns_rdataset_init(&sig);
    dns_dbnode_t *node = nullptr;
    found out;
    out.result = dns_db_find(db, name(&f, qname), nullptr, rtype, options, now, &node, fname, &rds,
                             &sig);
    // The name is filled in when a node came back; otherwise it stays empty, as the cases with
    // UMO_R_NOTFOUND expect.
    if (node != nullptr) {
      char buf[DNS_NAME_FORMATSIZE];
      dns_name_format(fname, buf, sizeof(buf));
      out.name = buf;
      dns_db_detachnode(db, &node);
    }
    if (dns_rdataset_isassociated(&rds)) {
      out.data = text(&rds);
      dns_rdataset_disassociate(&rds);
    }
    if (dns_rdataset_isassociated(&sig)) {
      out.sig = text(&sig);
      dns_rdataset_disassociate(&sig);
    }
    return out;
  }

  // A parsed negative answer: rcode, question qname/qtype, the zone's SOA in
  // the authority section (soa_ttl; none when 0), marked as the resolver marks
  // what it caches.
  dns_message_t *negative(dns_rcode_t rcode, const char *qname, dns_rdatatype_t qtype,
                          dns_ttl_t soa_ttl, uint32_t minimum, dns_trust_t trust) {
    // The 12-byte header, with the ID and all counts zero to begin with. Counts are two bytes,
    // high byte first, so 5 and 9 are the low bytes of the question and authority counts.
    std::vector<unsigned char> w(12, 0);
    w[2] = 0x84;  // QR AA
    w[3] = uint8_t(rcode);
    w[5] = 1;                  // one question
    w[9] = soa_ttl > 0 ? 1 : 0;  // authority records
    dns_fixedname_t f;
    dns_name_t *q = name(&f, qname);
    // The name goes in as uncompressed labels, followed by the type and class 1 (IN), two bytes
    // each.
    w.insert(w.end(), q->ndata, q->ndata + q->length);
    w.push_back(uint8_t(qtype >> 8));
    w.push_back(uint8_t(qtype));
    w.push_back(0);
    w.push_back(1);
    if (soa_ttl > 0) {
      dns_fixedname_t z, m, c;
      // Holds the bytes that soa points to, so they are copied into the message before this block
      // ends.
      unsigned char soabuf[DNS_SOA_BUFFERSIZE];
      dns_rdata_t soa = DNS_RDATA_INIT;
      EXPECT_EQ(dns_soa_buildrdata(name(&m, "ns.example."), name(&c, "host.example."),
                                   dns_rdataclass_in, 7, 3600, 900, 86400, minimum, soabuf, &soa),
                UMO_R_SUCCESS);
      dns_name_t *zone = name(&z, "example.");
      w.insert(w.end(), zone->ndata, zone->ndata + zone->length);
      // The fixed part of a record: type 6 (SOA), class 1 (IN), four bytes of TTL and two of rdata
      // length, high byte first. A TTL of 3600 becomes 0, 0, 0x0e, 0x10.
      unsigned char fixed[10] = {0, 6, 0, 1, uint8_t(soa_ttl >> 24), uint8_t(soa_ttl >> 16),
                                 uint8_t(soa_ttl >> 8), uint8_t(soa_ttl),
                                 uint8_t(soa.length >> 8), uint8_t(soa.length)};
      w.insert(w.end(), fixed, fixed + 10);
      w.insert(w.end(), soa.data, soa.data + soa.length);
    }
    dns_message_t *msg = nullptr;
    EXPECT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &msg), UMO_R_SUCCESS);
    umo_buffer_t b;
    umo_buffer_init(&b, w.data(), unsigned(w.size()));
    umo_buffer_add(&b, unsigned(w.size()));
    EXPECT_EQ(dns_message_parse(msg, &b, 0), UMO_R_SUCCESS);
    // Without an SOA the section is empty, so the loop does not run and the trust argument has no
    // effect.
    for (umo_result_t r = dns_message_firstname(msg, DNS_SECTION_AUTHORITY); r == UMO_R_SUCCESS;
         r = dns_message_nextname(msg, DNS_SECTION_AUTHORITY)) {
      dns_name_t *n = nullptr;
      dns_message_currentname(msg, DNS_SECTION_AUTHORITY, &n);
      for (dns_rdataset_t *rds = UMO_LIST_HEAD(n->list); rds != nullptr;
           rds = UMO_LIST_NEXT(rds, link)) {
        rds->attributes |= DNS_RDATASETATTR_NCACHE;
        rds->trust = trust;
      }
    }
    return msg;
  }
  // Adds a denial for owner. A covers of ANY makes an NXDOMAIN, with A as the type in the
  // question; any other type makes an answer without error that denies just this type. A soa_ttl
  // of 0 leaves the SOA out.
  umo_result_t addnegative(const char *owner, dns_rdatatype_t covers, dns_ttl_t soa_ttl,
                           uint32_t minimum, dns_trust_t trust = dns_trust_authauthority,
                           dns_rdataset_t *added = nullptr, umo_stdtime_t now = T0) {
    dns_message_t *msg = negative(covers == dns_rdatatype_any ? dns_rcode_nxdomain : 0, owner,
                                  covers == dns_rdatatype_any ? dns_rdatatype_t(dns_rdatatype_a) : covers,
                                  soa_ttl, minimum, trust);
    dns_fixedname_t f;
    dns_dbnode_t *node = nullptr;
    EXPECT_EQ(dns_db_findnode(db, name(&f, owner), true, &node), UMO_R_SUCCESS);
    // The 86400 is the upper bound for the entry's TTL; the values used in the tests stay below
    // it.
    umo_result_t result = dns_ncache_add(msg, db, node, covers, now, 86400, added);
    dns_db_detachnode(db, &node);
    // A set returned through added is used by the caller after this, so it must not depend on the
    // message.
    dns_message_destroy(&msg);
    return result;
  }
};

}  // namespace

TEST_F(Cache, EntriesExpireAtTheirTtl) {
  ASSERT_EQ(add("www.example.", "A", 100, dns_trust_answer, {"192.0.2.1", "192.0.2.2"}),
            UMO_R_SUCCESS);
  // The set is added at T0 with a TTL of 100, and the data shows the time left: 100 - 60 = 40 at
  // T0 + 60 and 1 at T0 + 99. The last second is not included, so at T0 + 100 it is gone.
  struct {
    umo_stdtime_t now;
    umo_result_t result;
    std::string data;
  } cases[] = {
      {T0, UMO_R_SUCCESS, "100 5 192.0.2.1, 192.0.2.2"},
      {T0 + 60, UMO_R_SUCCESS, "40 5 192.0.2.1, 192.0.2.2"},
      {T0 + 99, UMO_R_SUCCESS, "1 5 192.0.2.1, 192.0.2.2"},
      {T0 + 100, UMO_R_NOTFOUND, ""},  // expired: never returned
      {T0 + 5000, UMO_R_NOTFOUND, ""},
  };
  for (const auto &c : cases) {
    found f = find("www.example.", "A", c.now);
    EXPECT_EQ(f.result, c.result) << c.now - T0;
    EXPECT_EQ(f.data, c.data) << c.now - T0;
  }
  // findrdataset and the node iterator agree.
  dns_fixedname_t fn;
  dns_dbnode_t *node = nullptr;
  // The name is looked up without creating it and is still there: expiry alone hides data and does
  // not remove it.
  ASSERT_EQ(dns_db_findnode(db, name(&fn, "www.example."), false, &node), UMO_R_SUCCESS);
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  EXPECT_EQ(dns_db_findrdataset(db, node, nullptr, dns_rdatatype_a, 0, T0 + 100, &rds, nullptr),
            UMO_R_NOTFOUND);
  dns_rdatasetiter_t *it = nullptr;
  ASSERT_EQ(dns_db_allrdatasets(db, node, nullptr, T0 + 100, &it), UMO_R_SUCCESS);
  EXPECT_EQ(dns_rdatasetiter_first(it), UMO_R_NOMORE);
  dns_rdatasetiter_destroy(&it);
  // Released before cleaning, because the checks below want the name itself to go.
  dns_db_detachnode(db, &node);

  // Cleaning at the expiry drops the entry and the name.
  size_t before = dns_cachedb_inuse(db);
  // At T0 + 99 there is a second left and nothing may go. At T0 + 100 the two addresses go
  // together and count as one.
  EXPECT_EQ(dns_cache_clean(cache, T0 + 99), 0u);
  EXPECT_EQ(dns_cache_clean(cache, T0 + 100), 1u);
  EXPECT_LT(dns_cachedb_inuse(db), before);
  EXPECT_EQ(dns_db_nodecount(db), 0u);
  EXPECT_EQ(dns_db_findnode(db, name(&fn, "www.example."), false, &node), UMO_R_NOTFOUND);
}

TEST_F(Cache, HigherTrustReplacesLowerNeverTheReverse) {
  // The first set holds "1" and is added at T0, the second holds "2". Both have a TTL of 300, so
  // trust, time and options decide. In the last row the second comes at T0 + 300, just when the
  // first runs out, so even glue takes the place of secure data without DNS_DBADD_FORCE.
  struct {
    dns_trust_t first;
    umo_stdtime_t second_at;  // when the second set is added
    dns_trust_t second;
    unsigned int options;
    umo_result_t result;
    const char *stays;  // the data found afterwards (trust as number)
  } cases[] = {
      {dns_trust_additional, T0, dns_trust_answer, 0, UMO_R_SUCCESS, "2"},
      {dns_trust_answer, T0, dns_trust_additional, 0, DNS_R_UNCHANGED, "1"},
      {dns_trust_answer, T0, dns_trust_answer, 0, UMO_R_SUCCESS, "2"},  // equal: refreshed
      {dns_trust_secure, T0, dns_trust_authanswer, 0, DNS_R_UNCHANGED, "1"},
      {dns_trust_authanswer, T0, dns_trust_secure, 0, UMO_R_SUCCESS, "2"},
      {dns_trust_secure, T0, dns_trust_glue, DNS_DBADD_FORCE, UMO_R_SUCCESS, "2"},
      {dns_trust_secure, T0 + 300, dns_trust_glue, 0, UMO_R_SUCCESS, "2"},  // old one expired
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + "->" + std::to_string(c.second));
    // Starts each case from an empty cache, so that no earlier set takes part in the comparison.
    dns_cache_flush(cache);
    ASSERT_EQ(add("a.example.", "TXT", 300, c.first, {"\"1\""}), UMO_R_SUCCESS);
    std::string added;
    EXPECT_EQ(add("a.example.", "TXT", 300, c.second, {"\"2\""}, c.second_at, c.options, &added),
              c.result);
    // The set that stays may be glue or additional data, which a find without these options would
    // not return.
    found f = find("a.example.", "TXT", c.second_at, DNS_DBFIND_GLUEOK | DNS_DBFIND_ADDITIONALOK);
    ASSERT_EQ(f.result, UMO_R_SUCCESS);
    // TXT data prints with its quotes, so searching for them too keeps a digit of the TTL or trust
    // from matching.
    std::string want = std::string("\"") + c.stays + "\"";
    EXPECT_NE(f.data.find(want), std::string::npos) << f.data;
    // addedrdataset shows what the cache holds now.
    EXPECT_NE(added.find(want), std::string::npos) << added;
  }
  // A merge of equal trust unites the sets; its TTL is the shorter one.
  dns_cache_flush(cache);
  ASSERT_EQ(add("m.example.", "A", 300, dns_trust_answer, {"192.0.2.1"}), UMO_R_SUCCESS);
  ASSERT_EQ(add("m.example.", "A", 100, dns_trust_answer, {"192.0.2.2"}, T0, DNS_DBADD_MERGE),
            UMO_R_SUCCESS);
  // The TTL is the smaller of 300 and 100, and both addresses are there.
  EXPECT_EQ(find("m.example.", "A").data, "100 5 192.0.2.1, 192.0.2.2");
  // The address is already in the set and the TTL is no different, so the merge has nothing to
  // change.
  EXPECT_EQ(add("m.example.", "A", 100, dns_trust_answer, {"192.0.2.2"}, T0, DNS_DBADD_MERGE),
            DNS_R_UNCHANGED);
}

TEST_F(Cache, FindsFilterByTrust) {
  ASSERT_EQ(add("glue.example.", "A", 300, dns_trust_glue, {"192.0.2.1"}), UMO_R_SUCCESS);
  ASSERT_EQ(add("add.example.", "A", 300, dns_trust_additional, {"192.0.2.2"}), UMO_R_SUCCESS);
  ASSERT_EQ(add("pend.example.", "A", 300, dns_trust_pending_answer, {"192.0.2.3"}), UMO_R_SUCCESS);
  // Each option opens one kind of trust and no other: GLUEOK does not let additional data through,
  // and the two together do not let pending data through.
  struct {
    const char *name;
    unsigned int options;
    umo_result_t result;
  } cases[] = {
      {"glue.example.", 0, UMO_R_NOTFOUND},
      {"glue.example.", DNS_DBFIND_GLUEOK, UMO_R_SUCCESS},
      {"add.example.", DNS_DBFIND_GLUEOK, UMO_R_NOTFOUND},
      {"add.example.", DNS_DBFIND_ADDITIONALOK, UMO_R_SUCCESS},
      {"pend.example.", DNS_DBFIND_GLUEOK | DNS_DBFIND_ADDITIONALOK, UMO_R_NOTFOUND},
      {"pend.example.", DNS_DBFIND_PENDINGOK, UMO_R_SUCCESS},
  };
  for (const auto &c : cases) EXPECT_EQ(find(c.name, "A", T0, c.options).result, c.result) << c.name;

  // findrdataset returns any trust, and settrust through the set reaches the cache.
  dns_fixedname_t fn;
  dns_dbnode_t *node = nullptr;
  ASSERT_EQ(dns_db_findnode(db, name(&fn, "pend.example."), false, &node), UMO_R_SUCCESS);
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  ASSERT_EQ(dns_db_findrdataset(db, node, nullptr, dns_rdatatype_a, 0, T0, &rds, nullptr),
            UMO_R_SUCCESS);
  EXPECT_EQ(rds.trust, dns_trust_pending_answer);
  dns_rdataset_settrust(&rds, dns_trust_secure);
  dns_rdataset_disassociate(&rds);
  dns_db_detachnode(db, &node);
  // Found without DNS_DBFIND_PENDINGOK now, and with trust 8, although the set used to change it
  // has long been let go.
  EXPECT_EQ(find("pend.example.", "A").data, "300 8 192.0.2.3");
}

TEST_F(Cache, NegativeEntries) {
  // NXDOMAIN: the TTL is the SOA's minimum when that is smaller than its TTL.
  dns_rdataset_t added;
  dns_rdataset_init(&added);
  ASSERT_EQ(addnegative("nx.example.", dns_rdatatype_any, 3600, 600, dns_trust_authauthority,
                        &added),
            UMO_R_SUCCESS);
  // The first flag marks any denial, the second says that the whole name is denied and not just
  // one type.
  EXPECT_NE(added.attributes & DNS_RDATASETATTR_NEGATIVE, 0u);
  EXPECT_NE(added.attributes & DNS_RDATASETATTR_NXDOMAIN, 0u);
  EXPECT_EQ(added.ttl, 600u);
  // The proof: the SOA, as a set of its own.
  ASSERT_EQ(dns_rdataset_first(&added), UMO_R_SUCCESS);
  // This name has no storage of its own and can just point to bytes held elsewhere, so it is
  // formatted while the entry is still bound.
  dns_name_t owner;
  dns_name_init(&owner, nullptr);
  dns_rdataset_t soa;
  dns_rdataset_init(&soa);
  dns_ncache_current(&added, &owner, &soa);
  char buf[DNS_NAME_FORMATSIZE];
  dns_name_format(&owner, buf, sizeof(buf));
  EXPECT_STREQ(buf, "example.");
  EXPECT_EQ(soa.type, dns_rdatatype_soa);
  // The TTL is the entry's 600 and not the 3600 that the SOA came with. The last number is the
  // SOA's minimum, which is where the 600 came from.
  EXPECT_EQ(text(&soa), "600 6 ns.example. host.example. 7 3600 900 86400 600");
  dns_rdataset_disassociate(&soa);
  // Stepping through a negative entry goes from one proof set to the next, and here the SOA is the
  // sole one.
  EXPECT_EQ(dns_rdataset_next(&added), UMO_R_NOMORE);
  dns_fixedname_t zf;
  EXPECT_EQ(dns_ncache_getrdataset(&added, name(&zf, "example."), dns_rdatatype_soa, &soa),
            UMO_R_SUCCESS);
  dns_rdataset_disassociate(&soa);
  // The message carried no NSEC, so the entry cannot give one. soa was let go first because a set
  // has to be unbound before it is filled again.
  EXPECT_EQ(dns_ncache_getrdataset(&added, name(&zf, "example."), dns_rdatatype_nsec, &soa),
            UMO_R_NOTFOUND);

  // Rendered into a reply: the SOA record with the entry's TTL.
  unsigned char wire[512];
  umo_buffer_t b;
  umo_buffer_init(&b, wire, sizeof(wire));
  dns_compress_t cctx;
  ASSERT_EQ(dns_compress_init(&cctx, -1, mctx), UMO_R_SUCCESS);
  unsigned int count = 0;
  ASSERT_EQ(dns_rdataset_towire(&added, name(&zf, "nx.example."), &cctx, &b, 0, &count),
            UMO_R_SUCCESS);
  EXPECT_EQ(count, 1u);
  // "example." SOA IN 600 ...
  const unsigned char head[] = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 6, 0, 1, 0, 0, 2, 0x58};
  ASSERT_GT(umo_buffer_usedlength(&b), sizeof(head));
  EXPECT_EQ(std::memcmp(wire, head, sizeof(head)), 0);
  // A buffer too short leaves nothing behind.
  umo_buffer_t small;
  // The five numbers of an SOA alone take 20 bytes, so the record cannot fit whatever is done with
  // its names. The failed call must take back both the bytes and the count.
  umo_buffer_init(&small, wire, 20);
  count = 0;
  EXPECT_EQ(dns_rdataset_towire(&added, name(&zf, "nx.example."), &cctx, &small, 0, &count),
            UMO_R_NOSPACE);
  EXPECT_EQ(umo_buffer_usedlength(&small), 0u);
  EXPECT_EQ(count, 0u);
  dns_compress_invalidate(&cctx);
  dns_rdataset_disassociate(&added);

  EXPECT_EQ(find("nx.example.", "A").result, DNS_R_NCACHENXDOMAIN);
  // MX was not asked for when the entry was made, but an NXDOMAIN answers for all types at the
  // name.
  EXPECT_EQ(find("nx.example.", "MX").result, DNS_R_NCACHENXDOMAIN);
  EXPECT_EQ(find("nx.example.", "A", T0 + 600).result, UMO_R_NOTFOUND);

  // NXRRSET for AAAA next to an A set.
  ASSERT_EQ(add("host.example.", "A", 300, dns_trust_answer, {"192.0.2.7"}), UMO_R_SUCCESS);
  // Here the SOA's own TTL of 300 is the smaller one, the reverse of the first entry.
  ASSERT_EQ(addnegative("host.example.", dns_rdatatype_aaaa, 300, 3600), UMO_R_SUCCESS);
  EXPECT_EQ(find("host.example.", "AAAA").result, DNS_R_NCACHENXRRSET);
  EXPECT_EQ(find("host.example.", "A").result, UMO_R_SUCCESS);
  // Positive data of enough trust displaces the denial.
  ASSERT_EQ(add("host.example.", "AAAA", 300, dns_trust_additional, {"2001:db8::7"}),
            DNS_R_UNCHANGED);
  // Additional data ranks below the denial's authauthority, so the refused add left the denial in
  // place.
  EXPECT_EQ(find("host.example.", "AAAA").result, DNS_R_NCACHENXRRSET);
  // An authoritative answer ranks above authauthority and takes the denial's place.
  ASSERT_EQ(add("host.example.", "AAAA", 300, dns_trust_authanswer, {"2001:db8::7"}), UMO_R_SUCCESS);
  EXPECT_EQ(find("host.example.", "AAAA").result, UMO_R_SUCCESS);
  // An NXDOMAIN displaces everything at the name.
  ASSERT_EQ(addnegative("host.example.", dns_rdatatype_any, 300, 3600, dns_trust_authanswer),
            UMO_R_SUCCESS);
  // The A set had trust answer and the AAAA set authanswer. The NXDOMAIN came with authanswer, so
  // equal trust is enough to replace a set.
  EXPECT_EQ(find("host.example.", "A").result, DNS_R_NCACHENXDOMAIN);
  EXPECT_EQ(find("host.example.", "AAAA").result, DNS_R_NCACHENXDOMAIN);
  // ...but not data that is more trusted than it.
  ASSERT_EQ(add("sec.example.", "A", 300, dns_trust_secure, {"192.0.2.8"}), UMO_R_SUCCESS);
  // The denial has the default trust authauthority, which is below secure, so the name keeps its
  // address.
  EXPECT_EQ(addnegative("sec.example.", dns_rdatatype_any, 300, 3600), DNS_R_UNCHANGED);
  EXPECT_EQ(find("sec.example.", "A").result, UMO_R_SUCCESS);

  // Without an SOA the denial may be used once: TTL 0, expired for later finds.
  dns_rdataset_init(&added);
  ASSERT_EQ(addnegative("nosoa.example.", dns_rdatatype_any, 0, 0, dns_trust_answer, &added),
            UMO_R_SUCCESS);
  EXPECT_EQ(added.ttl, 0u);
  // The dns_trust_answer passed above marks authority sets, of which there are none, so the entry
  // gets this low trust instead.
  EXPECT_EQ(added.trust, dns_trust_additional);
  dns_rdataset_disassociate(&added);
  // With a TTL of 0 the entry ends at T0 itself, so even a find at the same time misses it.
  EXPECT_EQ(find("nosoa.example.", "A").result, UMO_R_NOTFOUND);
}

TEST_F(Cache, DelegationsDnamesAndCnames) {
  // This NS set is merely glue, yet the finds below report it as a delegation without
  // DNS_DBFIND_GLUEOK: the trust filter for answers does not stop the walk upwards.
  ASSERT_EQ(add("example.", "NS", 3600, dns_trust_glue, {"ns1.example.", "ns2.example."}),
            UMO_R_SUCCESS);
  ASSERT_EQ(add("sub.example.", "NS", 3600, dns_trust_authauthority, {"ns.sub.example."}),
            UMO_R_SUCCESS);
  ASSERT_EQ(add("d.example.", "DNAME", 3600, dns_trust_answer, {"other.test."}), UMO_R_SUCCESS);
  ASSERT_EQ(add("www.example.", "CNAME", 3600, dns_trust_answer, {"web.example."}), UMO_R_SUCCESS);
  // Covers the CNAME, so it belongs to that set and is returned with it. The final AAAA is the
  // signature in base64 and not a record type.
  ASSERT_EQ(add("www.example.", "RRSIG", 3600, dns_trust_answer,
                {"CNAME 8 2 3600 20300101000000 20200101000000 1 example. AAAA"}),
            UMO_R_SUCCESS);
  struct {
    const char *qname, *type;
    umo_result_t result;
    const char *found;
  } cases[] = {
      {"a.b.sub.example.", "A", DNS_R_DELEGATION, "sub.example."},
      {"sub.example.", "A", DNS_R_DELEGATION, "sub.example."},
      {"sub.example.", "NS", UMO_R_SUCCESS, "sub.example."},
      {"x.example.", "A", DNS_R_DELEGATION, "example."},
      {"x.d.example.", "A", DNS_R_DNAME, "d.example."},
      {"d.example.", "A", DNS_R_DELEGATION, "example."},  // a DNAME is not for its owner
      {"www.example.", "A", DNS_R_CNAME, "www.example."},
      {"www.example.", "CNAME", UMO_R_SUCCESS, "www.example."},
      {"www.other.", "A", UMO_R_NOTFOUND, ""},
  };
  for (const auto &c : cases) {
    found f = find(c.qname, c.type);
    EXPECT_EQ(f.result, c.result) << c.qname << "/" << c.type;
    EXPECT_EQ(f.name, c.found) << c.qname << "/" << c.type;
  }
  EXPECT_NE(find("www.example.", "A").sig, "");  // the CNAME comes with its signature

  // findzonecut: the deepest NS at or above the name.
  auto cut = [&](const char *qname, unsigned int options) {
    dns_fixedname_t f, ff;
    dns_name_t *fname = dns_fixedname_init(&ff);
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    umo_result_t result =
        dns_db_findzonecut(db, name(&f, qname), options, T0, nullptr, fname, &rds, nullptr);
    std::string s = std::to_string(result);
    if (result == UMO_R_SUCCESS) {
      char buf[DNS_NAME_FORMATSIZE];
      dns_name_format(fname, buf, sizeof(buf));
      s = std::string(buf) + " " + text(&rds);
      dns_rdataset_disassociate(&rds);
    }
    return s;
  };
  EXPECT_EQ(cut("a.b.sub.example.", 0), "sub.example. 3600 6 ns.sub.example.");
  EXPECT_EQ(cut("sub.example.", 0), "sub.example. 3600 6 ns.sub.example.");
  // DNS_DBFIND_NOEXACT skips a set at the name itself, so the search goes on to the parent.
  EXPECT_EQ(cut("sub.example.", DNS_DBFIND_NOEXACT), "example. 3600 4 ns1.example., ns2.example.");
  // The root has no NS set in this cache, so nothing is left above example.
  EXPECT_EQ(cut("example.", DNS_DBFIND_NOEXACT), std::to_string(UMO_R_NOTFOUND));
  EXPECT_EQ(cut("www.other.", 0), std::to_string(UMO_R_NOTFOUND));
}

TEST_F(Cache, EvictsLeastRecentlyUsedNamesUnderASmallSize) {
  const size_t limit = 64 * 1024;
  dns_cache_setcachesize(cache, limit);
  EXPECT_EQ(dns_cache_getcachesize(cache), limit);
  const std::string pad(200, 'x');
  const std::string txt = "\"" + pad + "\"";
  // At more than 200 bytes a name, 2000 names need over 400000 bytes against a limit of 65536, so
  // eviction has to set in well before the end.
  for (int i = 0; i < 2000; i++) {
    std::string owner = "n" + std::to_string(i) + ".example.";
    ASSERT_EQ(add(owner.c_str(), "TXT", 3600, dns_trust_answer, {txt.c_str()}), UMO_R_SUCCESS);
    // n0 is used all the time: it is never the least recently used of its shard.
    ASSERT_EQ(find("n0.example.", "TXT").result, UMO_R_SUCCESS) << i;
    // Checked after every add, since the limit must hold all along and not just at the end.
    ASSERT_LE(dns_cachedb_inuse(db), limit);
  }
  // n1 came in early and was not looked up again, while n1999 is the newest.
  EXPECT_EQ(find("n1.example.", "TXT").result, UMO_R_NOTFOUND);
  EXPECT_EQ(find("n1999.example.", "TXT").result, UMO_R_SUCCESS);
  EXPECT_LT(dns_db_nodecount(db), 2000u);

  // No limit: nothing goes.
  dns_cache_setcachesize(cache, 0);
  // Clears what the first part left behind, so the count below can be exact.
  dns_cache_flush(cache);
  for (int i = 0; i < 500; i++) {
    std::string owner = "m" + std::to_string(i) + ".example.";
    ASSERT_EQ(add(owner.c_str(), "TXT", 3600, dns_trust_answer, {txt.c_str()}), UMO_R_SUCCESS);
  }
  // The 500 names hold at least 100000 bytes of text. That is above the old limit, so all of them
  // staying shows that it was lifted, and setting it again has to evict.
  EXPECT_EQ(dns_db_nodecount(db), 500u);
  // Lowering the limit evicts at once.
  dns_cache_setcachesize(cache, limit);
  EXPECT_LE(dns_cachedb_inuse(db), limit);
}

TEST_F(Cache, FlushNameAndTree) {
  const char *names[] = {"a.example.", "b.a.example.", "c.b.a.example.", "other.example.",
                         "xa.example."};
  for (const char *n : names) ASSERT_EQ(add(n, "A", 300, dns_trust_answer, {"192.0.2.1"}), UMO_R_SUCCESS);
  // One digit per name in the order of the array, 1 if its address is found. This shows at a
  // glance both what went and what stayed.
  auto present = [&]() {
    std::string s;
    for (const char *n : names) s += find(n, "A").result == UMO_R_SUCCESS ? "1" : "0";
    return s;
  };
  dns_fixedname_t f;
  ASSERT_EQ(dns_cache_flushnode(cache, name(&f, "b.a.example."), false), UMO_R_SUCCESS);
  // Without the tree flag just b.a.example. goes; c.b.a.example. below it stays.
  EXPECT_EQ(present(), "10111");
  ASSERT_EQ(dns_cache_flushnode(cache, name(&f, "a.example."), true), UMO_R_SUCCESS);
  EXPECT_EQ(present(), "00011");  // xa.example. is not below a.example.
  // A name that is not in the cache is no error, and its flush leaves the others alone.
  ASSERT_EQ(dns_cache_flushnode(cache, name(&f, "nothing.example."), true), UMO_R_SUCCESS);
  EXPECT_EQ(present(), "00011");
  ASSERT_EQ(dns_cache_flush(cache), UMO_R_SUCCESS);
  EXPECT_EQ(present(), "00000");
  EXPECT_EQ(dns_db_nodecount(db), 0u);
  // A flush gives the memory back at once, so the use is exactly zero and not just lower.
  EXPECT_EQ(dns_cachedb_inuse(db), 0u);
}

TEST_F(Cache, BoundRdatasetsOutliveTheCache) {
  ASSERT_EQ(add("keep.example.", "A", 300, dns_trust_answer, {"192.0.2.9"}), UMO_R_SUCCESS);
  dns_fixedname_t f;
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  ASSERT_EQ(dns_db_find(db, name(&f, "keep.example."), nullptr, dns_rdatatype_a, 0, T0, nullptr,
                        nullptr, &rds, nullptr),
            UMO_R_SUCCESS);
  // The set is bound at this point, and now its entry, the database reference and the cache
  // reference go one after the other. The data must stay readable through the set alone. Detaching
  // also clears db and cache, so TearDown skips them.
  dns_cache_flush(cache);
  dns_db_detach(&db);
  dns_cache_detach(&cache);
  EXPECT_EQ(text(&rds), "300 5 192.0.2.9");
  // The last hold on the data; without this step the memory check in TearDown would find it still
  // in use.
  dns_rdataset_disassociate(&rds);
}

TEST_F(Cache, KeepsNoQnameProofs) {
  // A wildcard answer with its NSEC proof and signature.
  rrset answer, nsec, sig;
  build(&answer, "A", 300, dns_trust_secure, {"192.0.2.10"});
  build(&nsec, "NSEC", 300, dns_trust_secure, {"z.example. A RRSIG NSEC"});
  build(&sig, "RRSIG", 300, dns_trust_secure,
        {"NSEC 8 2 300 20300101000000 20200101000000 1 example. AAAA"});
  dns_fixedname_t pf, f;
  dns_name_t *proofname = name(&pf, "a.example.");
  UMO_LIST_APPEND(proofname->list, &nsec.rds, link);
  UMO_LIST_APPEND(proofname->list, &sig.rds, link);
  // The proof is attached before the set is added, so that the cache takes it in along with the
  // answer.
  ASSERT_EQ(dns_rdataset_addnoqname(&answer.rds, proofname), UMO_R_SUCCESS);
  dns_dbnode_t *node = nullptr;
  ASSERT_EQ(dns_db_findnode(db, name(&f, "w.example."), true, &node), UMO_R_SUCCESS);
  ASSERT_EQ(dns_db_addrdataset(db, node, nullptr, T0, &answer.rds, 0, nullptr), UMO_R_SUCCESS);
  // The cache has taken the proof by now. The links are undone so that the list no longer points
  // to the local sets, and what is read back below comes from the database.
  UMO_LIST_UNLINK(proofname->list, &nsec.rds, link);
  UMO_LIST_UNLINK(proofname->list, &sig.rds, link);

  dns_rdataset_t rds, neg, negsig;
  dns_rdataset_init(&rds);
  dns_rdataset_init(&neg);
  dns_rdataset_init(&negsig);
  ASSERT_EQ(dns_db_findrdataset(db, node, nullptr, dns_rdatatype_a, 0, T0 + 10, &rds, nullptr),
            UMO_R_SUCCESS);
  dns_db_detachnode(db, &node);
  ASSERT_NE(rds.attributes & DNS_RDATASETATTR_NOQNAME, 0u);
  dns_fixedname_t of;
  dns_name_t *owner = dns_fixedname_init(&of);
  ASSERT_EQ(dns_rdataset_getnoqname(&rds, owner, &neg, &negsig), UMO_R_SUCCESS);
  char buf[DNS_NAME_FORMATSIZE];
  dns_name_format(owner, buf, sizeof(buf));
  EXPECT_STREQ(buf, "a.example.");
  EXPECT_EQ(neg.type, dns_rdatatype_nsec);
  // The lookup was made at T0 + 10, so the proof's TTL has gone down with the answer's: 300 - 10 =
  // 290.
  EXPECT_EQ(text(&neg), "290 8 z.example. A RRSIG NSEC");
  EXPECT_EQ(negsig.covers, dns_rdatatype_nsec);
  EXPECT_EQ(dns_rdataset_count(&negsig), 1u);
  dns_rdataset_disassociate(&rds);  // the proof sets hold the entry by themselves
  EXPECT_EQ(text(&neg), "290 8 z.example. A RRSIG NSEC");
  dns_rdataset_disassociate(&neg);
  dns_rdataset_disassociate(&negsig);
}

TEST_F(Cache, DumpsAndLoadsItsFile) {
  // A writable array, because mkdtemp replaces the X characters in place; templ holds the real
  // directory name from then on.
  char templ[] = "/tmp/cachetest-XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  std::string file = std::string(templ) + "/cache.db";
  // Time 0 is used here in place of T0, and again in the lookup after loading. Dumping and loading
  // take no time argument, so entries set at the made-up T0 would not suit them.
  ASSERT_EQ(add("www.example.", "A", 3600, dns_trust_answer, {"192.0.2.1"}, 0), UMO_R_SUCCESS);
  ASSERT_EQ(addnegative("nx.example.", dns_rdatatype_any, 3600, 3600, dns_trust_answer, nullptr, 0),
            UMO_R_SUCCESS);
  EXPECT_EQ(dns_cache_dump(cache), UMO_R_SUCCESS);  // no file: nothing to do
  ASSERT_EQ(dns_cache_setfilename(cache, file.c_str()), UMO_R_SUCCESS);
  ASSERT_EQ(dns_cache_dump(cache), UMO_R_SUCCESS);
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string dump = ss.str();
  EXPECT_NE(dump.find("www.example."), std::string::npos) << dump;
  EXPECT_NE(dump.find("192.0.2.1"), std::string::npos) << dump;
  EXPECT_NE(dump.find("NXDOMAIN"), std::string::npos) << dump;

  dns_cache_t *other = nullptr;
  // A second cache with its own data, so that what is found after the load can come from the file
  // alone.
  ASSERT_EQ(dns_cache_create3(mctx, mctx, nullptr, nullptr, dns_rdataclass_in, "other", "rbt", 0,
                              nullptr, &other),
            UMO_R_SUCCESS);
  EXPECT_STREQ(dns_cache_getname(other), "other");
  ASSERT_EQ(dns_cache_setfilename(other, file.c_str()), UMO_R_SUCCESS);
  ASSERT_EQ(dns_cache_load(other), UMO_R_SUCCESS);
  dns_db_t *odb = nullptr;
  dns_cache_attachdb(other, &odb);
  dns_fixedname_t f;
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  EXPECT_EQ(dns_db_find(odb, name(&f, "www.example."), nullptr, dns_rdatatype_a, 0, 0, nullptr,
                        nullptr, &rds, nullptr),
            UMO_R_SUCCESS);
  if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
  // Both references go before TearDown, because this cache uses the same memory context and would
  // show up in its check.
  dns_db_detach(&odb);
  dns_cache_detach(&other);
  std::string cmd = std::string("rm -rf '") + templ + "'";
  ASSERT_EQ(system(cmd.c_str()), 0);
}

TEST_F(Cache, SettingsAndTheCleaningTask) {
  umo_taskmgr_t *taskmgr = nullptr;
  umo_timermgr_t *timermgr = nullptr;
  ASSERT_EQ(umo_taskmgr_create(mctx, 2, 0, &taskmgr), UMO_R_SUCCESS);
  ASSERT_EQ(umo_timermgr_create(mctx, &timermgr), UMO_R_SUCCESS);
  dns_cache_t *c = nullptr;
  // Unlike the fixture's cache this one gets both managers, which timed cleaning needs.
  ASSERT_EQ(dns_cache_create3(mctx, mctx, taskmgr, timermgr, dns_rdataclass_in, "timed", "rbt", 0,
                              nullptr, &c),
            UMO_R_SUCCESS);
  EXPECT_EQ(dns_cache_getcleaninginterval(c), 0u);
  dns_cache_setcleaninginterval(c, 1);
  EXPECT_EQ(dns_cache_getcleaninginterval(c), 1u);
  dns_cache_setcleaninginterval(c, 3600);
  dns_cache_t *c2 = nullptr;
  dns_cache_attach(c, &c2);
  dns_cache_detach(&c);
  // The second reference keeps the cache alive after the first is dropped, and the interval set
  // through the first is seen through it.
  EXPECT_EQ(dns_cache_getcleaninginterval(c2), 3600u);
  dns_cache_detach(&c2);
  EXPECT_EQ(c2, nullptr);
  // The cache is gone by now, so nothing uses the managers any more. They are destroyed in the
  // reverse order of their creation.
  umo_timermgr_destroy(&timermgr);
  umo_taskmgr_destroy(&taskmgr);
}

// Several threads adding, finding, cleaning and flushing at once.
TEST_F(Cache, SurvivesConcurrentUse) {
  dns_cache_setcachesize(cache, 256 * 1024);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    // t is captured by value because the loop changes it while the threads are running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 400; i++) {
        // Every thread has 97 names of its own and comes back to the first at i = 97. TTLs run
        // from 1 to 5 seconds while the time moves on by one second a round, so a name's old set
        // has expired when it is added again.
        std::string owner = "t" + std::to_string(t) + "-" + std::to_string(i % 97) + ".example.";
        umo_result_t r = add(owner.c_str(), "A", 1 + i % 5, dns_trust_answer, {"192.0.2.1"},
                             T0 + umo_stdtime_t(i));
        EXPECT_TRUE(r == UMO_R_SUCCESS || r == DNS_R_UNCHANGED);
        // The result is not checked: another thread may have cleaned or flushed the entry since it
        // was added.
        find(owner.c_str(), "A", T0 + umo_stdtime_t(i));
        find("x.y.example.", "A", T0);
        if (i % 50 == 0) dns_cache_clean(cache, T0 + umo_stdtime_t(i));
        // One thread flushes, at rounds 0, 100, 200 and 300, while the other three go on adding
        // and finding.
        if (t == 0 && i % 100 == 0) dns_cache_flush(cache);
      }
    });
  }
  // All threads must have ended before the last flush, or a late add could leave data behind it.
  for (auto &th : threads) th.join();
  stop = true;
  dns_cache_flush(cache);
  // Zero shows that the count of memory in use stayed exact through all the overlapping adds and
  // removals.
  EXPECT_EQ(dns_cachedb_inuse(db), 0u);
}
