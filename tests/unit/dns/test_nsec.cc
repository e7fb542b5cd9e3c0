// NSEC: raw and window-form type bit maps (window boundaries, the highest type,
// malformed maps), the NSEC record a node gets (apex, ordinary names, zone cuts
// with glue at the cut), storing it, and the NSEC-only key test.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <umo/buffer.h>
#include <umo/mem.h>

#include <dns/callbacks.h>
#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/master.h>
#include <dns/name.h>
#include <dns/nsec.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>

namespace {

using bytes = std::vector<unsigned char>;

// Each test gets its own memory context and the origin "example."; the database stays null until
// load() runs. node() and built() look names up in that database, so load() has to come first.
class Nsec : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS);
    origin = dns_fixedname_init(&originf);
    ASSERT_EQ(dns_name_fromstring(origin, "example.", 0, nullptr), UMO_R_SUCCESS);
  }
  // The database is detached first and the barrier then waits for deferred callbacks, since memory
  // they still hold would make the in-use count non-zero. The context goes last because the
  // database was allocated from it.
  void TearDown() override {
    if (db != nullptr) dns_db_detach(&db);
    dns__rcu_barrier();
    EXPECT_EQ(umo_mem_inuse(mctx), 0u);
    umo_mem_destroy(&mctx);
  }

  // Drops the database of an earlier call, so a test may load several zones in turn. The argument
  // holds only the extra records: the SOA and the NS set are put in front of it here.
  void load(const std::string &text) {
    if (db != nullptr) dns_db_detach(&db);
    ASSERT_EQ(dns_db_create(mctx, "rbt", origin, dns_dbtype_zone, dns_rdataclass_in, 0, nullptr,
                            &db),
              UMO_R_SUCCESS);
    dns_rdatacallbacks_t cb;
    dns_rdatacallbacks_init_stdio(&cb);
    ASSERT_EQ(dns_db_beginload(db, &cb), UMO_R_SUCCESS);
    std::string copy = "$TTL 300\n@ SOA ns hostmaster 1 3600 900 604800 300\n@ NS ns\n" + text;
    umo_buffer_t b;
    umo_buffer_init(&b, copy.data(), unsigned(copy.size()));
    // A newly initialised buffer counts as empty; this marks the whole text as used, which is the
    // part the loader reads.
    umo_buffer_add(&b, unsigned(copy.size()));
    ASSERT_EQ(dns_master_loadbuffer(&b, origin, origin, dns_rdataclass_in, DNS_MASTER_ZONE, &cb,
                                    mctx),
              UMO_R_SUCCESS);
    ASSERT_EQ(dns_db_endload(db, &cb), UMO_R_SUCCESS);
  }

  // Looks the name up without creating it, so an owner absent from the zone fails the check. The
  // caller holds the returned reference and must detach it.
  dns_dbnode_t *node(const char *owner) {
    dns_fixedname_t f;
    dns_name_t *n = dns_fixedname_init(&f);
    EXPECT_EQ(dns_name_fromstring(n, owner, 0, nullptr), UMO_R_SUCCESS);
    dns_dbnode_t *nd = nullptr;
    EXPECT_EQ(dns_db_findnode(db, n, false, &nd), UMO_R_SUCCESS) << owner;
    return nd;
  }

  // The NSEC record the node should have, as text with absolute names.
  std::string built(const char *owner, const char *next) {
    dns_fixedname_t f;
    dns_name_t *n = dns_fixedname_init(&f);
    EXPECT_EQ(dns_name_fromstring(n, next, 0, nullptr), UMO_R_SUCCESS);
    dns_dbnode_t *nd = node(owner);
    unsigned char buf[DNS_NSEC_BUFFERSIZE];
    umo_buffer_t b;
    umo_buffer_init(&b, buf, sizeof(buf));
    dns_rdata_t rd = DNS_RDATA_INIT;
    // Nothing is stored in the database: the record is composed into buf, and its text is made
    // before buf goes out of scope.
    EXPECT_EQ(dns_nsec_buildrdata(db, nullptr, nd, n, &b, &rd), UMO_R_SUCCESS);
    dns_db_detachnode(db, &nd);
    return text(&rd);
  }

  static std::string text(const dns_rdata_t *rd) {
    char buf[DNS_NSEC_BUFFERSIZE * 2];
    umo_buffer_t t;
    umo_buffer_init(&t, buf, sizeof(buf));
    EXPECT_EQ(dns_rdata_totext(rd, nullptr, &t), UMO_R_SUCCESS);
    return std::string(buf, umo_buffer_usedlength(&t));
  }

  umo_mem_t *mctx = nullptr;
  dns_db_t *db = nullptr;
  dns_fixedname_t originf;
  dns_name_t *origin = nullptr;
};

