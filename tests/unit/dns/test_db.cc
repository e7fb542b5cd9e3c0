// The zone database: find outcomes over one fixture zone (plain, NSEC-signed and
// NSEC3-signed), version snapshots while a writer commits, concurrent writers on
// one open version, add/subtract/delete results, iterators and their options,
// slabs, rdatasets that outlive the database, and dumps.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <unistd.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <umo/buffer.h>
#include <umo/lex.h>
#include <umo/mem.h>

#include <dns/callbacks.h>
#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/fixedname.h>
#include <dns/master.h>
#include <dns/masterdump.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdataslab.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/rriterator.h>

namespace {

// The expected figures of several tests are counted from this text: 15 records at 13 names, plus
// five ancestors that hold no data themselves (e, *.e, ent, b.ent and w), which makes 18 nodes. A
// record added or removed here changes the node count, the iterator lists and the record totals
// further down.
const char *kZone = R"(
$ORIGIN example.
$TTL 300
@        SOA   ns1 hostmaster 2024010101 3600 900 604800 300
@        NS    ns1
ns1      A     192.0.2.1
host     A     192.0.2.2
www      CNAME host
sub      NS    ns.sub
sub      DS    12345 8 2 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef
ns.sub   A     192.0.2.53
deep.sub A     192.0.2.54
dn       DNAME target.test.
x.dn     A     192.0.2.3
*.w      TXT   "wild"
exact.w  TXT   "exact"
a.b.ent  A     192.0.2.4
x.*.e    A     192.0.2.5
)";

// The NSEC chain and signatures of the same names (signature bytes are not
// checked by the database).
const char *kNsec = R"(
$ORIGIN example.
$TTL 300
@        DNSKEY 257 3 8 AwEAAb6/
@        RRSIG DNSKEY 8 1 300 20300101000000 20200101000000 1 example. AAAA
@        NSEC  dn NS SOA RRSIG NSEC DNSKEY
@        RRSIG NSEC 8 1 300 20300101000000 20200101000000 1 example. AAAA
dn       NSEC  x.*.e DNAME RRSIG NSEC
dn       RRSIG NSEC 8 2 300 20300101000000 20200101000000 1 example. AAAA
x.*.e    NSEC  a.b.ent A RRSIG NSEC
a.b.ent  NSEC  host A RRSIG NSEC
host     NSEC  ns1 A RRSIG NSEC
host     RRSIG NSEC 8 2 300 20300101000000 20200101000000 1 example. AAAA
ns1      NSEC  sub A RRSIG NSEC
sub      NSEC  *.w NS DS RRSIG NSEC
*.w      NSEC  exact.w TXT RRSIG NSEC
*.w      RRSIG NSEC 8 2 300 20300101000000 20200101000000 1 example. AAAA
exact.w  NSEC  www TXT RRSIG NSEC
www      NSEC  example. CNAME RRSIG NSEC
)";

// An NSEC3 chain (owner hashes chosen by hand: the database does not hash).
const char *kNsec3 = R"(
$ORIGIN example.
$TTL 300
@        DNSKEY 257 3 8 AwEAAb6/
@        RRSIG DNSKEY 8 1 300 20300101000000 20200101000000 1 example. AAAA
@        NSEC3PARAM 1 0 0 -
2vptu5timamqttgl4luu9kg21e0aor3s NSEC3 1 0 0 - 35MTHGPGCU1QG68FAB165KLNSNK3DPVL A RRSIG
2vptu5timamqttgl4luu9kg21e0aor3s RRSIG NSEC3 8 2 300 20300101000000 20200101000000 1 example. AAAA
35mthgpgcu1qg68fab165klnsnk3dpvl NSEC3 1 0 0 - 8QE5G6U4AJ7B5N2BAS3SKOCO3QIJ52J7 A RRSIG
8qe5g6u4aj7b5n2bas3skoco3qij52j7 NSEC3 1 0 0 - 2VPTU5TIMAMQTTGL4LUU9KG21E0AOR3S NS SOA
9aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa NSEC3 1 0 5 - 2VPTU5TIMAMQTTGL4LUU9KG21E0AOR3S A
)";

// Gives an absolute name its trailing dot, so expected strings are written as "host.example."; a
// relative name, as an iterator with DNS_DB_RELATIVENAMES returns, comes out as plain "host".
std::string nametext(const dns_name_t *name) {
  char buf[DNS_NAME_FORMATSIZE];
  dns_name_format(name, buf, sizeof(buf));
  return buf;
}

std::string rdatatext(dns_rdataset_t *rds) {
  std::string out;
  for (umo_result_t r = dns_rdataset_first(rds); r == UMO_R_SUCCESS; r = dns_rdataset_next(rds)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(rds, &rdata);
    char buf[2048];
    umo_buffer_t b;
    umo_buffer_init(&b, buf, sizeof(buf));
    EXPECT_EQ(dns_rdata_totext(&rdata, nullptr, &b), UMO_R_SUCCESS);
    if (!out.empty()) out += " | ";
    out.append(buf, umo_buffer_usedlength(&b));
  }
  return out;
}

// Each test gets its own memory context, and the fixture holds one database reference in db.
// Nodes, versions, rdatasets and iterators that a test takes must be given back before the test
// ends, because TearDown demands that the context has nothing left in use.
class Db : public ::testing::Test {
 public:
  umo_mem_t *mctx = nullptr;
  dns_db_t *db = nullptr;
  dns_fixedname_t originf;
  dns_name_t *origin = nullptr;

