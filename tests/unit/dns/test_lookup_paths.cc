// The look-ups an authoritative answer makes, where a short way stands beside the
// general one: the zone table's match of a question name (against a plain scan of
// the origins), the found name of a zone database answer (against the name built
// from the bytes the general way), and the zone's database handed to readers while
// a writer replaces it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <umo/buffer.h>
#include <umo/mem.h>

#include <dns/callbacks.h>
#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/master.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/zone.h>
#include <dns/zt.h>

namespace {

struct Name {
  dns_fixedname_t f;
  dns_name_t *name;
  explicit Name(const std::string &text) {
    name = dns_fixedname_init(&f);
    EXPECT_EQ(dns_name_fromstring(name, text.c_str(), 0, nullptr), UMO_R_SUCCESS) << text;
  }
};

std::string wire(const dns_name_t *n) {
  return std::string(reinterpret_cast<const char *>(n->ndata), n->length);
}

class LookupPaths : public ::testing::Test {
 protected:
  umo_mem_t *mctx = nullptr;
  void SetUp() override { ASSERT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS); }
  void TearDown() override {
    dns__rcu_barrier();
    EXPECT_EQ(umo_mem_inuse(mctx), 0u);
    umo_mem_destroy(&mctx);
  }

  dns_db_t *zonedb(const char *origin, const std::string &text) {
    Name o(origin);
    dns_db_t *db = nullptr;
    EXPECT_EQ(dns_db_create(mctx, "rbt", o.name, dns_dbtype_zone, dns_rdataclass_in, 0, nullptr,
                            &db),
              UMO_R_SUCCESS);
    dns_rdatacallbacks_t cb;
    dns_rdatacallbacks_init_stdio(&cb);
    EXPECT_EQ(dns_db_beginload(db, &cb), UMO_R_SUCCESS);
    std::string copy = text;
    umo_buffer_t b;
    umo_buffer_init(&b, copy.data(), unsigned(copy.size()));
    umo_buffer_add(&b, unsigned(copy.size()));
    EXPECT_EQ(dns_master_loadbuffer(&b, o.name, o.name, dns_rdataclass_in, DNS_MASTER_ZONE, &cb,
                                    mctx),
              UMO_R_SUCCESS);
    EXPECT_EQ(dns_db_endload(db, &cb), UMO_R_SUCCESS);
    return db;
  }
};

// --- Zone table ---------------------------------------------------------------------

struct TableZone {
  std::atomic<int> refs{1};
  Name origin;
  explicit TableZone(const std::string &o) : origin(o) {}
};
TableZone *T(dns_zone_t *z) { return reinterpret_cast<TableZone *>(z); }
void tattach(dns_zone_t *z, dns_zone_t **t) {
  T(z)->refs++;
  *t = z;
}
void tdetach(dns_zone_t **z) {
  T(*z)->refs--;
  *z = nullptr;
}
const dns_name_t *torigin(dns_zone_t *z) { return T(z)->origin.name; }
const dns_zt_zonemethods_t kTableMethods = {tattach, tdetach, torigin, nullptr, nullptr, nullptr};

// The zone a plain scan picks: the origin with the most labels that the name is at
// or below (strictly below with DNS_ZTFIND_NOEXACT).
TableZone *scan(const std::vector<TableZone *> &zones, const dns_name_t *name, unsigned options,
                umo_result_t *result) {
  TableZone *best = nullptr;
  for (TableZone *z : zones) {
    if (!dns_name_issubdomain(name, z->origin.name)) continue;
    bool exact = dns_name_equal(name, z->origin.name);
    if (exact && (options & DNS_ZTFIND_NOEXACT)) continue;
    if (best == nullptr ||
        dns_name_countlabels(z->origin.name) > dns_name_countlabels(best->origin.name))
      best = z;
  }
  *result = best == nullptr ? umo_result_t(UMO_R_NOTFOUND)
            : dns_name_equal(name, best->origin.name) ? umo_result_t(UMO_R_SUCCESS)
                                                      : umo_result_t(DNS_R_PARTIALMATCH);
  return best;
}

