// NSEC3: the hash against RFC 5155 appendix A, NSEC3 rdata bit maps at the
// apex, at secure and insecure delegations and at empty non-terminals, the
// iteration limit of a zone's keys, chain activity and the private records
// that queue chain work (their text, their parsing, the chain state and the
// requests that queue a chain's removal).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <umo/buffer.h>
#include <umo/mem.h>

#include <dns/callbacks.h>
#include <dns/db.h>
#include <dns/diff.h>
#include <dns/rdataset.h>
#include <dns/zone.h>
#include <dns/fixedname.h>
#include <dns/master.h>
#include <dns/name.h>
#include <dns/nsec.h>
#include <dns/nsec3.h>
#include <dns/private.h>
#include <dns/rdata.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dst/dst.h>

namespace {

std::string nametext(const dns_name_t *name) {
  char buf[DNS_NAME_FORMATSIZE];
  dns_name_format(name, buf, sizeof(buf));
  return buf;
}

// The types a window-form bit map lists, as mnemonics separated by blanks.
std::string maptext(const unsigned char *map, unsigned int len) {
  std::string out;
  // Asks about each type number in turn instead of walking the windows, so the mnemonics come out
  // in ascending numeric order (NS 2, SOA 6, RRSIG 46, DNSKEY 48) and the expected strings must
  // use that order. An empty map gives an empty string.
  for (unsigned int t = 0; t < 65536; t++) {
    if (!dns_nsec_bitmaphastype(map, len, t)) continue;
    char buf[32];
    dns_rdatatype_format(dns_rdatatype_t(t), buf, sizeof(buf));
    if (!out.empty()) out += ' ';
    out += buf;
  }
  return out;
}

// Holds what the NSEC3 tests share: a memory context, the crypto library set up on it, the origin
// "example." and a database that load() fills. built_map() reads that database, while keytext()
// needs only the crypto library and the origin.
class Nsec3 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS);
    ASSERT_EQ(dst_lib_init(mctx, nullptr, 0), UMO_R_SUCCESS);
    origin = dns_fixedname_init(&originf);
    ASSERT_EQ(dns_name_fromstring(origin, "example.", 0, nullptr), UMO_R_SUCCESS);
  }
  // Takes things down in the reverse order of their dependence: the database, then callbacks still
  // pending from its release, then the crypto library, and last the context that they were given.
  void TearDown() override {
    if (db != nullptr) dns_db_detach(&db);
    dns__rcu_barrier();
    dst_lib_destroy();
    umo_mem_destroy(&mctx);
  }

  // The text must be a complete zone with its own SOA and NS, which is why the tests start it with
  // kApex. An existing database is not dropped here, so a test that loads repeatedly detaches the
  // old one before the call.
  void load(const std::string &text) {
    ASSERT_EQ(dns_db_create(mctx, "rbt", origin, dns_dbtype_zone, dns_rdataclass_in, 0, nullptr,
                            &db),
              UMO_R_SUCCESS);
    dns_rdatacallbacks_t cb;
    dns_rdatacallbacks_init_stdio(&cb);
    ASSERT_EQ(dns_db_beginload(db, &cb), UMO_R_SUCCESS);
    std::string copy = text;
    umo_buffer_t b;
    umo_buffer_init(&b, copy.data(), unsigned(copy.size()));
    umo_buffer_add(&b, unsigned(copy.size()));
    ASSERT_EQ(dns_master_loadbuffer(&b, origin, origin, dns_rdataclass_in, DNS_MASTER_ZONE, &cb,
                                    mctx),
              UMO_R_SUCCESS);
    ASSERT_EQ(dns_db_endload(db, &cb), UMO_R_SUCCESS);
  }

  // Each name gets its own heap storage, kept in the names vector until the fixture is destroyed.
  // The returned pointer therefore stays valid when the vector grows, and several names can be in
  // use at once.
  const dns_name_t *name(const char *text) {
    names.emplace_back(new dns_fixedname_t);
    dns_name_t *n = dns_fixedname_init(names.back().get());
    EXPECT_EQ(dns_name_fromstring(n, text, 0, nullptr), UMO_R_SUCCESS) << text;
    return n;
  }

  // The bit map of the NSEC3 record built for the name (NULL: no node).
  std::string built_map(const char *owner) {
    // Stays null when no owner is given, which is how the builder is asked for a record at a name
    // that has no node; the map must then be empty.
    dns_dbnode_t *node = nullptr;
    if (owner != nullptr) {
      EXPECT_EQ(dns_db_findnode(db, name(owner), false, &node), UMO_R_SUCCESS);
    }
    unsigned char next[20];
    memset(next, 0xab, sizeof(next));
    const unsigned char salt[] = {0xaa, 0xbb};
    unsigned char buf[DNS_NSEC3_BUFFERSIZE];
    umo_buffer_t b;
    umo_buffer_init(&b, buf, sizeof(buf));
    dns_rdata_t rd = DNS_RDATA_INIT;
    EXPECT_EQ(dns_nsec3_buildrdata(db, nullptr, node, 1, 1, 7, salt, sizeof(salt), next,
                                   sizeof(next), &b, &rd),
              UMO_R_SUCCESS);
    if (node != nullptr) dns_db_detachnode(db, &node);
    // Fixed fields as given: hash, flags, iterations, salt, next hash.
    EXPECT_EQ(rd.data[0], 1);
    EXPECT_EQ(rd.data[1], 1);
    // Iterations take two bytes, at offsets 2 and 3, high byte first, so the value 7 shows up in
    // the second of them.
    EXPECT_EQ(rd.data[3], 7);
    EXPECT_EQ(rd.data[4], 2);
    EXPECT_EQ(rd.data[7], 20);
    // The map starts after hash, flags, two bytes of iterations, salt length, 2 salt bytes, hash
    // length and 20 hash bytes: 1 + 1 + 2 + 1 + 2 + 1 + 20 = 28. A record without types is exactly
    // that long, which leaves a map length of 0.
    unsigned int maplen = rd.length - 28;
    return maptext(rd.data + 28, maplen);
  }

  // Generates a real key and returns its DNSKEY rdata as zone file text. The key has to be real
  // because the iteration limit under test depends on its algorithm and size, which made-up key
  // data would not carry.
  std::string keytext(unsigned int alg, unsigned int bits) {
    dst_key_t *key = nullptr;
    EXPECT_EQ(dst_key_generate(origin, alg, bits, 0, 256, 3, dns_rdataclass_in, mctx, &key),
              UMO_R_SUCCESS);
    unsigned char wire[DST_KEY_MAXSIZE];
    umo_buffer_t b;
    umo_buffer_init(&b, wire, sizeof(wire));
    EXPECT_EQ(dst_key_todns(key, &b), UMO_R_SUCCESS);
    dst_key_free(&key);
    dns_rdata_t rd = DNS_RDATA_INIT;
    // The rdata refers to the bytes in wire, which were written before the key was freed, so the
    // key itself is no longer needed for the text.
    umo_region_t r = {wire, umo_buffer_usedlength(&b)};
    dns_rdata_fromregion(&rd, dns_rdataclass_in, dns_rdatatype_dnskey, &r);
    char text[4096];
    umo_buffer_t t;
    umo_buffer_init(&t, text, sizeof(text));
    EXPECT_EQ(dns_rdata_totext(&rd, nullptr, &t), UMO_R_SUCCESS);
    return std::string(text, umo_buffer_usedlength(&t));
  }

  umo_mem_t *mctx = nullptr;
  dns_db_t *db = nullptr;
  dns_fixedname_t originf;
  dns_name_t *origin = nullptr;
  std::vector<std::unique_ptr<dns_fixedname_t>> names;
};