  void SetUp() override {
    ASSERT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS);
    origin = dns_fixedname_init(&originf);
    ASSERT_EQ(dns_name_fromstring(origin, "example.", 0, nullptr), UMO_R_SUCCESS);
  }
  // The order matters: the database reference goes first, then the barrier lets deferred releases
  // finish, and the memory count is read after that. Without the barrier the count could still
  // include blocks waiting to be freed. A test that has already detached db leaves it null, which
  // is why the detach is conditional.
  void TearDown() override {
    if (db != nullptr) dns_db_detach(&db);
    dns__rcu_barrier();
    EXPECT_EQ(umo_mem_inuse(mctx), 0u);
    umo_mem_destroy(&mctx);
  }

  // Writes a new reference into db, so a test that needs a second database detaches the first one
  // before calling this or load(). A failed assertion in here returns from this helper and not
  // from the test that called it.
  void create() {
    ASSERT_EQ(dns_db_create(mctx, "rbt", origin, dns_dbtype_zone, dns_rdataclass_in, 0, nullptr,
                            &db),
              UMO_R_SUCCESS);
  }
  // The load is bracketed by beginload and endload, with the callbacks in cb carrying the parsed
  // records into db. endload runs even when parsing failed, so the load is closed in both cases,
  // and the parser's error takes precedence over the one from endload. The text is copied because
  // the buffer takes a pointer to writable bytes.
  umo_result_t loadtext(const std::string &text) {
    dns_rdatacallbacks_t cb;
    dns_rdatacallbacks_init_stdio(&cb);
    umo_result_t r = dns_db_beginload(db, &cb);
    if (r != UMO_R_SUCCESS) return r;
    std::string copy = text;
    umo_buffer_t b;
    umo_buffer_init(&b, copy.data(), unsigned(copy.size()));
    umo_buffer_add(&b, unsigned(copy.size()));
    r = dns_master_loadbuffer(&b, origin, origin, dns_rdataclass_in, DNS_MASTER_ZONE, &cb, mctx);
    umo_result_t e = dns_db_endload(db, &cb);
    return r != UMO_R_SUCCESS ? r : e;
  }
  // Creates the database as well as filling it, so it must not follow create() unless db was
  // detached in between; ZoneFacts and LoadRefusals call create() and loadtext() separately to see
  // the empty database or the error.
  void load(const std::string &text) {
    create();
    ASSERT_EQ(loadtext(text), UMO_R_SUCCESS);
  }

  // A plain copy of what a lookup returned. It holds no reference to the database, so a test can
  // keep it after the node and rdatasets are released.
  struct Found {
    umo_result_t result = 0;
    std::string name;
    bool wild = false;
    std::string type;  // rdataset's type, "" when none bound
    std::string data;
    bool sig = false;
    bool node = false;
  };

  // Runs one lookup and turns its outputs into text. A null version reads the committed data,
  // while an open version also shows its own uncommitted changes. The node and both rdatasets are
  // released before returning, whatever the result code, since a negative answer can bind a proof
  // too. A found name with no labels is reported as "".
  Found find(const char *qname, const char *qtype, unsigned options = 0,
             dns_dbversion_t *ver = nullptr) {
    Found f;
    dns_fixedname_t qf, ff;
    dns_name_t *q = dns_fixedname_init(&qf);
    dns_name_t *fn = dns_fixedname_init(&ff);
    EXPECT_EQ(dns_name_fromstring(q, qname, 0, nullptr), UMO_R_SUCCESS);
    dns_rdatatype_t type;
    EXPECT_EQ(dns_rdatatype_fromstring(&type, qtype), UMO_R_SUCCESS);
    dns_rdataset_t rds, sig;
    dns_rdataset_init(&rds);
    dns_rdataset_init(&sig);
    dns_dbnode_t *node = nullptr;
    f.result = dns_db_find(db, q, ver, type, options, 0, &node, fn, &rds, &sig);
    f.name = dns_name_countlabels(fn) ? nametext(fn) : "";
    f.wild = (fn->attributes & DNS_NAMEATTR_WILDCARD) != 0;
    // The presence of a set is taken from the binding and not from the result code: NXDOMAIN in a
    // signed zone arrives here with an NSEC bound, while a successful ANY query arrives with
    // nothing bound and leaves type as "".
    if (dns_rdataset_isassociated(&rds)) {
      char tb[64];
      dns_rdatatype_format(rds.type, tb, sizeof(tb));
      f.type = tb;
      f.data = rdatatext(&rds);
      dns_rdataset_disassociate(&rds);
    }
    if (dns_rdataset_isassociated(&sig)) {
      f.sig = true;
      dns_rdataset_disassociate(&sig);
    }
    if (node != nullptr) {
      f.node = true;
      dns_db_detachnode(db, &node);
    }
    return f;
  }

  // Returns a referenced node that the caller must pass to dns_db_detachnode, or nullptr when the
  // lookup failed. By default a missing name is created, which suits writers; tests that ask
  // whether a name exists have to pass false, or the question itself would add it.
  dns_dbnode_t *node(const char *name, bool create = true, bool nsec3 = false) {
    dns_fixedname_t f;
    dns_name_t *n = dns_fixedname_init(&f);
    EXPECT_EQ(dns_name_fromstring(n, name, 0, nullptr), UMO_R_SUCCESS);
    dns_dbnode_t *nd = nullptr;
    umo_result_t r = nsec3 ? dns_db_findnsec3node(db, n, create, &nd)
                           : dns_db_findnode(db, n, create, &nd);
    return r == UMO_R_SUCCESS ? nd : nullptr;
  }

  // An rdataset over a list built from presentation texts.
  struct Set {
    // The members depend on each other: rds reads through list, list links the rdata structures,
    // and those point into bufs. Each is held through a pointer, so growing the vectors does not
    // move anything already linked. The Set must outlive every use of rds.
    dns_rdatalist_t list;
    std::vector<std::unique_ptr<unsigned char[]>> bufs;
    std::vector<std::unique_ptr<dns_rdata_t>> rdatas;
    dns_rdataset_t rds;
  };
  // Parses each text with the zone origin, so the relative name in "10 host" becomes host.example.
  // Duplicates and order are kept as given; removing duplicates is left to the database or slab
  // code that receives the set. The texts come by value because the source buffer needs writable
  // bytes.
  std::unique_ptr<Set> set(const char *type, uint32_t ttl, std::vector<std::string> texts) {
    auto s = std::make_unique<Set>();
    dns_rdatalist_init(&s->list);
    dns_rdatatype_t t;
    EXPECT_EQ(dns_rdatatype_fromstring(&t, type), UMO_R_SUCCESS);
    s->list.type = t;
    s->list.rdclass = dns_rdataclass_in;
    s->list.ttl = ttl;
    for (auto &text : texts) {
      umo_lex_t *lex = nullptr;
      EXPECT_EQ(umo_lex_create(mctx, 1024, &lex), UMO_R_SUCCESS);
      umo_buffer_t src;
      umo_buffer_init(&src, text.data(), unsigned(text.size()));
      umo_buffer_add(&src, unsigned(text.size()));
      EXPECT_EQ(umo_lex_openbuffer(lex, &src), UMO_R_SUCCESS);
      // Each record gets its own 1024-byte target, since the parsed rdata keeps pointing into it
      // after the loop moves on to the next text.
      s->bufs.emplace_back(new unsigned char[1024]);
      umo_buffer_t target;
      umo_buffer_init(&target, s->bufs.back().get(), 1024);
      s->rdatas.emplace_back(new dns_rdata_t);
      dns_rdata_init(s->rdatas.back().get());
      EXPECT_EQ(dns_rdata_fromtext(s->rdatas.back().get(), dns_rdataclass_in, t, lex, origin, 0,
                                   mctx, &target, nullptr),
                UMO_R_SUCCESS)
          << text;
      umo_lex_destroy(&lex);
      // A signature set is stored under the type it covers, so the list has to carry that type.
      // For the text "TXT 8 3 60 ..." covers becomes TXT, and a later find for TXT at that name
      // then returns the signature beside the data.
      if (t == dns_rdatatype_rrsig) s->list.covers = dns_rdata_covers(s->rdatas.back().get());
      UMO_LIST_APPEND(s->list.rdata, s->rdatas.back().get(), link);
    }
    dns_rdataset_init(&s->rds);
    EXPECT_EQ(dns_rdatalist_tordataset(&s->list, &s->rds), UMO_R_SUCCESS);
    return s;
  }
  // Text of a set at a node in a version ("" when absent).
  std::string at(const char *owner, const char *type, dns_dbversion_t *ver = nullptr) {
    // Looks the node up without creating it, so asking about an absent owner leaves the database
    // unchanged. It then reads the set straight from the node, so delegations, CNAMEs and
    // wildcards play no part, unlike in find(). A missing owner and a missing type both give "".
    dns_dbnode_t *n = node(owner, false);
    if (n == nullptr) return "";
    dns_rdatatype_t t;
    EXPECT_EQ(dns_rdatatype_fromstring(&t, type), UMO_R_SUCCESS);
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    std::string out;
    if (dns_db_findrdataset(db, n, ver, t, 0, 0, &rds, nullptr) == UMO_R_SUCCESS) {
      out = rdatatext(&rds);
      dns_rdataset_disassociate(&rds);
    }
    dns_db_detachnode(db, &n);
    return out;
  }
};

// The tables fill this by position, so the order of the fields is part of their format. A negative
// case with rdstype "" asserts that no proof was bound, which is a check in its own right and not
// a skipped one.
struct FindCase {
  const char *qname;
  const char *qtype;
  unsigned options;
  umo_result_t result;
  const char *foundname;  // nullptr: not checked
  const char *rdstype;    // "" : nothing bound
  bool wild;
};

// Runs the rows against the committed version. The expectations do not stop the loop, so one run
// reports all rows that differ, each labelled with its table, name and type.
void check(Db *t, const std::vector<FindCase> &cases, const char *label) {
  for (const auto &c : cases) {
    auto f = t->find(c.qname, c.qtype, c.options);
    SCOPED_TRACE(std::string(label) + ": " + c.qname + " " + c.qtype);
    EXPECT_EQ(f.result, c.result) << dns_result_totext(f.result);
    if (c.foundname != nullptr) {
      EXPECT_EQ(f.name, c.foundname);
    }
    EXPECT_EQ(f.type, c.rdstype) << f.data;
    EXPECT_EQ(f.wild, c.wild);
  }
}