TEST_F(Nsec, BitMapWindows) {
  struct {
    std::vector<unsigned int> types;
    // Cuts by whole windows, not by type. With a maximum of 2, type 32769 is dropped because its
    // window is 32769 >> 8 = 128; with a maximum of 1, type 255 stays because both are in window
    // 0.
    unsigned int max_type;
    // Each window is its number, an octet count and the octets, highest bit first. For types 1, 46
    // and 47 the last octet is 47 / 8 = 5, so the count is 6; type 1 sets 0x40 in octet 0, and 46
    // and 47 set 0x02 and 0x01 in octet 5.
    bytes map;
  } cases[] = {
      {{}, 0, {}},
      {{1, 46, 47}, 47, {0, 6, 0x40, 0, 0, 0, 0, 0x03}},
      // The window of max_type is taken whole.
      {{1, 255}, 1, {0, 32, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}},
      // Windows past max_type's are left out; empty windows are skipped.
      {{2, 32769}, 2, {0, 1, 0x20}},
      {{2, 32769}, 32769, {0, 1, 0x20, 128, 1, 0x40}},
      {{65535}, 65535, {255, 32, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}},
  };
  for (const auto &c : cases) {
    unsigned char raw[DNS_NSEC_RAWBITMAPSIZE] = {};
    for (unsigned int t : c.types) dns_nsec_setbit(raw, t, 1);
    for (unsigned int t : c.types) EXPECT_TRUE(dns_nsec_isset(raw, t));
    // The largest possible map: 256 windows, each with 2 header bytes and 32 octets of bits.
    unsigned char map[256 * 34];
    unsigned int len = dns_nsec_compressbitmap(map, raw, c.max_type);
    EXPECT_EQ(bytes(map, map + len), c.map) << c.max_type;
    for (unsigned int t : c.types)
      EXPECT_EQ(dns_nsec_bitmaphastype(map, len, t), (t >> 8) <= (c.max_type >> 8)) << t;
    EXPECT_FALSE(dns_nsec_bitmaphastype(map, len, 3));
  }
  unsigned char raw[DNS_NSEC_RAWBITMAPSIZE] = {};
  dns_nsec_setbit(raw, 28, 1);
  dns_nsec_setbit(raw, 28, 0);
  EXPECT_FALSE(dns_nsec_isset(raw, 28));

  // Malformed window-form maps list nothing past the fault.
  struct {
    bytes map;
    unsigned int type;
    // In the last two rows window 0 is complete, so type 1 is still found, but type 256 belongs to
    // window 1, whose single octet is missing.
    bool listed;
  } bad[] = {
      {{0, 0, 0x40}, 1, false},             // zero-length window
      {{0, 33, 0x40}, 1, false},            // window longer than 32 bytes
      {{0, 2, 0x40}, 1, false},             // window runs past the end
      {{0, 1, 0x40, 0, 1, 0x20}, 2, false}, // second window 0 out of order
      {{0, 1, 0x40, 1, 1}, 1, true},        // truncated after a good window
      {{0, 1, 0x40, 1, 1}, 256, false},
  };
  for (const auto &b : bad)
    EXPECT_EQ(dns_nsec_bitmaphastype(b.map.data(), unsigned(b.map.size()), b.type), b.listed);
}