// The smallest apex the tests load. Further records are appended to it, so it ends with a newline.
const char *kApex = "$TTL 300\n@ SOA ns hostmaster 1 3600 900 604800 300\n@ NS ns\nns A 192.0.2.1\n";

TEST_F(Nsec3, HashesOfTheStandardExamples) {
  struct {
    const char *name, *hash;
  } cases[] = {
      {"example.", "0p9mhaveqvm6t7vbl5lop2u3t2rp3tom"},
      {"a.example.", "35mthgpgcu1qg68fab165klnsnk3dpvl"},
      {"ai.example.", "gjeqe526plbf1g8mklp59enfd789njgi"},
      {"ns1.example.", "2t7b4g4vsa5smi47k61mv5bv1a22bojr"},
      {"ns2.example.", "q04jkcevqvmu85r014c7dkba38o0ji5r"},
      {"w.example.", "k8udemvp1j2f7eg6jebps17vp3n8i58h"},
      {"*.w.example.", "r53bq7cc2uvmubfu5ocmm6pers9tk9en"},
      {"x.w.example.", "b4um86eghhds6nea196smvmlo4ors995"},
      {"y.w.example.", "ji6neoaepv8b5o6k4ev33abha8ht9fgc"},
      {"x.y.w.example.", "2vptu5timamqttgl4luu9kg21e0aor3s"},
      {"xx.example.", "t644ebqk9bibcna874givr6joj62mlhv"},
      // Case does not change the hash.
      {"X.Y.W.Example.", "2vptu5timamqttgl4luu9kg21e0aor3s"},
  };
  const unsigned char salt[] = {0xaa, 0xbb, 0xcc, 0xdd};
  for (const auto &c : cases) {
    dns_fixedname_t out;
    unsigned char raw[NSEC3_MAX_HASH_LENGTH];
    size_t rawlen = 0;
    ASSERT_EQ(dns_nsec3_hashname(&out, raw, &rawlen, name(c.name), origin, 1, 12, salt,
                                 sizeof(salt)),
              UMO_R_SUCCESS)
        << c.name;
    // The owner label is the 20-byte hash in base 32: 160 bits at 5 bits a character make the 32
    // characters of the table, and the origin is appended to them.
    EXPECT_EQ(nametext(dns_fixedname_name(&out)), std::string(c.hash) + ".example.") << c.name;
    EXPECT_EQ(rawlen, 20u);
    // Without an owner name the same raw hash comes back.
    size_t len2 = 0;
    unsigned char raw2[NSEC3_MAX_HASH_LENGTH];
    ASSERT_EQ(dns_nsec3_hashname(nullptr, raw2, &len2, name(c.name), nullptr, 1, 12, salt,
                                 sizeof(salt)),
              UMO_R_SUCCESS);
    EXPECT_EQ(0, memcmp(raw, raw2, 20));
  }
  // Hash number 2 is not supported and is refused even though all the output pointers are null.
  // The length query reports the same condition as 0.
  EXPECT_EQ(dns_nsec3_hashname(nullptr, nullptr, nullptr, origin, origin, 2, 0, nullptr, 0),
            DNS_R_BADALG);
  EXPECT_EQ(dns_nsec3_hashlength(1), 20u);
  EXPECT_EQ(dns_nsec3_hashlength(2), 0u);
  EXPECT_TRUE(dns_nsec3_supportedhash(1));
  EXPECT_FALSE(dns_nsec3_supportedhash(245));
}