// The outcomes of an unsigned zone: no proofs bound.
TEST_F(Db, FindOutcomesUnsigned) {
  load(kZone);
  constexpr unsigned G = DNS_DBFIND_GLUEOK, NW = DNS_DBFIND_NOWILD;
  // G allows answers from below a zone cut, which turns ns.sub.example. A from a delegation into
  // glue; a name missing below the cut still refers to sub. NW switches off wildcard synthesis, so
  // foo.w.example. TXT goes from a match on *.w to NXDOMAIN.
  check(this,
        {
            {"example.", "SOA", 0, UMO_R_SUCCESS, "example.", "SOA", false},
            {"host.example.", "A", 0, UMO_R_SUCCESS, "host.example.", "A", false},
            {"HOST.Example.", "A", 0, UMO_R_SUCCESS, "host.example.", "A", false},
            {"host.example.", "ANY", 0, UMO_R_SUCCESS, "host.example.", "", false},
            {"host.example.", "MX", 0, DNS_R_NXRRSET, "host.example.", "", false},
            {"nope.example.", "A", 0, DNS_R_NXDOMAIN, nullptr, "", false},
            {"www.example.", "A", 0, DNS_R_CNAME, "www.example.", "CNAME", false},
            {"www.example.", "CNAME", 0, UMO_R_SUCCESS, "www.example.", "CNAME", false},
            // Delegation, glue and the parent side of the cut.
            {"sub.example.", "A", 0, DNS_R_DELEGATION, "sub.example.", "NS", false},
            {"ns.sub.example.", "A", 0, DNS_R_DELEGATION, "sub.example.", "NS", false},
            {"a.b.c.sub.example.", "AAAA", 0, DNS_R_DELEGATION, "sub.example.", "NS", false},
            {"ns.sub.example.", "A", G, DNS_R_GLUE, "ns.sub.example.", "A", false},
            {"deep.sub.example.", "A", G, DNS_R_GLUE, "deep.sub.example.", "A", false},
            {"nothere.sub.example.", "A", G, DNS_R_DELEGATION, "sub.example.", "NS", false},
            {"sub.example.", "DS", 0, UMO_R_SUCCESS, "sub.example.", "DS", false},
            {"sub.example.", "NS", 0, DNS_R_DELEGATION, "sub.example.", "NS", false},
            {"sub.example.", "NS", G, DNS_R_GLUE, "sub.example.", "NS", false},
            {"sub.example.", "ANY", G, DNS_R_ZONECUT, "sub.example.", "", false},
            // DNAME: at its owner it is ordinary data; below it redirects.
            {"dn.example.", "DNAME", 0, UMO_R_SUCCESS, "dn.example.", "DNAME", false},
            {"dn.example.", "A", 0, DNS_R_NXRRSET, "dn.example.", "", false},
            {"x.dn.example.", "A", 0, DNS_R_DNAME, "dn.example.", "DNAME", false},
            {"y.z.dn.example.", "A", 0, DNS_R_DNAME, "dn.example.", "DNAME", false},
            // Wildcards: synthesis, the exact name beside it, no-wildcard.
            {"foo.w.example.", "TXT", 0, UMO_R_SUCCESS, "foo.w.example.", "TXT", true},
            {"a.b.w.example.", "TXT", 0, UMO_R_SUCCESS, "a.b.w.example.", "TXT", true},
            {"foo.w.example.", "A", 0, DNS_R_NXRRSET, "foo.w.example.", "", true},
            {"exact.w.example.", "TXT", 0, UMO_R_SUCCESS, "exact.w.example.", "TXT", false},
            {"foo.w.example.", "TXT", NW, DNS_R_NXDOMAIN, nullptr, "", false},
            {"*.w.example.", "TXT", 0, UMO_R_SUCCESS, "*.w.example.", "TXT", false},
            // Empty non-terminals and an empty wildcard.
            {"ent.example.", "A", 0, DNS_R_EMPTYNAME, nullptr, "", false},
            {"b.ent.example.", "A", 0, DNS_R_EMPTYNAME, nullptr, "", false},
            {"w.example.", "A", 0, DNS_R_EMPTYNAME, nullptr, "", false},
            {"q.e.example.", "A", 0, DNS_R_EMPTYWILD, nullptr, "", false},
            {"x.q.ent.example.", "A", 0, DNS_R_NXDOMAIN, nullptr, "", false},
        },
        "unsigned");
  // Names outside the zone.
  EXPECT_EQ(find("other.test.", "A").result, UMO_R_NOTFOUND);
  // "xexample." ends in the same letters as the origin but is a different label, so this catches a
  // comparison made on characters instead of labels.
  EXPECT_EQ(find("xexample.", "A").result, UMO_R_NOTFOUND);
}

// The same names signed with NSEC: negative answers carry the proof.
TEST_F(Db, FindOutcomesNsec) {
  // The expected proofs follow from canonical name order. nope sorts between host and ns1, so the
  // NSEC at host covers it. ent has no data and sorts after x.*.e, so the NSEC there proves it
  // empty. For w the nearest earlier NSEC is at sub, because the names below the cut have none.
  load(std::string(kZone) + kNsec);
  EXPECT_TRUE(dns_db_issecure(db));
  constexpr unsigned NW = DNS_DBFIND_NOWILD;
  check(this,
        {
            {"nope.example.", "A", 0, DNS_R_NXDOMAIN, "host.example.", "NSEC", false},
            {"zzz.example.", "A", 0, DNS_R_NXDOMAIN, "www.example.", "NSEC", false},
            {"aaa.example.", "A", 0, DNS_R_NXDOMAIN, "example.", "NSEC", false},
            {"host.example.", "MX", 0, DNS_R_NXRRSET, "host.example.", "NSEC", false},
            {"ent.example.", "A", 0, DNS_R_EMPTYNAME, "x.*.e.example.", "NSEC", false},
            {"w.example.", "A", 0, DNS_R_EMPTYNAME, "sub.example.", "NSEC", false},
            {"foo.w.example.", "A", 0, DNS_R_NXRRSET, "foo.w.example.", "NSEC", true},
            {"foo.w.example.", "TXT", NW, DNS_R_NXDOMAIN, "exact.w.example.", "NSEC", false},
            {"q.e.example.", "A", 0, DNS_R_EMPTYWILD, "x.*.e.example.", "NSEC", false},
            {"sub.example.", "DS", 0, UMO_R_SUCCESS, "sub.example.", "DS", false},
            {"sub.example.", "NSEC", 0, UMO_R_SUCCESS, "sub.example.", "NSEC", false},
            {"sub.example.", "TXT", 0, DNS_R_DELEGATION, "sub.example.", "NS", false},
            {"foo.w.example.", "TXT", 0, UMO_R_SUCCESS, "foo.w.example.", "TXT", true},
        },
        "nsec");
  // nope is chosen because its covering NSEC at host has an RRSIG in kNsec. The one at www, which
  // covers zzz, has none, so the same check on that name would not hold.
  auto f = find("nope.example.", "A");
  EXPECT_TRUE(f.sig) << "the covering NSEC comes with its signatures";
  EXPECT_EQ(f.data, "ns1.example. A RRSIG NSEC");
  EXPECT_TRUE(find("example.", "DNSKEY").sig);
}

// NSEC3: plain finds bind nothing; FORCENSEC3 looks in the NSEC3 tree.
TEST_F(Db, FindOutcomesNsec3) {
  // The owner hashes compare as text, with digits before letters. 3000... falls between 2vpt...
  // and 35mt..., so 2vpt... covers it; 4000... falls between 35mt... and 8qe5..., so 35mt...
  // covers it. The three records with 0 iterations form a closed ring, which is what lets the last
  // one cover both ends.
  load(std::string(kZone) + kNsec3);
  constexpr unsigned F3 = DNS_DBFIND_FORCENSEC3;
  check(this,
        {
            {"nope.example.", "A", 0, DNS_R_NXDOMAIN, nullptr, "", false},
            {"host.example.", "MX", 0, DNS_R_NXRRSET, nullptr, "", false},
            {"2vptu5timamqttgl4luu9kg21e0aor3s.example.", "NSEC3", 0, DNS_R_NXDOMAIN, nullptr, "",
             false},
            {"2vptu5timamqttgl4luu9kg21e0aor3s.example.", "NSEC3", F3, UMO_R_SUCCESS,
             "2vptu5timamqttgl4luu9kg21e0aor3s.example.", "NSEC3", false},
            {"30000000000000000000000000000000.example.", "NSEC3", F3, DNS_R_NXDOMAIN,
             "2vptu5timamqttgl4luu9kg21e0aor3s.example.", "NSEC3", false},
            {"40000000000000000000000000000000.example.", "NSEC3", F3, DNS_R_NXDOMAIN,
             "35mthgpgcu1qg68fab165klnsnk3dpvl.example.", "NSEC3", false},
            // Past the last record of the chain (the one with other parameters
            // does not count) and before the first: the last one covers.
            {"a0000000000000000000000000000000.example.", "NSEC3", F3, DNS_R_NXDOMAIN,
             "8qe5g6u4aj7b5n2bas3skoco3qij52j7.example.", "NSEC3", false},
            {"00000000000000000000000000000000.example.", "NSEC3", F3, DNS_R_NXDOMAIN,
             "8qe5g6u4aj7b5n2bas3skoco3qij52j7.example.", "NSEC3", false},
        },
        "nsec3");
  EXPECT_TRUE(find("2vptu5timamqttgl4luu9kg21e0aor3s.example.", "NSEC3", F3).sig);
  // The outputs start with values that differ from the expected 1, 0, 0 and 0, so a call that
  // reports success but leaves one of them unwritten is noticed. The "-" in the NSEC3PARAM record
  // stands for an empty salt, hence the expected length of 0.
  uint8_t hash = 0, flags = 9;
  uint16_t iterations = 7;
  unsigned char salt[255];
  size_t saltlen = 99;
  ASSERT_EQ(dns_db_getnsec3parameters(db, nullptr, &hash, &flags, &iterations, salt, &saltlen),
            UMO_R_SUCCESS);
  EXPECT_EQ(hash, 1);
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(iterations, 0);
  EXPECT_EQ(saltlen, 0u);
}