// Origins whose forms end at every offset within a word (labels of 1 to 17 bytes,
// one to three of them deep), nested so that suffixes of each other are zones too,
// and enough of them that the table probes past occupied slots. Every name is
// looked up as written, in upper case, one label below, and not exactly.
TEST_F(LookupPaths, ZoneTableMatchesAPlainScanOfTheOrigins) {
  std::vector<std::string> origins = {"test.", "a.test.", "Mixed.Case.Test."};
  for (unsigned len = 1; len <= 17; len++) {
    std::string label(len, 'a' + char(len % 26));
    label[0] = 'Q';
    origins.push_back(label + ".test.");
    origins.push_back(label + ".sub.test.");
    origins.push_back("x." + label + ".sub.test.");
    origins.push_back(label + "\\255.example.");
  }
  std::vector<TableZone *> zones;
  for (const std::string &o : origins) zones.push_back(new TableZone(o));
  dns_zt_t *zt = nullptr;
  ASSERT_EQ(dns_zt_create2(mctx, dns_rdataclass_in, &kTableMethods, &zt), UMO_R_SUCCESS);
  for (TableZone *z : zones)
    ASSERT_EQ(dns_zt_mount(zt, reinterpret_cast<dns_zone_t *>(z)), UMO_R_SUCCESS);

  auto upper = [](std::string s) {
    for (char &c : s)
      if (c >= 'a' && c <= 'z') c = char(c - 32);
    return s;
  };
  std::vector<std::string> names = {".", "example.", "nothere.", "sub.test.", "b.a.test."};
  for (const std::string &o : origins) {
    names.push_back(o);
    names.push_back(upper(o));
    names.push_back("www." + o);
    names.push_back("Q" + o);  // one byte longer first label: no zone of its own
  }
  for (const std::string &text : names) {
    for (unsigned options : {0u, unsigned(DNS_ZTFIND_NOEXACT)}) {
      Name n(text);
      umo_result_t want;
      TableZone *wantz = scan(zones, n.name, options, &want);
      dns_zone_t *z = nullptr;
      Name found(".");
      umo_result_t r = dns_zt_find(zt, n.name, options, found.name, &z);
      EXPECT_EQ(r, want) << text << " options " << options;
      EXPECT_EQ(T(z), wantz) << text << " options " << options;
      if (z != nullptr) {
        EXPECT_TRUE(dns_name_caseequal(found.name, wantz->origin.name)) << text;
        tdetach(&z);
      }
    }
  }
  dns_zt_detach(&zt);
  dns__rcu_barrier();
  for (TableZone *z : zones) {
    EXPECT_EQ(z->refs, 1) << "every reference given back";
    delete z;
  }
}

// --- Found names of the zone database -----------------------------------------------

// A found name must be what the general path builds: the answer's owner bytes
// copied into the found name's own buffer, with its label count, its offsets table
// (when it has one) and the absolute attribute, as dns_name_fromregion makes them.
// The query name is copied as such only when its bytes are the node's name (lower
// case below the origin, the origin as the zone has it, a node that keeps no case
// of its own); otherwise the name comes from the node.
TEST_F(LookupPaths, FoundNamesAreBuiltAsFromTheirBytes) {
  const std::string data =
      "$TTL 300\n"
      "@ SOA ns hostmaster 1 3600 900 604800 300\n"
      "@ NS ns\n"
      "ns A 192.0.2.1\n"
      "host A 192.0.2.2\n"
      "MiXed A 192.0.2.3\n"
      "a.b.c.d.e.f.g.h.i.j.k A 192.0.2.4\n"
      "a-label-longer-than-a-word A 192.0.2.5\n";
  struct Case {
    const char *origin;  // of the zone, as configured
    const char *qname;
    const char *found;  // the owner name the answer must carry
  };
  const Case cases[] = {
      {"example.", "host.example.", "host.example."},
      {"example.", "HOST.example.", "host.example."},
      {"example.", "host.EXAMPLE.", "host.example."},
      {"example.", "mixed.example.", "MiXed.example."},
      {"example.", "MIXED.example.", "MiXed.example."},
      {"example.", "a.b.c.d.e.f.g.h.i.j.k.example.", "a.b.c.d.e.f.g.h.i.j.k.example."},
      {"example.", "a-label-longer-than-a-word.example.", "a-label-longer-than-a-word.example."},
      {"example.", "example.", "example."},
      {"Example.COM.", "host.Example.COM.", "host.Example.COM."},
      {"Example.COM.", "host.example.com.", "host.Example.COM."},
      {"Example.COM.", "Host.Example.COM.", "host.Example.COM."},
      {"Example.COM.", "example.com.", "Example.COM."},
  };
  for (const Case &c : cases) {
    dns_db_t *db = zonedb(c.origin, data);
    Name q(c.qname);
    for (bool withoffsets : {true, false}) {
      // A found name with a buffer, with or without an offsets table.
      unsigned char offsets[DNS_NAME_MAXLABELS], buf[DNS_NAME_MAXWIRE];
      memset(offsets, 0xEE, sizeof(offsets));
      umo_buffer_t b;
      umo_buffer_init(&b, buf, sizeof(buf));
      dns_name_t fn;
      dns_name_init(&fn, withoffsets ? offsets : nullptr);
      dns_name_setbuffer(&fn, &b);
      dns_rdataset_t rds;
      dns_rdataset_init(&rds);
      dns_dbnode_t *node = nullptr;
      dns_rdatatype_t type = strcmp(c.found, c.origin) == 0 ? dns_rdatatype_soa : dns_rdatatype_a;
      ASSERT_EQ(dns_db_find(db, q.name, nullptr, type, 0, 0, &node, &fn, &rds, nullptr),
                UMO_R_SUCCESS)
          << c.qname;
      Name want(c.found);
      EXPECT_EQ(wire(&fn), wire(want.name)) << c.qname << " in " << c.origin;
      // The general way from the same bytes.
      unsigned char goffsets[DNS_NAME_MAXLABELS], gbuf[DNS_NAME_MAXWIRE];
      umo_buffer_t gb;
      umo_buffer_init(&gb, gbuf, sizeof(gbuf));
      dns_name_t general;
      dns_name_init(&general, withoffsets ? goffsets : nullptr);
      dns_name_setbuffer(&general, &gb);
      umo_region_t r = {want.name->ndata, want.name->length};
      dns_name_fromregion(&general, &r);
      EXPECT_EQ(fn.labels, general.labels) << c.qname;
      EXPECT_EQ(fn.attributes, general.attributes) << c.qname;
      EXPECT_EQ(fn.ndata, buf) << "in the found name's own buffer";
      EXPECT_EQ(umo_buffer_usedlength(&b), fn.length);
      if (withoffsets) {
        EXPECT_EQ(memcmp(offsets, goffsets, general.labels), 0) << c.qname;
      }
      if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
      dns_db_detachnode(db, &node);
    }
    dns_db_detach(&db);
  }
}