TEST_F(Nsec3, BitMapsOfNamesCutsAndEmptyNonTerminals) {
  load(std::string(kApex) +
       "@ DNSKEY 257 3 13 AAAA\n"
       "@ RRSIG SOA 13 1 300 20300101000000 20200101000000 1 example. AAAA\n"
       "@ NSEC ns NS SOA RRSIG NSEC DNSKEY\n"
       "insecure NS ns.insecure\ninsecure A 192.0.2.9\nns.insecure A 192.0.2.10\n"
       "secure NS ns.other.\nsecure DS 1 13 2 0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF\n"
       "host A 192.0.2.2\nhost TXT \"t\"\nhost RRSIG A 13 2 300 20300101000000 20200101000000 1 example. AAAA\n"
       "c.b.a A 192.0.2.3\n");
  struct {
    const char *owner;
    // The NSEC record at the apex is left out of its map. The insecure cut lists NS alone, because
    // its A record is glue and nothing there is signed, while the DS at the secure cut brings
    // RRSIG with it. A node that exists only because of names below it, b.a, has an empty map.
    const char *map;
  } cases[] = {
      {"example.", "NS SOA RRSIG DNSKEY"},
      {"insecure.example.", "NS"},
      {"secure.example.", "NS DS RRSIG"},
      {"host.example.", "A TXT RRSIG"},
      {"c.b.a.example.", "A RRSIG"},
      {"b.a.example.", ""},
      {nullptr, ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(built_map(c.owner), c.map) << (c.owner ? c.owner : "(no node)");

  // A buffer one byte short is refused and left as it was.
  dns_dbnode_t *node = nullptr;
  ASSERT_EQ(dns_db_findnode(db, name("host.example."), false, &node), UMO_R_SUCCESS);
  unsigned char next[20] = {};
  unsigned char buf[64];
  // 6 + 20 + 8 = 34 bytes is an exact fit and 33 is one short. In the map, A (1) is 0x40 in octet
  // 0, TXT (16) is 0x80 in octet 2 and RRSIG (46) is 0x02 in octet 5.
  for (unsigned int size : {33u, 34u}) {
    umo_buffer_t b;
    umo_buffer_init(&b, buf, size);
    dns_rdata_t rd = DNS_RDATA_INIT;
    // 6 fixed bytes, no salt, 20 hash bytes and the map 00 06 40 00 80 00 00 02.
    EXPECT_EQ(dns_nsec3_buildrdata(db, nullptr, node, 1, 0, 0, nullptr, 0, next, 20, &b, &rd),
              size == 34 ? UMO_R_SUCCESS : UMO_R_NOSPACE)
        << size;
    if (size == 33) {
      EXPECT_EQ(umo_buffer_usedlength(&b), 0u);
    }
    if (size == 34) {
      // The salt is empty here, so the lookup has to find the map from the length fields in the
      // record rather than at a fixed offset.
      EXPECT_TRUE(dns_nsec3_typepresent(&rd, dns_rdatatype_txt));
    }
  }
  dns_db_detachnode(db, &node);
}

TEST_F(Nsec3, IterationLimitOfTheWeakestKey) {
  struct {
    std::vector<std::pair<unsigned int, unsigned int>> keys;  // algorithm, bits
    // The smallest limit among the keys counts: RSA with 2048 bits alone allows 500, but adding a
    // key of algorithm 13, which allows 150, brings the zone down to 150. Without keys the limit
    // is 0.
    unsigned int limit;
  } cases[] = {
      {{}, 0},
      {{{13, 256}}, 150},
      {{{8, 1024}}, 150},
      {{{8, 2048}}, 500},
      {{{8, 2048}, {13, 256}}, 150},
  };
  for (const auto &c : cases) {
    std::string zone = kApex;
    for (auto [alg, bits] : c.keys) zone += "@ DNSKEY " + keytext(alg, bits) + "\n";
    if (db != nullptr) dns_db_detach(&db);
    load(zone);
    // 99 is none of the expected limits, so a call that succeeds without setting the value is
    // noticed.
    unsigned int n = 99;
    EXPECT_EQ(dns_nsec3_maxiterations(db, nullptr, mctx, &n), UMO_R_SUCCESS);
    EXPECT_EQ(n, c.limit) << c.keys.size();
  }
}

TEST_F(Nsec3, PrivateRecordsAndChainState) {
  const dns_rdatatype_t priv = dns_rdatatype_t(65534);
  // NSEC3PARAM 1 0 10 ABCD, in private form with request flags.
  auto chain = [](unsigned int flags) {
    // The leading 0 marks a chain request, since the other form begins with a non-zero algorithm
    // number. After it come hash 1, the flags, iterations 00 0a = 10, salt length 2 and the salt.
    return std::vector<unsigned char>{0, 1, uint8_t(flags), 0, 10, 2, 0xab, 0xcd};
  };
  struct {
    // The signing form is five bytes: algorithm, two bytes of key id, a removal flag and a done
    // flag. So 13, 0x30, 0x39, 0, 1 is key 0x3039 = 12345 of algorithm 13, finished. Other lengths
    // with a non-zero first byte, such as four, are refused.
    std::vector<unsigned char> rdata;
    const char *text;  // nullptr: not a private record
  } texts[] = {
      {{13, 0x30, 0x39, 0, 0}, "Signing with key 12345/ECDSAP256SHA256"},
      {{13, 0x30, 0x39, 0, 1}, "Done signing with key 12345/ECDSAP256SHA256"},
      {{8, 0, 1, 1, 0}, "Removing signatures for key 1/RSASHA256"},
      {{8, 0, 1, 1, 1}, "Done removing signatures for key 1/RSASHA256"},
      {chain(0x80), "Creating NSEC3 chain 1 0 10 ABCD"},
      {chain(0x81), "Creating NSEC3 chain 1 1 10 ABCD"},
      {chain(0xa0), "Pending NSEC3 chain 1 0 10 ABCD"},
      {chain(0x40), "Removing NSEC3 chain 1 0 10 ABCD"},
      {chain(0x50), "Removing NSEC3 chain 1 0 10 ABCD / creating NSEC chain"},
      {chain(0x00), "Done creating NSEC3 chain 1 0 10 ABCD"},
      {{0, 1, 0x80, 0, 0, 0}, "Creating NSEC3 chain 1 0 0 -"},
      {{0, 1, 0x80, 0, 10, 3, 0xab}, nullptr},  // salt shorter than its length
      {{13, 0, 1, 0}, nullptr},                  // four bytes
  };
  for (const auto &t : texts) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    umo_region_t r = {const_cast<unsigned char *>(t.rdata.data()), unsigned(t.rdata.size())};
    dns_rdata_fromregion(&rd, dns_rdataclass_in, priv, &r);
    char buf[128];
    umo_buffer_t b;
    umo_buffer_init(&b, buf, sizeof(buf));
    if (t.text == nullptr) {
      EXPECT_EQ(dns_private_totext(&rd, &b), DNS_R_FORMATERR);
      continue;
    }
    ASSERT_EQ(dns_private_totext(&rd, &b), UMO_R_SUCCESS) << t.text;
    // Compares buf as a C string, so the conversion must have written the terminating NUL. This
    // has to come before the small buffer is laid over the same storage.
    EXPECT_STREQ(buf, t.text);
    // No room for the NUL: refused, the buffer untouched.
    umo_buffer_t small;
    umo_buffer_init(&small, buf, unsigned(strlen(t.text)));
    EXPECT_EQ(dns_private_totext(&rd, &small), UMO_R_NOSPACE);
    EXPECT_EQ(umo_buffer_usedlength(&small), 0u);
  }

  // NSEC3PARAM to private form and back.
  unsigned char param[] = {1, 0, 0, 10, 2, 0xab, 0xcd};
  dns_rdata_t prd = DNS_RDATA_INIT, pv = DNS_RDATA_INIT, back = DNS_RDATA_INIT;
  umo_region_t pr = {param, sizeof(param)};
  dns_rdata_fromregion(&prd, dns_rdataclass_in, dns_rdatatype_nsec3param, &pr);
  unsigned char pbuf[DNS_NSEC3PARAM_PRIVATESIZE], bbuf[DNS_NSEC3PARAM_BUFFERSIZE];
  // The private form is the NSEC3PARAM rdata with a 0 byte in front, so 7 bytes become 8. Going
  // back removes that byte, and the result must compare equal to the original, type included.
  dns_nsec3param_toprivate(&prd, &pv, priv, pbuf, sizeof(pbuf));
  EXPECT_EQ(pv.type, priv);
  ASSERT_EQ(pv.length, sizeof(param) + 1);
  EXPECT_EQ(pv.data[0], 0);
  ASSERT_TRUE(dns_nsec3param_fromprivate(&pv, &back, bbuf, sizeof(bbuf)));
  EXPECT_EQ(back.type, dns_rdatatype_nsec3param);
  EXPECT_EQ(0, dns_rdata_compare(&prd, &back));

  // Chain state from the apex.
  struct {
    const char *records;
    // The first two tell which kinds of chain the zone is to have, the last two whether an NSEC3
    // chain is complete or at least in progress. A creation request (flags 80) gives nsec3 and
    // building but not active. With a removal request, nsec3 is false and nsec follows the 0x10
    // flag: true for 50, false for 40.
    bool nsec, nsec3, active, building;
  } states[] = {
      {"", false, false, false, false},
      {"@ NSEC ns NS SOA RRSIG NSEC\n", true, false, false, false},
      {"@ NSEC3PARAM 1 0 10 ABCD\n", false, true, true, true},
      {"@ TYPE65534 \\# 8 000180000A02ABCD\n", false, true, false, true},
      // A chain queued for removal is still in the zone until it is gone.
      {"@ NSEC3PARAM 1 0 10 ABCD\n@ TYPE65534 \\# 8 000150000A02ABCD\n", true, false, true,
       true},
      {"@ NSEC3PARAM 1 0 10 ABCD\n@ TYPE65534 \\# 8 000140000A02ABCD\n", false, false, true,
       true},
      {"@ TYPE65534 \\# 5 0D30390000\n", true, false, false, false},
  };
  for (const auto &s : states) {
    if (db != nullptr) dns_db_detach(&db);
    load(std::string(kApex) + s.records);
    // All four results start as the opposite of what is expected, so an output left untouched
    // fails its check.
    bool nsec = !s.nsec, nsec3 = !s.nsec3;
    ASSERT_EQ(dns_private_chains(db, nullptr, priv, &nsec, &nsec3), UMO_R_SUCCESS);
    EXPECT_EQ(nsec, s.nsec) << s.records;
    EXPECT_EQ(nsec3, s.nsec3) << s.records;
    bool active = !s.active, building = !s.building;
    // With true only a finished chain, one that has its NSEC3PARAM, counts; with false a chain
    // that is merely requested counts too.
    ASSERT_EQ(dns_nsec3_activex(db, nullptr, true, priv, &active), UMO_R_SUCCESS);
    ASSERT_EQ(dns_nsec3_activex(db, nullptr, false, priv, &building), UMO_R_SUCCESS);
    EXPECT_EQ(active, s.active) << s.records;
    EXPECT_EQ(building, s.building) << s.records;
  }
}

TEST_F(Nsec3, QueueingTheRemovalOfEveryChain) {
  const dns_rdatatype_t priv = dns_rdatatype_t(65534);
  dns_zone_t *zone = nullptr;
  ASSERT_EQ(dns_zone_create(&zone, mctx), UMO_R_SUCCESS);
  // The function under test has no argument for the private type, so it must get it from the zone.
  // The type has to match the TYPE65534 records loaded below.
  dns_zone_setprivatetype(zone, priv);
  // An active chain (salt AB) and a chain being created (salt CD).
  load(std::string(kApex) + "@ NSEC3PARAM 1 0 10 AB\n@ TYPE65534 \\# 8 000181000A02CDCD\n");
  // Returns the private records at the apex as seen in the given version, in text form. They are
  // sorted because the expected lists have a fixed order while the set promises none; without any
  // such records the result is empty.
  auto privates = [&](dns_dbversion_t *ver) {
    std::vector<std::string> out;
    dns_dbnode_t *node = nullptr;
    EXPECT_EQ(dns_db_getoriginnode(db, &node), UMO_R_SUCCESS);
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    if (dns_db_findrdataset(db, node, ver, priv, 0, 0, &rds, nullptr) == UMO_R_SUCCESS) {
      for (umo_result_t r = dns_rdataset_first(&rds); r == UMO_R_SUCCESS;
           r = dns_rdataset_next(&rds)) {
        dns_rdata_t rd = DNS_RDATA_INIT;
        dns_rdataset_current(&rds, &rd);
        char buf[128];
        umo_buffer_t b;
        umo_buffer_init(&b, buf, sizeof(buf));
        EXPECT_EQ(dns_private_totext(&rd, &b), UMO_R_SUCCESS);
        out.push_back(buf);
      }
      dns_rdataset_disassociate(&rds);
    }
    dns_db_detachnode(db, &node);
    std::sort(out.begin(), out.end());
    return out;
  };
  // Both rounds start from the same zone, because each version is closed without being committed
  // at the end of the round.
  for (bool nonsec : {false, true}) {
    dns_dbversion_t *ver = nullptr;
    ASSERT_EQ(dns_db_newversion(db, &ver), UMO_R_SUCCESS);
    dns_diff_t diff;
    dns_diff_init(mctx, &diff);
    ASSERT_EQ(dns_nsec3param_deletechains(db, ver, zone, nonsec, &diff), UMO_R_SUCCESS);
    // With nonsec false the removal requests also ask for an NSEC chain to take over, which shows
    // both in their text and in the nsec result further down.
    const char *tail = nonsec ? "" : " / creating NSEC chain";
    EXPECT_EQ(privates(ver), (std::vector<std::string>{
                                 std::string("Removing NSEC3 chain 1 0 10 AB") + tail,
                                 std::string("Removing NSEC3 chain 1 1 10 CDCD") + tail}));
    // The changes are in the version and in the diff: the creation request
    // deleted, two removal requests added.
    unsigned int adds = 0, dels = 0;
    for (dns_difftuple_t *t = UMO_LIST_HEAD(diff.tuples); t != nullptr;
         t = UMO_LIST_NEXT(t, link))
      (t->op == DNS_DIFFOP_ADD ? adds : dels)++;
    EXPECT_EQ(adds, 2u);
    EXPECT_EQ(dels, 1u);
    // Asking again queues nothing more.
    dns_diff_clear(&diff);
    ASSERT_EQ(dns_nsec3param_deletechains(db, ver, zone, nonsec, &diff), UMO_R_SUCCESS);
    EXPECT_TRUE(UMO_LIST_EMPTY(diff.tuples));
    bool nsec = false, nsec3 = true;
    ASSERT_EQ(dns_private_chains(db, ver, priv, &nsec, &nsec3), UMO_R_SUCCESS);
    EXPECT_FALSE(nsec3);
    EXPECT_EQ(nsec, !nonsec);
    dns_diff_clear(&diff);
    dns_db_closeversion(db, &ver, false);
  }
  // The zone was created from mctx, so it has to be released before TearDown destroys that
  // context.
  dns_zone_detach(&zone);
}

}  // namespace