TEST_F(Db, ZoneFacts) {
  create();
  uint32_t serial = 0;
  // Asked between create() and the load, while there is no SOA to take a serial from. The same
  // call succeeds after loadtext(), so this also shows that the answer follows the contents.
  EXPECT_EQ(dns_db_getsoaserial(db, nullptr, &serial), UMO_R_NOTFOUND);
  EXPECT_EQ(find("example.", "SOA").result, DNS_R_NXDOMAIN) << "a new database is empty";
  ASSERT_EQ(loadtext(kZone), UMO_R_SUCCESS);
  EXPECT_EQ(dns_db_getsoaserial(db, nullptr, &serial), UMO_R_SUCCESS);
  EXPECT_EQ(serial, 2024010101u);
  EXPECT_TRUE(dns_db_iszone(db));
  EXPECT_FALSE(dns_db_iscache(db));
  EXPECT_FALSE(dns_db_issecure(db));
  EXPECT_FALSE(dns_db_isdnssec(db));
  uint8_t hash;
  EXPECT_EQ(dns_db_getnsec3parameters(db, nullptr, &hash, nullptr, nullptr, nullptr, nullptr),
            UMO_R_NOTFOUND);
  // 13 names own records; e, *.e, ent, b.ent and w exist only because something lies below them.
  // 13 + 5 = 18.
  EXPECT_EQ(dns_db_nodecount(db), 18u);  // the names and their empty ancestors
  EXPECT_EQ(nametext(dns_db_origin(db)), "example.");
  dns_db_t *other = nullptr;
  EXPECT_EQ(dns_db_create(mctx, "no-such-db", origin, dns_dbtype_zone, dns_rdataclass_in, 0,
                          nullptr, &other),
            UMO_R_NOTFOUND);
  dns_dbnode_t *apex = nullptr;
  EXPECT_EQ(dns_db_findnode(db, dns_db_origin(db), false, &apex), UMO_R_SUCCESS);
  dns_db_detachnode(db, &apex);
  // create is false here, so a missing name comes back as nullptr instead of being added.
  EXPECT_EQ(node("nothere.example.", false), nullptr);
}

// Every text starts with a valid SOA at the apex, so the refusal comes from a later record: a
// second SOA below the top, an NS at a wildcard, or an A beside a CNAME.
TEST_F(Db, LoadRefusals) {
  struct {
    const char *text;
    umo_result_t result;
  } cases[] = {
      {"example. SOA a. b. 1 2 3 4 5\nhost.example. SOA a. b. 1 2 3 4 5\n", DNS_R_NOTZONETOP},
      {"example. SOA a. b. 1 2 3 4 5\n*.w.example. NS ns.example.\n", DNS_R_INVALIDNS},
      {"example. SOA a. b. 1 2 3 4 5\nc.example. CNAME x.\nc.example. A 1.2.3.4\n",
       DNS_R_CNAMEANDOTHER},
  };
  for (auto &c : cases) {
    // A fresh database for each case keeps the records of a refused load out of the next one; the
    // detach at the end of the loop leaves db free for the next create().
    create();
    EXPECT_EQ(loadtext(std::string("$TTL 60\n") + c.text), c.result) << c.text;
    dns_db_detach(&db);
  }
}

TEST_F(Db, ChangeResults) {
  // The steps run in order in one open version, and each starts from what the one before it left
  // behind. The A set goes from .2 to .2 and .9, back to .2, to nothing, to .2 again and finally
  // to nothing, so moving or dropping a step changes the expected results after it.
  load(kZone);
  dns_dbversion_t *ver = nullptr;
  ASSERT_EQ(dns_db_newversion(db, &ver), UMO_R_SUCCESS);
  dns_dbnode_t *n = node("host.example.");
  ASSERT_NE(n, nullptr);
  auto a1 = set("A", 300, {"192.0.2.2"});
  auto a2 = set("A", 300, {"192.0.2.9", "192.0.2.2", "192.0.2.9"});
  // Holds the same address as a2 does but with TTL 600 instead of 300. Merging it adds no record,
  // yet the result is success and not DNS_R_UNCHANGED, because the TTL differs.
  auto a3 = set("A", 600, {"192.0.2.9"});
  auto gone = set("A", 300, {"198.51.100.1"});
  auto mx = set("MX", 300, {"10 host"});
  auto cname = set("CNAME", 300, {"elsewhere."});
  // The operations are stored as callables so that each runs when the loop reaches it, not when
  // the table is built. The after field is the A set as seen in the open version.
  struct {
    const char *what;
    std::function<umo_result_t()> op;
    umo_result_t result;
    const char *after;  // the A set afterwards
  } steps[] = {
      {"merge a present record", [&] { return dns_db_addrdataset(db, n, ver, 0, &a1->rds, DNS_DBADD_MERGE, nullptr); },
       DNS_R_UNCHANGED, "192.0.2.2"},
      {"merge a new one (duplicates inside the set collapse)",
       [&] { return dns_db_addrdataset(db, n, ver, 0, &a2->rds, DNS_DBADD_MERGE, nullptr); },
       UMO_R_SUCCESS, "192.0.2.2 | 192.0.2.9"},
      {"merge, exact, one already there",
       [&] { return dns_db_addrdataset(db, n, ver, 0, &a1->rds, DNS_DBADD_MERGE | DNS_DBADD_EXACT, nullptr); },
       DNS_R_NOTEXACT, "192.0.2.2 | 192.0.2.9"},
      {"merge with another TTL changes the TTL",
       [&] { return dns_db_addrdataset(db, n, ver, 0, &a3->rds, DNS_DBADD_MERGE, nullptr); },
       UMO_R_SUCCESS, "192.0.2.2 | 192.0.2.9"},
      {"subtract an absent record",
       [&] { return dns_db_subtractrdataset(db, n, ver, &gone->rds, 0, nullptr); },
       DNS_R_UNCHANGED, "192.0.2.2 | 192.0.2.9"},
      {"subtract, exact, absent",
       [&] { return dns_db_subtractrdataset(db, n, ver, &gone->rds, DNS_DBSUB_EXACT, nullptr); },
       DNS_R_NOTEXACT, "192.0.2.2 | 192.0.2.9"},
      {"subtract one", [&] { return dns_db_subtractrdataset(db, n, ver, &a3->rds, 0, nullptr); },
       UMO_R_SUCCESS, "192.0.2.2"},
      {"subtract the last", [&] { return dns_db_subtractrdataset(db, n, ver, &a1->rds, 0, nullptr); },
       DNS_R_NXRRSET, ""},
      {"delete an absent set", [&] { return dns_db_deleterdataset(db, n, ver, dns_rdatatype_a, 0); },
       DNS_R_UNCHANGED, ""},
      {"replace (no merge)", [&] { return dns_db_addrdataset(db, n, ver, 0, &a1->rds, 0, nullptr); },
       UMO_R_SUCCESS, "192.0.2.2"},
      {"replace by the same set", [&] { return dns_db_addrdataset(db, n, ver, 0, &a1->rds, 0, nullptr); },
       DNS_R_UNCHANGED, "192.0.2.2"},
      {"a CNAME beside other data", [&] { return dns_db_addrdataset(db, n, ver, 0, &cname->rds, 0, nullptr); },
       DNS_R_CNAMEANDOTHER, "192.0.2.2"},
      {"add another type", [&] { return dns_db_addrdataset(db, n, ver, 0, &mx->rds, 0, nullptr); },
       UMO_R_SUCCESS, "192.0.2.2"},
      {"delete a set", [&] { return dns_db_deleterdataset(db, n, ver, dns_rdatatype_a, 0); },
       UMO_R_SUCCESS, ""},
  };
  for (auto &s : steps) {
    EXPECT_EQ(s.op(), s.result) << s.what;
    EXPECT_EQ(at("host.example.", "A", ver), s.after) << s.what;
  }
  // The TTL change stuck, and the committed version never saw any of it.
  EXPECT_EQ(at("host.example.", "A"), "192.0.2.2");
  EXPECT_EQ(at("host.example.", "MX", ver), "10 host.example.");
  dns_rdataset_t added;
  dns_rdataset_init(&added);
  // The last step removed the A set, so this merge has nothing to merge with and stores a3 alone:
  // one address with TTL 600. The added rdataset is bound to the stored result and has to be
  // released separately.
  ASSERT_EQ(dns_db_addrdataset(db, n, ver, 0, &a3->rds, DNS_DBADD_MERGE, &added), UMO_R_SUCCESS);
  EXPECT_EQ(added.ttl, 600u);
  EXPECT_EQ(rdatatext(&added), "192.0.2.9");
  dns_rdataset_disassociate(&added);
  dns_db_detachnode(db, &n);
  // Passing true commits; the two reads that follow use no version and now see the new address and
  // the MX.
  dns_db_closeversion(db, &ver, true);
  EXPECT_EQ(at("host.example.", "A"), "192.0.2.9");
  EXPECT_EQ(at("host.example.", "MX"), "10 host.example.");
  // Deleting the last data of a name makes it disappear (and its empty parents).
  ASSERT_EQ(dns_db_newversion(db, &ver), UMO_R_SUCCESS);
  // a.b.ent owns a single A record, and b.ent and ent exist only as its ancestors. Once the
  // deletion is committed, ent changes from an empty name, as the loaded zone reports it, to
  // NXDOMAIN.
  n = node("a.b.ent.example.");
  EXPECT_EQ(dns_db_deleterdataset(db, n, ver, dns_rdatatype_a, 0), UMO_R_SUCCESS);
  dns_db_detachnode(db, &n);
  dns_db_closeversion(db, &ver, true);
  EXPECT_EQ(find("a.b.ent.example.", "A").result, DNS_R_NXDOMAIN);
  EXPECT_EQ(find("ent.example.", "A").result, DNS_R_NXDOMAIN);
}