// --- The zone's database ------------------------------------------------------------

// Readers take the zone's database without a lock while a writer replaces it again
// and again: every reader gets a whole database of one generation or another and
// can use it after the zone let go of it (the sanitizer build sees a reference
// dropped too early).
TEST_F(LookupPaths, ReadersGetTheZoneDatabaseWhileItIsReplaced) {
  dns_zone_t *zone = nullptr;
  ASSERT_EQ(dns_zone_create(&zone, mctx), UMO_R_SUCCESS);
  Name origin("example.");
  ASSERT_EQ(dns_zone_setorigin(zone, origin.name), UMO_R_SUCCESS);
  dns_zone_settype(zone, dns_zone_master);
  dns_zone_setclass(zone, dns_rdataclass_in);
  auto generation = [&](unsigned serial) {
    return zonedb("example.", "$TTL 300\n@ SOA ns hostmaster " + std::to_string(serial) +
                                  " 3600 900 604800 300\n@ NS ns\nns A 192.0.2.1\n");
  };
  dns_db_t *first = generation(1);
  ASSERT_EQ(dns_zone_replacedb(zone, first, false), UMO_R_SUCCESS);
  dns_db_detach(&first);

  std::atomic<bool> stop{false};
  std::atomic<unsigned> reads{0}, bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; t++) {
    readers.emplace_back([&] {
      Name ns("ns.example.");
      while (!stop.load(std::memory_order_relaxed)) {
        dns_db_t *db = nullptr;
        if (dns_zone_getdb(zone, &db) != UMO_R_SUCCESS) {
          bad++;
          continue;
        }
        dns_fixedname_t ff;
        dns_rdataset_t rds;
        dns_rdataset_init(&rds);
        if (dns_db_find(db, ns.name, nullptr, dns_rdatatype_a, 0, 0, nullptr,
                        dns_fixedname_init(&ff), &rds, nullptr) != UMO_R_SUCCESS)
          bad++;
        if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
        dns_db_detach(&db);
        reads++;
      }
    });
  }
  for (unsigned serial = 2; serial < 60; serial++) {
    dns_db_t *db = generation(serial);
    ASSERT_EQ(dns_zone_replacedb(zone, db, false), UMO_R_SUCCESS);
    dns_db_detach(&db);
  }
  while (reads.load() < 100) std::this_thread::yield();
  stop = true;
  for (std::thread &t : readers) t.join();
  EXPECT_EQ(bad.load(), 0u);
  uint32_t serial = 0;
  EXPECT_EQ(dns_zone_getserial2(zone, &serial), UMO_R_SUCCESS);
  EXPECT_EQ(serial, 59u);
  dns_zone_unload(zone);
  EXPECT_FALSE(dns_zone_isloaded(zone));
  dns_db_t *none = nullptr;
  EXPECT_EQ(dns_zone_getdb(zone, &none), UMO_R_NOTFOUND);
  dns_zone_detach(&zone);
}

}  // namespace