TEST_F(Nsec, RecordsOfApexNamesAndCuts) {
  load("ns A 192.0.2.1\n"
       "@ DNSKEY 257 3 8 AwEAAb6/\n"
       "@ RRSIG SOA 8 1 300 20300101000000 20200101000000 1 example. AAAA\n"
       "host A 192.0.2.2\nhost AAAA 2001:db8::1\nhost TYPE1234 \\# 1 00\n"
       "sub NS ns.sub\nsub A 192.0.2.9\nsub DS 1 8 2 0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF\n"
       "ns.sub A 192.0.2.10\n"
       "plain NS ns.other.\n");
  struct {
    const char *owner, *next, *text;
  } cases[] = {
      {"example.", "host.example.", "host.example. NS SOA RRSIG NSEC DNSKEY"},
      {"host.example.", "Ns.Example.", "Ns.Example. A AAAA RRSIG NSEC TYPE1234"},
      // Only the parent's own types at a cut: the A record there is glue.
      {"sub.example.", "example.", "example. NS DS RRSIG NSEC"},
      {"plain.example.", "sub.example.", "sub.example. NS RRSIG NSEC"},
  };
  // RRSIG and NSEC are expected even at names such as host that have neither in the zone, so the
  // builder has to add them. TYPE1234 lies in window 1234 >> 8 = 4, which gives the map of host a
  // second window.
  for (const auto &c : cases) EXPECT_EQ(built(c.owner, c.next), c.text) << c.owner;

  // Storing replaces the node's NSEC set.
  dns_fixedname_t f;
  dns_name_t *next = dns_fixedname_init(&f);
  ASSERT_EQ(dns_name_fromstring(next, "sub.example.", 0, nullptr), UMO_R_SUCCESS);
  dns_dbversion_t *ver = nullptr;
  ASSERT_EQ(dns_db_newversion(db, &ver), UMO_R_SUCCESS);
  dns_dbnode_t *nd = node("host.example.");
  // The two builds differ in next name and TTL, so one record with TTL 600 and the later name
  // shows that the second set replaced the first instead of merging with it.
  ASSERT_EQ(dns_nsec_build(db, ver, nd, next, 3600), UMO_R_SUCCESS);
  ASSERT_EQ(dns_name_fromstring(next, "plain.example.", 0, nullptr), UMO_R_SUCCESS);
  ASSERT_EQ(dns_nsec_build(db, ver, nd, next, 600), UMO_R_SUCCESS);
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  ASSERT_EQ(dns_db_findrdataset(db, nd, ver, dns_rdatatype_nsec, 0, 0, &rds, nullptr),
            UMO_R_SUCCESS);
  EXPECT_EQ(dns_rdataset_count(&rds), 1u);
  EXPECT_EQ(rds.ttl, 600u);
  ASSERT_EQ(dns_rdataset_first(&rds), UMO_R_SUCCESS);
  dns_rdata_t rd = DNS_RDATA_INIT;
  dns_rdataset_current(&rds, &rd);
  // The map now lists NSEC itself (it is at the node) and still the same types.
  EXPECT_EQ(text(&rd), "plain.example. A AAAA RRSIG NSEC TYPE1234");
  EXPECT_TRUE(dns_nsec_typepresent(&rd, dns_rdatatype_aaaa));
  EXPECT_FALSE(dns_nsec_typepresent(&rd, dns_rdatatype_mx));
  dns_rdataset_disassociate(&rds);
  dns_db_detachnode(db, &nd);
  dns_db_closeversion(db, &ver, false);

  // A buffer that cannot hold the record is refused.
  nd = node("example.");
  // The next name is "plain.example." by now, 15 bytes in wire form. The apex map needs 2 header
  // bytes and 7 octets to reach DNSKEY (48), so the record takes 24 bytes and cannot fit in 16.
  unsigned char small[16];
  umo_buffer_t b;
  umo_buffer_init(&b, small, sizeof(small));
  dns_rdata_t r2 = DNS_RDATA_INIT;
  EXPECT_EQ(dns_nsec_buildrdata(db, nullptr, nd, next, &b, &r2), UMO_R_NOSPACE);
  dns_db_detachnode(db, &nd);
}

TEST_F(Nsec, NsecOnlyAlgorithms) {
  struct {
    const char *keys;
    umo_result_t result;
    // True only when the keys are all of algorithms 1 or 5; a single key of algorithm 7 beside one
    // of 5 turns it to false. A zone without any DNSKEY gives UMO_R_NOTFOUND, and the answer is
    // then not checked.
    bool answer;
  } cases[] = {
      {"", UMO_R_NOTFOUND, false},
      {"@ DNSKEY 256 3 5 AwEAAb6/\n", UMO_R_SUCCESS, true},
      {"@ DNSKEY 256 3 5 AwEAAb6/\n@ DNSKEY 257 3 1 AwEAAb6/\n", UMO_R_SUCCESS, true},
      {"@ DNSKEY 256 3 5 AwEAAb6/\n@ DNSKEY 257 3 7 AwEAAb6/\n", UMO_R_SUCCESS, false},
      {"@ DNSKEY 256 3 13 AwEAAb6/\n", UMO_R_SUCCESS, false},
  };
  for (const auto &c : cases) {
    load(c.keys);
    // Starts as the opposite of the expected value, so a call that leaves it unset fails the
    // comparison.
    bool answer = !c.answer;
    EXPECT_EQ(dns_nsec_nseconly(db, nullptr, &answer), c.result) << c.keys;
    if (c.result == UMO_R_SUCCESS) {
      EXPECT_EQ(answer, c.answer) << c.keys;
    }
  }
}

}  // namespace