TEST_F(Db, RollbackDiscards) {
  load(kZone);
  dns_dbversion_t *ver = nullptr;
  ASSERT_EQ(dns_db_newversion(db, &ver), UMO_R_SUCCESS);
  // Creates new.deep and, above it, deep as an empty name. Neither exists in the loaded zone,
  // where deep is found only under sub, so both must vanish when the version is discarded.
  dns_dbnode_t *n = node("new.deep.example.");
  auto a = set("A", 300, {"192.0.2.77"});
  ASSERT_EQ(dns_db_addrdataset(db, n, ver, 0, &a->rds, 0, nullptr), UMO_R_SUCCESS);
  EXPECT_EQ(find("new.deep.example.", "A", 0, ver).result, UMO_R_SUCCESS);
  EXPECT_EQ(find("deep.example.", "A", 0, ver).result, DNS_R_EMPTYNAME);
  dns_db_detachnode(db, &n);
  // Closing with false drops the changes. The checks afterwards use the committed data and then a
  // new writer version, since a leftover could show up in either.
  dns_db_closeversion(db, &ver, false);
  EXPECT_EQ(find("new.deep.example.", "A").result, DNS_R_NXDOMAIN);
  EXPECT_EQ(find("deep.example.", "A").result, DNS_R_NXDOMAIN);
  ASSERT_EQ(dns_db_newversion(db, &ver), UMO_R_SUCCESS);
  EXPECT_EQ(find("new.deep.example.", "A", 0, ver).result, DNS_R_NXDOMAIN);
  dns_db_closeversion(db, &ver, false);
}

// A reader keeps its snapshot while a writer commits twice; rdatasets it holds stay
// readable after everything else was released.
TEST_F(Db, VersionIsolation) {
  load(kZone);
  dns_dbversion_t *old = nullptr;
  // Takes a reference to the version that is current now. The later commits do not move it, so
  // reads through old keep giving the loaded zone until it is closed.
  dns_db_currentversion(db, &old);
  dns_rdataset_t held;
  dns_rdataset_init(&held);
  {
    dns_dbnode_t *n = node("host.example.", false);
    ASSERT_EQ(dns_db_findrdataset(db, n, old, dns_rdatatype_a, 0, 0, &held, nullptr),
              UMO_R_SUCCESS);
    // The node is released while held stays bound, so from here on the rdataset itself has to keep
    // its data alive.
    dns_db_detachnode(db, &n);
  }
  for (const char *addr : {"192.0.2.100", "192.0.2.200"}) {
    dns_dbversion_t *ver = nullptr;
    ASSERT_EQ(dns_db_newversion(db, &ver), UMO_R_SUCCESS);
    dns_dbnode_t *n = node("host.example.");
    auto a = set("A", 300, {addr});
    ASSERT_EQ(dns_db_addrdataset(db, n, ver, 0, &a->rds, 0, nullptr), UMO_R_SUCCESS);
    dns_db_detachnode(db, &n);
    n = node("added.example.");
    ASSERT_EQ(dns_db_addrdataset(db, n, ver, 0, &a->rds, 0, nullptr), UMO_R_SUCCESS);
    dns_db_detachnode(db, &n);
    n = node("www.example.");
    // The result is left unchecked because it differs between rounds: the first deletes the CNAME
    // and the second finds it already gone.
    dns_db_deleterdataset(db, n, ver, dns_rdatatype_cname, 0);
    dns_db_detachnode(db, &n);
    dns_db_closeversion(db, &ver, true);
  }
  EXPECT_EQ(at("host.example.", "A"), "192.0.2.200");
  EXPECT_EQ(at("host.example.", "A", old), "192.0.2.2");
  EXPECT_EQ(find("added.example.", "A", 0, old).result, DNS_R_NXDOMAIN);
  EXPECT_EQ(find("added.example.", "A").result, UMO_R_SUCCESS);
  EXPECT_EQ(find("www.example.", "A", 0, old).result, DNS_R_CNAME);
  EXPECT_EQ(find("www.example.", "A").result, DNS_R_NXDOMAIN);
  // The old version's records, one by one, are still all there.
  dns_rriterator_t it;
  ASSERT_EQ(dns_rriterator_init(&it, db, old, 0), UMO_R_SUCCESS);
  int count = 0;
  for (umo_result_t r = dns_rriterator_first(&it); r == UMO_R_SUCCESS; r = dns_rriterator_next(&it))
    count++;
  dns_rriterator_destroy(&it);
  // The 15 records of kZone. The address of host, the extra name and the missing CNAME of the
  // newer versions must not influence this walk.
  EXPECT_EQ(count, 15);
  dns_db_closeversion(db, &old, false);
  // Everything else is let go before held is read, so the read can succeed only through what the
  // rdataset holds itself.
  dns_db_detach(&db);
  // The database is gone for its users; the rdataset still reads.
  EXPECT_EQ(rdatatext(&held), "192.0.2.2");
  dns_rdataset_t copy;
  dns_rdataset_init(&copy);
  // The clone is read after the original was released, which shows that it has a hold of its own.
  // Both must be disassociated, or TearDown finds memory still in use.
  dns_rdataset_clone(&held, &copy);
  dns_rdataset_disassociate(&held);
  EXPECT_EQ(rdatatext(&copy), "192.0.2.2");
  dns_rdataset_disassociate(&copy);
}

// Several threads write different nodes of one open version while readers keep
// reading the committed one.
TEST_F(Db, ConcurrentWriters) {
  // Four threads write 200 names each into one version. The thread number is part of the owner
  // name, so no two threads write the same node, but all of them create names below the same seven
  // parents, g0 to g6, and so meet there.
  load(kZone);
  constexpr int kThreads = 4, kNames = 200;
  dns_dbversion_t *ver = nullptr;
  ASSERT_EQ(dns_db_newversion(db, &ver), UMO_R_SUCCESS);
  std::atomic<bool> stop{false};
  std::atomic<int> badreads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; r++)
    readers.emplace_back([&] {
      // The readers use no version and must see the state from before the commit: the loaded
      // address at host, and NXDOMAIN for a name that the first writer adds in its first round.
      while (!stop.load()) {
        auto f = find("host.example.", "A");
        if (f.result != UMO_R_SUCCESS || f.data != "192.0.2.2") badreads++;
        auto g = find("n0-0.g0.example.", "TXT");
        if (g.result != DNS_R_NXDOMAIN) badreads++;
      }
    });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; t++)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kNames; i++) {
        // For i = 37 and t = 1 this gives n37-1.g2.example., since 37 % 7 = 2.
        std::string name = "n" + std::to_string(i) + "-" + std::to_string(t) + ".g" +
                           std::to_string(i % 7) + ".example.";
        dns_dbnode_t *n = node(name.c_str());
        auto txt = set("TXT", 60, {"\"" + std::to_string(t) + "\""});
        auto sig = set("RRSIG", 60,
                       {"TXT 8 3 60 20300101000000 20200101000000 1 example. AAAA"});
        if (dns_db_addrdataset(db, n, ver, 0, &txt->rds, 0, nullptr) != UMO_R_SUCCESS) failures++;
        if (dns_db_addrdataset(db, n, ver, 0, &sig->rds, 0, nullptr) != UMO_R_SUCCESS) failures++;
        dns_db_detachnode(db, &n);
      }
    });
  for (auto &w : writers) w.join();
  // The readers are stopped and joined before the version is committed. If they were still running
  // afterwards, n0-0.g0 would rightly be found and be counted as a bad read.
  stop = true;
  for (auto &r : readers) r.join();
  EXPECT_EQ(failures.load(), 0);
  dns_db_closeversion(db, &ver, true);
  EXPECT_EQ(badreads.load(), 0);
  // Checks a sample: i takes 0, 37, 74, 111, 148 and 185, so 6 names for each thread and 24 in
  // all. The signature has to be found together with its TXT set.
  for (int t = 0; t < kThreads; t++)
    for (int i = 0; i < kNames; i += 37) {
      std::string name = "n" + std::to_string(i) + "-" + std::to_string(t) + ".g" +
                         std::to_string(i % 7) + ".example.";
      auto f = find(name.c_str(), "TXT");
      EXPECT_EQ(f.result, UMO_R_SUCCESS) << name;
      EXPECT_TRUE(f.sig) << name;
    }
  // g3 owns no records and exists only through the names written below it.
  EXPECT_EQ(find("g3.example.", "TXT").result, DNS_R_EMPTYNAME);
}

// Names deleted in every live version leave the index (in batches); iterators and
// finds keep working across that, and an iterator's node stays valid.
TEST_F(Db, DeadNamesLeaveTheIndex) {
  // 3000 names are added in one commit and deleted in another, while an iterator stands on one of
  // them. The number is large so that the removal from the index has many names to work on.
  load(kZone);
  constexpr int kNames = 3000;
  auto a = set("A", 60, {"192.0.2.99"});
  // Adds or deletes all the names in a single version and commits it. The same Set serves every
  // name, as adding it to one node does not use it up.
  auto change = [&](bool add) {
    dns_dbversion_t *ver = nullptr;
    ASSERT_EQ(dns_db_newversion(db, &ver), UMO_R_SUCCESS);
    for (int i = 0; i < kNames; i++) {
      std::string name = "t" + std::to_string(i) + ".tmp.example.";
      dns_dbnode_t *n = node(name.c_str());
      if (add)
        ASSERT_EQ(dns_db_addrdataset(db, n, ver, 0, &a->rds, 0, nullptr), UMO_R_SUCCESS);
      else
        ASSERT_EQ(dns_db_deleterdataset(db, n, ver, dns_rdatatype_a, 0), UMO_R_SUCCESS);
      dns_db_detachnode(db, &n);
    }
    dns_db_closeversion(db, &ver, true);
  };
  change(true);
  unsigned full = dns_db_nodecount(db);
  // 18 nodes of the loaded zone, one for the empty parent tmp.example., and 3000 for the names:
  // 3019.
  EXPECT_EQ(full, 18u + 1 + kNames);
  // An iterator parked on a name that is about to die.
  dns_dbiterator_t *it = nullptr;
  ASSERT_EQ(dns_db_createiterator(db, DNS_DB_NONSEC3, &it), UMO_R_SUCCESS);
  dns_fixedname_t qf, nf;
  dns_name_t *q = dns_fixedname_init(&qf);
  dns_name_t *name = dns_fixedname_init(&nf);
  ASSERT_EQ(dns_name_fromstring(q, "t1.tmp.example.", 0, nullptr), UMO_R_SUCCESS);
  // Parks the iterator on t1 before the deletion; it stays open across the commit and the cleanup
  // that follows.
  ASSERT_EQ(dns_dbiterator_seek(it, q), UMO_R_SUCCESS);
  change(false);
  // Lets deferred work finish before the nodes are counted. The count is checked as a range, below
  // 3019 and at least 18, because batched removal may leave some dead names in the index for a
  // while.
  dns__rcu_barrier();
  EXPECT_LT(dns_db_nodecount(db), full) << "the dead names were dropped";
  EXPECT_GE(dns_db_nodecount(db), 18u);
  EXPECT_EQ(find("t5.tmp.example.", "A").result, DNS_R_NXDOMAIN);
  EXPECT_EQ(find("tmp.example.", "A").result, DNS_R_NXDOMAIN);
  EXPECT_EQ(find("host.example.", "A").result, UMO_R_SUCCESS);
  // The parked iterator moves on to the next name that is still there.
  ASSERT_EQ(dns_dbiterator_current(it, nullptr, name), UMO_R_SUCCESS);
  EXPECT_EQ(nametext(name), "t1.tmp.example.");
  // Steps past names under tmp that the iterator may still return. In canonical order the tmp
  // subtree comes after sub and before w, so the first name outside it has to be w.example.
  while (dns_dbiterator_next(it) == UMO_R_SUCCESS) {
    dns_dbiterator_current(it, nullptr, name);
    if (nametext(name).find("tmp") == std::string::npos) break;
  }
  EXPECT_EQ(nametext(name), "w.example.");
  dns_dbiterator_destroy(&it);
  // A name can come back after its node was dropped.
  dns_dbversion_t *ver = nullptr;
  ASSERT_EQ(dns_db_newversion(db, &ver), UMO_R_SUCCESS);
  // Creates the name anew after its removal. Its parent has to come back too, which the last check
  // sees as tmp turning from NXDOMAIN into an empty name.
  dns_dbnode_t *n = node("t5.tmp.example.");
  ASSERT_EQ(dns_db_addrdataset(db, n, ver, 0, &a->rds, 0, nullptr), UMO_R_SUCCESS);
  dns_db_detachnode(db, &n);
  dns_db_closeversion(db, &ver, true);
  EXPECT_EQ(find("t5.tmp.example.", "A").result, UMO_R_SUCCESS);
  EXPECT_EQ(find("tmp.example.", "A").result, DNS_R_EMPTYNAME);
}

TEST_F(Db, StubAndZoneCut) {
  // create() makes a zone database, so it is detached and replaced by one of the stub type before
  // anything is loaded.
  create();
  dns_db_detach(&db);
  ASSERT_EQ(dns_db_create(mctx, "rbt", origin, dns_dbtype_stub, dns_rdataclass_in, 0, nullptr, &db),
            UMO_R_SUCCESS);
  EXPECT_TRUE(dns_db_isstub(db));
  ASSERT_EQ(loadtext("$ORIGIN example.\n$TTL 60\n@ SOA ns1 h 1 2 3 4 5\n@ NS ns1\nns1 A 192.0.2.1\n"), UMO_R_SUCCESS);
  // www does not exist in this text, yet the answer is a referral to the apex and not NXDOMAIN.
  // Asking for the apex NS set gives a delegation too.
  auto f = find("www.example.", "A");
  EXPECT_EQ(f.result, DNS_R_DELEGATION) << "a stub always refers";
  EXPECT_EQ(f.name, "example.");
  EXPECT_EQ(find("example.", "NS").result, DNS_R_DELEGATION);
  dns_db_detach(&db);
  load(kZone);
  dns_fixedname_t qf, ff;
  dns_name_t *q = dns_fixedname_init(&qf);
  dns_name_t *found = dns_fixedname_init(&ff);
  // findzonecut returns the closest enclosing name with an NS set. a.ns.sub climbs to sub; sub
  // matches itself, unless NOEXACT excludes the name asked for, and then the cut is the apex.
  struct {
    const char *name;
    unsigned options;
    const char *cut;
  } cases[] = {
      {"a.ns.sub.example.", 0, "sub.example."},
      {"sub.example.", 0, "sub.example."},
      {"sub.example.", DNS_DBFIND_NOEXACT, "example."},
      {"host.example.", 0, "example."},
  };
  for (auto &c : cases) {
    ASSERT_EQ(dns_name_fromstring(q, c.name, 0, nullptr), UMO_R_SUCCESS);
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    ASSERT_EQ(dns_db_findzonecut(db, q, c.options, 0, nullptr, found, &rds, nullptr), UMO_R_SUCCESS)
        << c.name;
    EXPECT_EQ(nametext(found), c.cut) << c.name;
    EXPECT_EQ(rds.type, dns_rdatatype_ns);
    dns_rdataset_disassociate(&rds);
  }
}

TEST_F(Db, IteratorOrderAndOptions) {
  load(std::string(kZone) + kNsec3);
  // Collects the names in one direction from its end of the database. current may answer
  // DNS_R_NEWORIGIN as well as success; both deliver a name, so both are accepted.
  auto names = [&](unsigned options, bool backwards) {
    std::vector<std::string> out;
    dns_dbiterator_t *it = nullptr;
    EXPECT_EQ(dns_db_createiterator(db, options, &it), UMO_R_SUCCESS);
    dns_fixedname_t f;
    dns_name_t *name = dns_fixedname_init(&f);
    for (umo_result_t r = backwards ? dns_dbiterator_last(it) : dns_dbiterator_first(it);
         r == UMO_R_SUCCESS; r = backwards ? dns_dbiterator_prev(it) : dns_dbiterator_next(it)) {
      umo_result_t c = dns_dbiterator_current(it, nullptr, name);
      EXPECT_TRUE(c == UMO_R_SUCCESS || c == DNS_R_NEWORIGIN);
      out.push_back(nametext(name));
    }
    dns_dbiterator_destroy(&it);
    return out;
  };
  // Canonical order: a parent comes directly before its subtree, labels compare from the right,
  // and "*" sorts before letters. The five names without data are included, which makes 18
  // entries, the same as the node count.
  std::vector<std::string> plain = {
      "example.",       "dn.example.",     "x.dn.example.",   "e.example.",
      "*.e.example.",   "x.*.e.example.",  "ent.example.",    "b.ent.example.",
      "a.b.ent.example.", "host.example.", "ns1.example.",    "sub.example.",
      "deep.sub.example.", "ns.sub.example.", "w.example.",   "*.w.example.",
      "exact.w.example.", "www.example."};
  std::vector<std::string> nsec3 = {"2vptu5timamqttgl4luu9kg21e0aor3s.example.",
                                    "35mthgpgcu1qg68fab165klnsnk3dpvl.example.",
                                    "8qe5g6u4aj7b5n2bas3skoco3qij52j7.example.",
                                    "9aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.example."};
  EXPECT_EQ(names(DNS_DB_NONSEC3, false), plain);
  EXPECT_EQ(names(DNS_DB_NSEC3ONLY, false), nsec3);
  // With no options the NSEC3 names follow all the ordinary ones instead of being sorted among
  // them, and walking backwards gives the exact reverse, including the step from one group to the
  // other.
  std::vector<std::string> all = plain;
  all.insert(all.end(), nsec3.begin(), nsec3.end());
  EXPECT_EQ(names(0, false), all);
  std::vector<std::string> rev(all.rbegin(), all.rend());
  EXPECT_EQ(names(0, true), rev);

  // Seek: exact, between two names, before everything.
  dns_dbiterator_t *it = nullptr;
  // With relative names the owner comes back without the origin, so host.example. is "host" and
  // the origin has to be asked for separately. The test expects DNS_R_NEWORIGIN both after the
  // seek and after the step that follows it.
  ASSERT_EQ(dns_db_createiterator(db, DNS_DB_RELATIVENAMES, &it), UMO_R_SUCCESS);
  dns_fixedname_t f, g;
  dns_name_t *name = dns_fixedname_init(&f);
  dns_name_t *q = dns_fixedname_init(&g);
  ASSERT_EQ(dns_name_fromstring(q, "host.example.", 0, nullptr), UMO_R_SUCCESS);
  EXPECT_EQ(dns_dbiterator_seek(it, q), UMO_R_SUCCESS);
  EXPECT_EQ(dns_dbiterator_current(it, nullptr, name), DNS_R_NEWORIGIN);
  EXPECT_EQ(nametext(name), "host");
  EXPECT_EQ(dns_dbiterator_next(it), UMO_R_SUCCESS);
  EXPECT_EQ(dns_dbiterator_current(it, nullptr, name), DNS_R_NEWORIGIN);
  EXPECT_EQ(nametext(name), "ns1");
  ASSERT_EQ(dns_name_fromstring(q, "nope.example.", 0, nullptr), UMO_R_SUCCESS);
  // nope is absent and falls between host and ns1. The seek reports a partial match and stands on
  // the earlier neighbour, host.
  EXPECT_EQ(dns_dbiterator_seek(it, q), DNS_R_PARTIALMATCH);
  dns_dbiterator_current(it, nullptr, name);
  EXPECT_EQ(nametext(name), "host");
  dns_dbiterator_origin(it, name);
  EXPECT_EQ(nametext(name), "example.");
  dns_dbiterator_destroy(&it);

  // Every record, SOA first.
  dns_rriterator_t rr;
  ASSERT_EQ(dns_rriterator_init(&rr, db, nullptr, 0), UMO_R_SUCCESS);
  ASSERT_EQ(dns_rriterator_first(&rr), UMO_R_SUCCESS);
  dns_rdataset_t *rds;
  dns_name_t *owner;
  // The owner and the rdataset are borrowed from the iterator, so they are not released here and
  // are read before the next step.
  dns_rriterator_current(&rr, &owner, nullptr, &rds, nullptr);
  EXPECT_EQ(rds->type, dns_rdatatype_soa);
  EXPECT_EQ(nametext(owner), "example.");
  // Starts at 1 because first() already stands on the SOA record.
  int count = 1;
  while (dns_rriterator_next(&rr) == UMO_R_SUCCESS) count++;
  dns_rriterator_destroy(&rr);
  // 15 records of kZone, 3 that kNsec3 adds at the apex, and 5 at the hashed owners: four NSEC3
  // and one RRSIG. The walk covers both groups of names.
  EXPECT_EQ(count, 15 + 3 + 5);
}

// The order is the database's own and not that of the text: kNsec lists DNSKEY before NSEC, but
// NSEC comes out first. Signatures form one set for each covered type, and each set follows the
// type it signs.
TEST_F(Db, StoredOrderOfSets) {
  load(std::string(kZone) + kNsec);
  dns_dbnode_t *n = node("example.", false);
  dns_rdatasetiter_t *it = nullptr;
  ASSERT_EQ(dns_db_allrdatasets(db, n, nullptr, 0, &it), UMO_R_SUCCESS);
  std::string order;
  for (umo_result_t r = dns_rdatasetiter_first(it); r == UMO_R_SUCCESS;
       r = dns_rdatasetiter_next(it)) {
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    dns_rdatasetiter_current(it, &rds);
    char tb[64];
    dns_rdatatype_format(rds.type, tb, sizeof(tb));
    order += tb;
    if (rds.type == dns_rdatatype_rrsig) {
      dns_rdatatype_format(rds.covers, tb, sizeof(tb));
      order += std::string("(") + tb + ")";
    }
    order += " ";
    dns_rdataset_disassociate(&rds);
  }
  dns_rdatasetiter_destroy(&it);
  dns_db_detachnode(db, &n);
  EXPECT_EQ(order, "SOA NS NSEC RRSIG(NSEC) DNSKEY RRSIG(DNSKEY) ");
}

// Works on sets of addresses that differ in the last octet, so a slab can be written as a string
// of digits: s1 is 1 and 3, s2 is 1 and 2. The 8 passed to each call is the space reserved in
// front of the slab, and it has to be the same for every call on that slab.
TEST_F(Db, Slabs) {
  create();
  auto s1 = set("A", 60, {"10.0.0.3", "10.0.0.1", "10.0.0.3"});
  auto s2 = set("A", 60, {"10.0.0.2", "10.0.0.1"});
  umo_region_t r1, r2;
  ASSERT_EQ(dns_rdataslab_fromrdataset(&s1->rds, mctx, &r1, 8), UMO_R_SUCCESS);
  ASSERT_EQ(dns_rdataslab_fromrdataset(&s2->rds, mctx, &r2, 8), UMO_R_SUCCESS);
  EXPECT_EQ(dns_rdataslab_count(r1.base, 8), 2u) << "duplicates removed";
  // The size computed from the slab must equal the length that was allocated, since the cleanup at
  // the end relies on it for slabs that have no region.
  EXPECT_EQ(dns_rdataslab_size(r1.base, 8), r1.length);
  auto addrs = [](const unsigned char *slab) {
    std::string out;
    const unsigned char *rec = dns_rdataslab_first(slab, 8);
    for (unsigned i = 0; i < dns_rdataslab_count(slab, 8); i++, rec = dns_rdataslab_next(rec))
      out += std::to_string(rec[5]);
    return out;
  };
  EXPECT_EQ(addrs(r1.base), "13") << "canonical order";
  unsigned char *m = nullptr;
  // Merging 13 with 12 gives 123. Merging 12 into that again adds nothing, so the second call
  // reports DNS_R_UNCHANGED and yields no slab to free.
  ASSERT_EQ(dns_rdataslab_merge(r1.base, r2.base, 8, mctx, dns_rdataclass_in, dns_rdatatype_a, 0, &m),
            UMO_R_SUCCESS);
  EXPECT_EQ(addrs(m), "123");
  unsigned char *u = nullptr;
  EXPECT_EQ(dns_rdataslab_merge(m, r2.base, 8, mctx, dns_rdataclass_in, dns_rdatatype_a, 0, &u),
            DNS_R_UNCHANGED);
  unsigned char *d = nullptr;
  // 123 minus 13 leaves 2. The next two calls cover the other outcomes: 2 minus 123 leaves nothing
  // and gives DNS_R_NXRRSET, while 2 minus 13 has no record in common and gives DNS_R_UNCHANGED.
  ASSERT_EQ(dns_rdataslab_subtract(m, r1.base, 8, mctx, dns_rdataclass_in, dns_rdatatype_a, 0, &d),
            UMO_R_SUCCESS);
  EXPECT_EQ(addrs(d), "2");
  unsigned char *e = nullptr;
  EXPECT_EQ(dns_rdataslab_subtract(d, m, 8, mctx, dns_rdataclass_in, dns_rdatatype_a, 0, &e),
            DNS_R_NXRRSET);
  EXPECT_EQ(dns_rdataslab_subtract(d, r1.base, 8, mctx, dns_rdataclass_in, dns_rdatatype_a, 0, &e),
            DNS_R_UNCHANGED);
  EXPECT_FALSE(dns_rdataslab_equal(r1.base, r2.base, 8));
  EXPECT_TRUE(dns_rdataslab_equal(m, m, 8));
  // Load order keeps the order the records came in.
  auto lo = set("A", 60, {"10.0.0.3", "10.0.0.1", "10.0.0.3", "10.0.0.2"});
  lo->rds.attributes |= DNS_RDATASETATTR_LOADORDER;
  umo_region_t r3;
  ASSERT_EQ(dns_rdataslab_fromrdataset(&lo->rds, mctx, &r3, 8), UMO_R_SUCCESS);
  EXPECT_EQ(addrs(r3.base), "312");
  EXPECT_EQ(dns_rdataslab_flags(r3.base, 8), DNS_RDATASLAB_LOADORDER);
  EXPECT_TRUE(dns_rdataslab_equalx(r3.base, m, 8, dns_rdataclass_in, dns_rdatatype_a));
  // u and e are not in this list because the calls that could have filled them ended without a new
  // slab. The sizes are computed from the slabs, as m and d came back as bare pointers.
  for (unsigned char *p : {r1.base, r2.base, m, d, r3.base})
    umo_mem_put(mctx, p, dns_rdataslab_size(p, 8));
}

TEST_F(Db, DumpRoundTrip) {
  load(std::string(kZone) + kNsec);
  char path[] = "/tmp/tarn-dbdump-XXXXXX";
  // mkstemp serves to reserve a unique file name; the descriptor is closed at once because the
  // dump opens the path itself.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(dns_db_dump(db, nullptr, path), UMO_R_SUCCESS);
  dns_db_t *copy = nullptr;
  ASSERT_EQ(dns_db_create(mctx, "rbt", origin, dns_dbtype_zone, dns_rdataclass_in, 0, nullptr,
                          &copy),
            UMO_R_SUCCESS);
  EXPECT_EQ(dns_db_load(copy, path), UMO_R_SUCCESS);
  unlink(path);
  // Both hold the same records.
  auto records = [](dns_db_t *d) {
    std::vector<std::string> out;
    dns_rriterator_t it;
    EXPECT_EQ(dns_rriterator_init(&it, d, nullptr, 0), UMO_R_SUCCESS);
    for (umo_result_t r = dns_rriterator_first(&it); r == UMO_R_SUCCESS;
         r = dns_rriterator_next(&it)) {
      dns_name_t *name;
      dns_rdata_t *rdata;
      uint32_t ttl;
      dns_rriterator_current(&it, &name, &ttl, nullptr, &rdata);
      char buf[1024];
      umo_buffer_t b;
      umo_buffer_init(&b, buf, sizeof(buf));
      EXPECT_EQ(dns_rdata_totext(rdata, nullptr, &b), UMO_R_SUCCESS);
      out.push_back(nametext(name) + " " + std::to_string(ttl) + " " +
                    std::to_string(rdata->type) + " " + std::string(buf, b.used));
    }
    dns_rriterator_destroy(&it);
    return out;
  };
  EXPECT_EQ(records(db), records(copy));
  // Two empty lists would also compare equal, so the total is checked as well: 15 records from
  // kZone and 16 from kNsec.
  EXPECT_EQ(records(db).size(), 15u + 16u);
  // One node as self-contained text.
  dns_dbnode_t *n = node("host.example.", false);
  char *text = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&text, &len);
  dns_fixedname_t hf;
  dns_name_t *hn = dns_fixedname_init(&hf);
  ASSERT_EQ(dns_name_fromstring(hn, "host.example.", 0, nullptr), UMO_R_SUCCESS);
  EXPECT_EQ(dns_master_dumpnodetostream(mctx, db, nullptr, n, hn, &dns_master_style_default, f),
            UMO_R_SUCCESS);
  // The memory stream sets text and len reliably once it is flushed or closed, so the close has to
  // come before the string is built. The buffer comes from the C library and is released with
  // free, not through mctx.
  fclose(f);
  std::string out(text, len);
  free(text);
  EXPECT_NE(out.find("host.example."), std::string::npos) << out;
  EXPECT_NE(out.find("192.0.2.2"), std::string::npos) << out;
  // ns1.example. appears in the dump of host because it is the next name in host's NSEC record.
  EXPECT_NE(out.find("ns1.example."), std::string::npos) << out;
  dns_db_detachnode(db, &n);
  // The fixture releases db but knows nothing of this second database, so it has to be detached
  // here for the memory check in TearDown to pass.
  dns_db_detach(&copy);
}

}  // namespace
